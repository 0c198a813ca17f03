/*
 * Checks how an evidence case stores change requests. Each test builds a case from compact
 * manifest text, adds or injects requests, and compares what decodeManifest and encodeManifest
 * make of it. manifestWithRequests produces the text, and caseWithRequests decodes it and attaches
 * one pinned request and one general request. The tests cover the round trip and where requests
 * sit in the written JSON, and that a reader unaware of the key still reads the rest unchanged.
 * They also cover which request shapes are refused, the raw values of the states, and the
 * open-versus-unresolved queries.
 */
#include "kit/model/EvidenceCase.h"
#include "kit/support/JSONValue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::test {
namespace {

// A readable manifest with one item and the requests placed by `requests`.
std::string manifestWithRequests(std::string_view requests) {
  // The requests text is spliced after "updatedAt":1 and before the closing brace, so a caller
  // passes it with its leading comma. An empty string gives a manifest with no changeRequests key
  // at all.
  return std::string(
             R"({"id":"66666666-6666-4666-8666-6666666666AB","title":"T","evidence":[)"
             R"({"id":"33333333-3333-4333-8333-3333333333CD","slot":"after","kind":"image",)"
             R"("origin":"agent","original":{"id":"11111111-1111-4111-8111-1111111111AB",)"
             R"("fileExtension":"png","originalName":"a.png","byteCount":1,"sha256":"ab"}}],)"
             R"("status":"draft","isArchived":false,)"
             R"("revision":"77777777-7777-4777-8777-7777777777AB","updatedAt":1)") +
         std::string(requests) + "}";
}

// Text that fails to parse yields a default-constructed Uuid instead of stopping the test.
Uuid uuid(std::string_view text) { return Uuid::parse(text).value_or(Uuid{}); }

EvidenceCase caseWithRequests() {
  // The result is dereferenced unchecked, so the base manifest from manifestWithRequests must stay
  // readable.
  EvidenceCase evidenceCase = *decodeManifest(manifestWithRequests(""));
  // The first request is answered and pinned to the only item, with a region. The second is open
  // and general, with neither item nor region. The state test below relies on exactly this pair.
  evidenceCase.changeRequests = {
      {.id = uuid("88888888-8888-4888-8888-888888888888"),
       .note = "The button is cut off",
       .requestedAt = Date{800000000.5},
       .state = EvidenceChangeRequestState::answered,
       .evidenceID = evidenceCase.evidence[0].id,
       .region = EvidenceRegion{.x = 10, .y = 20, .width = 300, .height = 40}},
      {.id = uuid("99999999-9999-4999-8999-999999999999"),
       .note = "Use the new colours everywhere",
       .requestedAt = Date{800000001},
       .state = EvidenceChangeRequestState::open,
       .evidenceID = std::nullopt,
       .region = std::nullopt},
  };
  return evidenceCase;
}

TEST(EvidenceChangeRequestTest, RequestsReadBackEqualAndSitUnderOneKeyOfTheirOwn) {
  const EvidenceCase evidenceCase = caseWithRequests();
  const std::string written = encodeManifest(evidenceCase);
  EXPECT_EQ(decodeManifest(written), evidenceCase);

  std::optional<JSONValue> value = JSONValue::decode(written);
  ASSERT_TRUE(value);
  // operator[] returns a pointer that is null when the key is absent, so each lookup is checked
  // before it is used.
  const JSONValue *requests = (*value)["changeRequests"];
  ASSERT_TRUE(requests && requests->arrayValue());
  ASSERT_EQ(requests->arrayValue()->size(), 2u);
  const JSONValue &pinned = requests->arrayValue()->front();
  EXPECT_EQ(pinned["state"]->stringValue(), "answered");
  EXPECT_EQ(pinned["evidenceID"]->stringValue(), "33333333-3333-4333-8333-3333333333CD");
  // The compact form lists the region's keys in sorted order (height, width, x, y), not in the
  // order the fields were given.
  EXPECT_EQ(pinned["region"]->serialized(false), R"({"height":40,"width":300,"x":10,"y":20})");
  const JSONValue &general = requests->arrayValue()->back();
  // Absent optional fields are left out entirely rather than written as JSON null, so the lookup
  // finds no member.
  EXPECT_EQ(general["evidenceID"], nullptr);
  EXPECT_EQ(general["region"], nullptr);
}

// A reader of the manifest as documented knows no `changeRequests` and
// ignores unknown keys. Everything it reads must be exactly what it read
// before requests existed: the requests add one key and touch nothing else.
TEST(EvidenceChangeRequestTest, AReaderThatKnowsNoRequestsStillReadsTheWholeCase) {
  const EvidenceCase withRequests = caseWithRequests();
  EvidenceCase without = withRequests;
  without.changeRequests.clear();

  std::optional<JSONValue> value = JSONValue::decode(encodeManifest(withRequests));
  ASSERT_TRUE(value);
  // Confirms the key is really present, so the rename below actually changes the manifest.
  ASSERT_TRUE((*value)["changeRequests"]);
  // The same manifest with the key under a name this reader does not know
  // either: the decoder's rule for unknown keys alone decides, and the case
  // reads whole, as it was without requests.
  JSONValue renamed = JSONValue::object();
  // Copies every member and renames only changeRequests. The member count check after the loop
  // shows that no key was lost or merged.
  for (const auto &[key, member] : *value->objectValue())
    renamed.set(key == "changeRequests" ? "someLaterKey" : key, member);
  EXPECT_EQ(renamed.objectValue()->size(), value->objectValue()->size());
  // The renamed text must decode to the case with its requests cleared, so an unknown key is
  // skipped without disturbing any other field.
  EXPECT_EQ(decodeManifest(renamed.serialized(true)), without);
  // And without the key the writer produces the bytes it always did.
  EXPECT_EQ(encodeManifest(without).find("changeRequests"), std::string::npos);
  // An empty array and a null both read as no requests, giving the same case as a manifest without
  // the key.
  EXPECT_EQ(decodeManifest(manifestWithRequests(R"(,"changeRequests":[])")),
            decodeManifest(manifestWithRequests("")));
  EXPECT_EQ(decodeManifest(manifestWithRequests(R"(,"changeRequests":null)")),
            decodeManifest(manifestWithRequests("")));
}

TEST(EvidenceChangeRequestTest, RejectsRequestsThatDoNotFit) {
  // The base request has an id, a note and a time but no state. Each case below adds or leaves out
  // one thing.
  const std::string_view base = R"("id":"88888888-8888-4888-8888-888888888888",)"
                                R"("note":"n","requestedAt":1)";
  struct Case {
    std::string_view name;
    std::string request;
  };
  // Each entry breaks one rule. States are case-sensitive, state and note are required, a region
  // needs an evidenceID, region coordinates may not be negative, and a region needs its width and
  // height.
  const Case cases[] = {
      {"an unknown state", std::string(base) + R"(,"state":"Open")"},
      {"no state", std::string(base)},
      {"no note", R"("id":"88888888-8888-4888-8888-888888888888","requestedAt":1,"state":"open")"},
      {"a place without an item",
       std::string(base) + R"(,"state":"open","region":{"x":1,"y":2,"width":0,"height":0})"},
      {"a negative place",
       std::string(base) + R"(,"state":"open","evidenceID":"33333333-3333-4333-8333-3333333333CD",)"
                           R"("region":{"x":-1,"y":2,"width":0,"height":0})"},
      {"a place without its size",
       std::string(base) + R"(,"state":"open","evidenceID":"33333333-3333-4333-8333-3333333333CD",)"
                           R"("region":{"x":1,"y":2})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One bad request makes the whole manifest unreadable, not just that request.
    EXPECT_EQ(decodeManifest(manifestWithRequests(R"(,"changeRequests":[{)" + c.request + "}]")),
              std::nullopt);
  }
  // changeRequests must be an array; an object is refused.
  EXPECT_EQ(decodeManifest(manifestWithRequests(R"(,"changeRequests":{})")), std::nullopt);
  // The base with a valid state decodes, so each refusal above comes only from the one thing its
  // case changed.
  EXPECT_TRUE(decodeManifest(manifestWithRequests(R"(,"changeRequests":[{)" + std::string(base) +
                                                  R"(,"state":"resolved"}])")));
}

TEST(EvidenceChangeRequestTest, StatesConvertFromTheirExactRawValuesOnly) {
  for (EvidenceChangeRequestState state : allEvidenceChangeRequestStates)
    EXPECT_EQ(evidenceChangeRequestState(rawValue(state)), state);
  // Raw values match case-sensitively, so a capitalised name is refused.
  EXPECT_EQ(evidenceChangeRequestState("Resolved"), std::nullopt);
  EXPECT_EQ(rawValue(EvidenceChangeRequestState::answered), "answered");
}

TEST(EvidenceChangeRequestTest, TheCaseTellsOpenFromUnresolvedRequests) {
  // Open counts only requests in the open state, while unresolved also counts answered ones.
  // Trace: answered plus open makes both true. Resolving the open one leaves the answered one
  // unresolved. Resolving that one too leaves none.
  EvidenceCase evidenceCase = caseWithRequests();
  EXPECT_TRUE(evidenceCase.hasOpenChangeRequests());
  EXPECT_TRUE(evidenceCase.hasUnresolvedChangeRequests());
  evidenceCase.changeRequests[1].state = EvidenceChangeRequestState::resolved;
  EXPECT_FALSE(evidenceCase.hasOpenChangeRequests());
  EXPECT_TRUE(evidenceCase.hasUnresolvedChangeRequests());
  evidenceCase.changeRequests[0].state = EvidenceChangeRequestState::resolved;
  EXPECT_FALSE(evidenceCase.hasUnresolvedChangeRequests());
}

} // namespace
} // namespace kestrova::test
