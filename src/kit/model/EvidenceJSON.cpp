// The JSON form of the case model: `case.json` and `agent-connection.json`,
// a contract with every other process sharing the folder.
//
// Reading is strict about what a case needs and lenient about what it does
// not know: a required key must hold a value of the right type and form, an
// optional key may be missing or null, and unknown keys are ignored. Nothing
// is defaulted on reading, so a manifest written by a broken or foreign
// writer is reported as unreadable rather than silently repaired.

#include "kit/model/EvidenceAgentConnection.h"
#include "kit/model/EvidenceCase.h"
#include "kit/model/EvidenceChangeRequest.h"
#include "kit/model/EvidenceFile.h"
#include "kit/model/EvidenceItem.h"
#include "kit/model/EvidencePublicationAttempt.h"
#include "kit/support/JSONValue.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrova {

namespace {

// Readers of one value of each field type. Each fails on a value of another
// JSON type or of the wrong form, and leaves `out` alone then.

bool readValue(const JSONValue &value, std::string &out) {
  // Any non-string, null included, gives no text, so the reader fails and `out` keeps its old
  // value.
  const std::optional<std::string_view> text = value.stringValue();
  if (!text)
    return false;
  out = *text;
  return true;
}

bool readValue(const JSONValue &value, bool &out) {
  std::optional<bool> flag = value.boolValue();
  if (!flag)
    return false;
  out = *flag;
  return true;
}

// Two checks: the value must be a string, and that string must parse as a UUID; a string of the
// wrong form fails like a number would.
bool readValue(const JSONValue &value, Uuid &out) {
  const std::optional<std::string_view> text = value.stringValue();
  if (!text)
    return false;
  std::optional<Uuid> uuid = Uuid::parse(*text);
  if (!uuid)
    return false;
  out = *uuid;
  return true;
}

// Any finite number of seconds is accepted, including negative and fractional ones, so 1.5 reads
// as Date{1.5}; NaN and infinity are rejected.
bool readValue(const JSONValue &value, Date &out) {
  std::optional<double> seconds = value.numberValue();
  if (!seconds || !std::isfinite(*seconds))
    return false;
  out = Date{*seconds};
  return true;
}

/// Whether a number is an integer in [minimum, upperExclusive). The bounds
/// are 0 or powers of two, which doubles hold exactly, so the comparison is
/// exact and every accepted number converts to the integer type unchanged.
bool integralInRange(double number, double minimum, double upperExclusive) {
  // Worked cases: 3.0 passes; 3.5 fails because trunc gives 3; for the int32 range, 0x1p31
  // (2147483648) fails because the upper bound is exclusive, while -0x1p31 passes. NaN fails at
  // the isfinite test.
  return std::isfinite(number) && std::trunc(number) == number && number >= minimum &&
         number < upperExclusive;
}

bool readValue(const JSONValue &value, std::int64_t &out) {
  std::optional<double> number = value.numberValue();
  // -2^63 <= x < 2^63: every such integral double converts exactly.
  if (!number || !integralInRange(*number, -0x1p63, 0x1p63))
    return false;
  // The range check has already excluded 2^63 and above, so this cast never goes out of range.
  out = static_cast<std::int64_t>(*number);
  return true;
}

// Feeds the four region fields and `processIdentifier`; a negative value such as -1 passes here,
// and any extra limit is up to the caller.
bool readValue(const JSONValue &value, std::int32_t &out) {
  std::optional<double> number = value.numberValue();
  if (!number || !integralInRange(*number, -0x1p31, 0x1p31))
    return false;
  out = static_cast<std::int32_t>(*number);
  return true;
}

// Negative numbers fail here, since the minimum is 0; this reader serves `processStart`.
bool readValue(const JSONValue &value, std::uint64_t &out) {
  std::optional<double> number = value.numberValue();
  if (!number || !integralInRange(*number, 0, 0x1p64))
    return false;
  out = static_cast<std::uint64_t>(*number);
  return true;
}

// Shared by every enumeration: the value must be a string, and the generated raw-value parser must
// accept it exactly, so "before" reads but "Before" fails.
template <typename Enumeration>
bool readEnumeration(const JSONValue &value, Enumeration &out,
                     std::optional<Enumeration> (*fromRawValue)(std::string_view)) {
  const std::optional<std::string_view> text = value.stringValue();
  if (!text)
    return false;
  std::optional<Enumeration> parsed = fromRawValue(*text);
  if (!parsed)
    return false;
  out = *parsed;
  return true;
}

// One overload per enumeration lets the generic required, optional and array readers below reach
// the right parser by overload resolution alone.
bool readValue(const JSONValue &value, EvidenceSlot &out) {
  return readEnumeration(value, out, &evidenceSlot);
}
bool readValue(const JSONValue &value, EvidenceKind &out) {
  return readEnumeration(value, out, &evidenceKind);
}
bool readValue(const JSONValue &value, EvidenceOrigin &out) {
  return readEnumeration(value, out, &evidenceOrigin);
}
bool readValue(const JSONValue &value, EvidenceCaseStatus &out) {
  return readEnumeration(value, out, &evidenceCaseStatus);
}

bool readValue(const JSONValue &value, EvidenceChangeRequestState &out) {
  return readEnumeration(value, out, &evidenceChangeRequestState);
}

// Nested structures are read through their own `fromJSON`, so an item's `original`, a case's
// `evidence` array and a request's `region` all go through the same strict checks.
bool readValue(const JSONValue &value, EvidenceFile &out) { return fromJSON(value, out); }
bool readValue(const JSONValue &value, EvidenceRegion &out) { return fromJSON(value, out); }
bool readValue(const JSONValue &value, EvidenceChangeRequest &out) { return fromJSON(value, out); }
bool readValue(const JSONValue &value, EvidenceItem &out) { return fromJSON(value, out); }
bool readValue(const JSONValue &value, EvidencePublicationAttempt &out) {
  return fromJSON(value, out);
}

// All or nothing: elements are decoded into a local vector, and `out` is replaced only after every
// element has read, so one bad element fails the whole array. An empty array yields an empty
// vector.
template <typename Element> bool readValue(const JSONValue &value, std::vector<Element> &out) {
  const JSONValue::Array *elements = value.arrayValue();
  if (!elements)
    return false;
  std::vector<Element> result;
  result.reserve(elements->size());
  for (const JSONValue &element : *elements) {
    // Each element starts default-constructed, so `Element` must be default-constructible.
    Element decoded;
    if (!readValue(element, decoded))
      return false;
    result.push_back(std::move(decoded));
  }
  out = std::move(result);
  return true;
}

/// A key that must be present; null counts as a value of the wrong type.
template <typename T> bool readRequired(const JSONValue &object, std::string_view key, T &out) {
  // The lookup returns no member for a missing key; a null member reaches the typed reader and
  // fails there.
  const JSONValue *member = object[key];
  return member && readValue(*member, out);
}

/// A key that may be missing or null, both of which read as absent. Any other
/// value must have the right type and form.
template <typename T>
bool readOptional(const JSONValue &object, std::string_view key, std::optional<T> &out) {
  // Missing and null both reset `out`, so no value left over from before survives an absent key.
  const JSONValue *member = object[key];
  if (!member || member->isNull()) {
    out.reset();
    return true;
  }
  T decoded{};
  if (!readValue(*member, decoded))
    return false;
  out = std::move(decoded);
  return true;
}

// Every `fromJSON` checks this first, so keys are only looked up on objects; arrays, strings and
// numbers fail at once.
bool isObject(const JSONValue &value) { return value.kind() == JSONValue::Kind::object; }

// UUIDs are written in upper case, and dates as plain seconds since the reference date.
JSONValue uuidJSON(const Uuid &uuid) { return JSONValue(uuid.uppercased()); }
JSONValue dateJSON(const Date &date) { return JSONValue(date.secondsSinceReferenceDate); }
JSONValue rawValueJSON(std::string_view rawValue) { return JSONValue(rawValue); }

} // namespace

