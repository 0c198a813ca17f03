#pragma once

#include "kit/support/Date.h"
#include "kit/support/RawValues.h"
#include "kit/support/Uuid.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova {

class JSONValue;

#define KESTROVA_CHANGE_REQUEST_STATES(X)                                                          \
  X(open, "open") X(answered, "answered") X(resolved, "resolved")

/// Where a request for changes stands: made by the reviewer and waiting for
/// the agent (`open`), followed by new evidence from the agent and waiting
/// for the reviewer's look (`answered`), or settled by the reviewer
/// (`resolved`).
enum class EvidenceChangeRequestState { KESTROVA_CHANGE_REQUEST_STATES(KESTROVA_ENUMERATOR) };
KESTROVA_RAW_VALUES(EvidenceChangeRequestState, allEvidenceChangeRequestStates,
                    evidenceChangeRequestState, KESTROVA_CHANGE_REQUEST_STATES)
#undef KESTROVA_CHANGE_REQUEST_STATES

/// A place in one picture, in its pixels: a point when `width` and `height`
/// are both 0, else the rectangle from (`x`, `y`).
struct EvidenceRegion {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool isPoint() const { return width == 0 && height == 0; }

  friend bool operator==(const EvidenceRegion &, const EvidenceRegion &) = default;
};

/// What the reviewer asks the agent to change: a note on the whole case, or
/// on one item (and so one row and side), optionally at a place in its
/// picture. Kept in the case's manifest under `changeRequests`.
struct EvidenceChangeRequest {
  Uuid id;
  std::string note;
  Date requestedAt;
  EvidenceChangeRequestState state = EvidenceChangeRequestState::open;
  /// The item the request is about; absent for a request on the whole case.
  std::optional<Uuid> evidenceID;
  /// Where in the item's picture; only with `evidenceID`.
  std::optional<EvidenceRegion> region;

  /// Open or answered: the reviewer has not settled it yet.
  bool isUnresolved() const { return state != EvidenceChangeRequestState::resolved; }

  friend bool operator==(const EvidenceChangeRequest &, const EvidenceChangeRequest &) = default;
};

JSONValue toJSON(const EvidenceRegion &region);
/// Reads a region: four integers, none negative.
bool fromJSON(const JSONValue &value, EvidenceRegion &region);
JSONValue toJSON(const EvidenceChangeRequest &request);
bool fromJSON(const JSONValue &value, EvidenceChangeRequest &request);

} // namespace kestrova