// All five keys are always written, which matches the reader requiring every one of them.
JSONValue toJSON(const EvidenceFile &file) {
  return JSONValue::object({
      {"id", uuidJSON(file.id)},
      {"fileExtension", JSONValue(file.fileExtension)},
      {"originalName", JSONValue(file.originalName)},
      {"byteCount", JSONValue(file.byteCount)},
      {"sha256", JSONValue(file.sha256)},
  });
}

// Decoding goes into a local copy and `||` stops at the first failing key, so on failure `file` is
// left untouched.
bool fromJSON(const JSONValue &value, EvidenceFile &file) {
  EvidenceFile result;
  if (!isObject(value) || !readRequired(value, "id", result.id) ||
      !readRequired(value, "fileExtension", result.fileExtension) ||
      !readRequired(value, "originalName", result.originalName) ||
      !readRequired(value, "byteCount", result.byteCount) ||
      !readRequired(value, "sha256", result.sha256))
    return false;
  file = std::move(result);
  return true;
}

// Required keys are always written. Optional keys are written only when present, so an absent
// value reads back absent, and a stored false `keepsEmptyCounterpart` still round-trips as false.
JSONValue toJSON(const EvidenceItem &item) {
  JSONValue object = JSONValue::object({
      {"id", uuidJSON(item.id)},
      {"slot", rawValueJSON(rawValue(item.slot))},
      {"kind", rawValueJSON(rawValue(item.kind))},
      {"origin", rawValueJSON(rawValue(item.origin))},
      {"original", toJSON(item.original)},
  });
  if (item.matchingEvidenceID)
    object.set("matchingEvidenceID", uuidJSON(*item.matchingEvidenceID));
  if (item.edited)
    object.set("edited", toJSON(*item.edited));
  if (item.caption)
    object.set("caption", JSONValue(*item.caption));
  if (item.keepsEmptyCounterpart)
    object.set("keepsEmptyCounterpart", JSONValue(*item.keepsEmptyCounterpart));
  return object;
}

// As with files, `item` is replaced only when every required key reads and every optional key is
// absent, null or well formed.
bool fromJSON(const JSONValue &value, EvidenceItem &item) {
  EvidenceItem result;
  if (!isObject(value) || !readRequired(value, "id", result.id) ||
      !readRequired(value, "slot", result.slot) || !readRequired(value, "kind", result.kind) ||
      !readRequired(value, "origin", result.origin) ||
      !readOptional(value, "matchingEvidenceID", result.matchingEvidenceID) ||
      !readRequired(value, "original", result.original) ||
      !readOptional(value, "edited", result.edited) ||
      !readOptional(value, "caption", result.caption) ||
      !readOptional(value, "keepsEmptyCounterpart", result.keepsEmptyCounterpart))
    return false;
  item = std::move(result);
  return true;
}

// The int32 fields are widened to int64 for the writer; reading them back goes through the int32
// range check.
JSONValue toJSON(const EvidenceRegion &region) {
  return JSONValue::object({
      {"x", JSONValue(static_cast<std::int64_t>(region.x))},
      {"y", JSONValue(static_cast<std::int64_t>(region.y))},
      {"width", JSONValue(static_cast<std::int64_t>(region.width))},
      {"height", JSONValue(static_cast<std::int64_t>(region.height))},
  });
}

bool fromJSON(const JSONValue &value, EvidenceRegion &region) {
  EvidenceRegion result;
  if (!isObject(value) || !readRequired(value, "x", result.x) ||
      !readRequired(value, "y", result.y) || !readRequired(value, "width", result.width) ||
      !readRequired(value, "height", result.height))
    return false;
  // The int32 reader accepts negatives, so this extra check is what keeps regions within a
  // picture's pixel grid: for example, x = -1 makes the whole request, and so the manifest,
  // unreadable.
  if (result.x < 0 || result.y < 0 || result.width < 0 || result.height < 0)
    return false;
  region = result;
  return true;
}

// `evidenceID` and `region` are written only when present; the reader then accepts a region only
// together with `evidenceID`.
JSONValue toJSON(const EvidenceChangeRequest &request) {
  JSONValue object = JSONValue::object({
      {"id", uuidJSON(request.id)},
      {"note", JSONValue(request.note)},
      {"requestedAt", dateJSON(request.requestedAt)},
      {"state", rawValueJSON(rawValue(request.state))},
  });
  if (request.evidenceID)
    object.set("evidenceID", uuidJSON(*request.evidenceID));
  if (request.region)
    object.set("region", toJSON(*request.region));
  return object;
}

bool fromJSON(const JSONValue &value, EvidenceChangeRequest &request) {
  EvidenceChangeRequest result;
  if (!isObject(value) || !readRequired(value, "id", result.id) ||
      !readRequired(value, "note", result.note) ||
      !readRequired(value, "requestedAt", result.requestedAt) ||
      !readRequired(value, "state", result.state) ||
      !readOptional(value, "evidenceID", result.evidenceID) ||
      !readOptional(value, "region", result.region))
    return false;
  // A place means nothing without the picture it is in.
  if (result.region && !result.evidenceID)
    return false;
  request = std::move(result);
  return true;
}

// `processIdentifier` is widened to int64 for the writer; the reader narrows it back to int32
// through the range check.
JSONValue toJSON(const EvidencePublicationAttempt &attempt) {
  return JSONValue::object({
      {"processIdentifier", JSONValue(static_cast<std::int64_t>(attempt.processIdentifier))},
      {"processStart", JSONValue(attempt.processStart)},
  });
}

// Both keys are required. `processStart` goes through the unsigned reader, so a negative start
// time fails.
bool fromJSON(const JSONValue &value, EvidencePublicationAttempt &attempt) {
  EvidencePublicationAttempt result;
  if (!isObject(value) || !readRequired(value, "processIdentifier", result.processIdentifier) ||
      !readRequired(value, "processStart", result.processStart))
    return false;
  attempt = result;
  return true;
}

// Items keep their stored order, which pairing depends on when it builds comparison rows.
JSONValue toJSON(const EvidenceCase &evidenceCase) {
  JSONValue::Array evidence;
  evidence.reserve(evidenceCase.evidence.size());
  for (const EvidenceItem &item : evidenceCase.evidence)
    evidence.push_back(toJSON(item));
  JSONValue object = JSONValue::object({
      {"id", uuidJSON(evidenceCase.id)},
      {"title", JSONValue(evidenceCase.title)},
      {"evidence", JSONValue(std::move(evidence))},
      {"status", rawValueJSON(rawValue(evidenceCase.status))},
      {"isArchived", JSONValue(evidenceCase.isArchived)},
      {"revision", uuidJSON(evidenceCase.revision)},
      {"updatedAt", dateJSON(evidenceCase.updatedAt)},
  });
  // Optional text fields are written only when set, so absence survives a round trip.
  if (evidenceCase.ticket)
    object.set("ticket", JSONValue(*evidenceCase.ticket));
  if (evidenceCase.repository)
    object.set("repository", JSONValue(*evidenceCase.repository));
  if (evidenceCase.branch)
    object.set("branch", JSONValue(*evidenceCase.branch));
  if (evidenceCase.pullRequest)
    object.set("pullRequest", JSONValue(*evidenceCase.pullRequest));
  if (evidenceCase.pendingPullRequest)
    object.set("pendingPullRequest", JSONValue(*evidenceCase.pendingPullRequest));
  if (evidenceCase.publicationAttempt)
    object.set("publicationAttempt", toJSON(*evidenceCase.publicationAttempt));
  // An empty list is left out entirely; the reader turns a missing key back into an empty list.
  if (!evidenceCase.changeRequests.empty()) {
    JSONValue::Array requests;
    requests.reserve(evidenceCase.changeRequests.size());
    for (const EvidenceChangeRequest &request : evidenceCase.changeRequests)
      requests.push_back(toJSON(request));
    object.set("changeRequests", JSONValue(std::move(requests)));
  }
  return object;
}

// Every key except `changeRequests` is read in one chain, and the case is replaced only if all of
// them succeed.
bool fromJSON(const JSONValue &value, EvidenceCase &evidenceCase) {
  EvidenceCase result;
  if (!isObject(value) || !readRequired(value, "id", result.id) ||
      !readRequired(value, "title", result.title) ||
      !readOptional(value, "ticket", result.ticket) ||
      !readOptional(value, "repository", result.repository) ||
      !readOptional(value, "branch", result.branch) ||
      !readRequired(value, "evidence", result.evidence) ||
      !readRequired(value, "status", result.status) ||
      !readRequired(value, "isArchived", result.isArchived) ||
      !readOptional(value, "pullRequest", result.pullRequest) ||
      !readOptional(value, "pendingPullRequest", result.pendingPullRequest) ||
      !readOptional(value, "publicationAttempt", result.publicationAttempt) ||
      !readRequired(value, "revision", result.revision) ||
      !readRequired(value, "updatedAt", result.updatedAt))
    return false;
  // Written only when there are any; an empty list reads as none.
  std::optional<std::vector<EvidenceChangeRequest>> requests;
  // A malformed `changeRequests` value, such as a non-array or a bad element, still makes the
  // whole manifest unreadable.
  if (!readOptional(value, "changeRequests", requests))
    return false;
  // A missing key, null and [] all end up as an empty vector.
  result.changeRequests = std::move(requests).value_or(std::vector<EvidenceChangeRequest>{});
  evidenceCase = std::move(result);
  return true;
}

std::string encodeManifest(const EvidenceCase &evidenceCase) {
  // Manifests are pretty-printed; the agent connection record below is written compact.
  return toJSON(evidenceCase).serialized(/*pretty=*/true);
}

// Text that is not JSON and JSON of the wrong shape both give no value, so callers cannot tell the
// two apart.
std::optional<EvidenceCase> decodeManifest(std::string_view text) {
  std::optional<JSONValue> value = JSONValue::decode(text);
  EvidenceCase evidenceCase;
  if (!value || !fromJSON(*value, evidenceCase))
    return std::nullopt;
  return evidenceCase;
}

JSONValue toJSON(const EvidenceAgentConnection &connection) {
  return JSONValue::object({
      {"client", JSONValue(connection.client)},
      {"connectedAt", dateJSON(connection.connectedAt)},
  });
}

// Both keys are required; the caller treats a missing or unreadable record as no connection.
bool fromJSON(const JSONValue &value, EvidenceAgentConnection &connection) {
  EvidenceAgentConnection result;
  if (!isObject(value) || !readRequired(value, "client", result.client) ||
      !readRequired(value, "connectedAt", result.connectedAt))
    return false;
  connection = std::move(result);
  return true;
}

std::string encodeAgentConnection(const EvidenceAgentConnection &connection) {
  return toJSON(connection).serialized(/*pretty=*/false);
}

// Fails the same way as `decodeManifest`: bad JSON and a bad shape both give no value.
std::optional<EvidenceAgentConnection> decodeAgentConnection(std::string_view text) {
  std::optional<JSONValue> value = JSONValue::decode(text);
  EvidenceAgentConnection connection;
  if (!value || !fromJSON(*value, connection))
    return std::nullopt;
  return connection;
}

} // namespace kestrova
