/*
 * Checks the manifest format of an evidence case and the small model types around it.
 * decodeManifest turns JSON text into an EvidenceCase or nullopt. encodeManifest writes the
 * canonical pretty form, with sorted keys and upper-case UUIDs. Most tests feed variants of the
 * two fixture texts through one or both functions, edited with replaced() so that each rejected
 * variant differs from a readable manifest by a single fragment. Further tests cover enum raw
 * values, new-case defaults, the edited-file rule, canEdit, the agent connection record, case
 * listings and case creation.
 */
#include "kit/model/EvidenceAgentConnection.h"
#include "kit/model/EvidenceCase.h"
#include "kit/model/EvidenceCaseCreation.h"
#include "kit/model/EvidenceCaseListing.h"
#include "kit/support/JSONValue.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestrova::test {
namespace {

// A manifest holding every key, in the canonical form this code writes:
// pretty, keys sorted, UUIDs in upper case.
constexpr std::string_view fullManifest = R"({
  "branch" : "feature/login",
  "evidence" : [
    {
      "caption" : "Login screen",
      "edited" : {
        "byteCount" : 2048,
        "fileExtension" : "png",
        "id" : "22222222-2222-4222-8222-2222222222AB",
        "originalName" : "Login edited.png",
        "sha256" : "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
      },
      "id" : "33333333-3333-4333-8333-3333333333CD",
      "keepsEmptyCounterpart" : false,
      "kind" : "image",
      "matchingEvidenceID" : "44444444-4444-4444-8444-4444444444EF",
      "origin" : "agent",
      "original" : {
        "byteCount" : 1024,
        "fileExtension" : "png",
        "id" : "11111111-1111-4111-8111-1111111111AB",
        "originalName" : "Login.png",
        "sha256" : "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      },
      "slot" : "before"
    },
    {
      "id" : "44444444-4444-4444-8444-4444444444EF",
      "kind" : "video",
      "origin" : "app",
      "original" : {
        "byteCount" : 9007199254740992,
        "fileExtension" : "mov",
        "id" : "55555555-5555-4555-8555-555555555555",
        "originalName" : "After.mov",
        "sha256" : "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
      },
      "slot" : "after"
    }
  ],
  "id" : "66666666-6666-4666-8666-6666666666AB",
  "isArchived" : false,
  "pendingPullRequest" : "https://github.com/acme/app/pull/7",
  "publicationAttempt" : {
    "processIdentifier" : 4242,
    "processStart" : 1734567890123456
  },
  "pullRequest" : "https://github.com/acme/app/pull/6",
  "repository" : "acme/app",
  "revision" : "77777777-7777-4777-8777-7777777777AB",
  "status" : "approved",
  "ticket" : "KES-12",
  "title" : "Login button",
  "updatedAt" : 787654321.125
})";

// The smallest readable manifest, compact, used as the base of the
// unreadable variants below.
constexpr std::string_view minimalManifest =
    R"({"id":"66666666-6666-4666-8666-6666666666AB","title":"T","evidence":[)"
    R"({"id":"33333333-3333-4333-8333-3333333333CD","slot":"before","kind":"image",)"
    R"("origin":"agent","original":{"id":"11111111-1111-4111-8111-1111111111AB",)"
    R"("fileExtension":"png","originalName":"a.png","byteCount":1,"sha256":"ab"}}],)"
    R"("status":"draft","isArchived":false,"revision":"77777777-7777-4777-8777-7777777777AB",)"
    R"("updatedAt":1})";

// Only the first occurrence of from is replaced, so each fragment must be unique in the fixture or
// meant for its first occurrence. A fragment that is not found records a test failure and leaves
// the text unchanged.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string result(text);
  size_t at = result.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture lacks " << from;
  if (at != std::string::npos)
    result.replace(at, from.size(), to);
  return result;
}

// Records a failure for text that does not parse, then falls back to a default Uuid so the test
// can continue.
Uuid uuid(std::string_view text) {
  std::optional<Uuid> parsed = Uuid::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Uuid{});
}

TEST(EvidenceManifestTest, ReadsEveryFieldOfAFullManifest) {
  // The full fixture sets every key, so each field below is checked against a present value.
  std::optional<EvidenceCase> evidenceCase = decodeManifest(fullManifest);
  ASSERT_TRUE(evidenceCase);
  // Lower-case text is compared with the id stored in upper case, so parsing ignores the case of
  // hex digits.
  EXPECT_EQ(evidenceCase->id, uuid("66666666-6666-4666-8666-6666666666ab"));
  EXPECT_EQ(evidenceCase->title, "Login button");
  EXPECT_EQ(evidenceCase->ticket, "KES-12");
  EXPECT_EQ(evidenceCase->repository, "acme/app");
  EXPECT_EQ(evidenceCase->branch, "feature/login");
  EXPECT_EQ(evidenceCase->status, EvidenceCaseStatus::approved);
  EXPECT_FALSE(evidenceCase->isArchived);
  EXPECT_EQ(evidenceCase->pullRequest, "https://github.com/acme/app/pull/6");
  EXPECT_EQ(evidenceCase->pendingPullRequest, "https://github.com/acme/app/pull/7");
  // Both fields of the attempt are read as integers. processStart is larger than 32 bits and must
  // survive intact.
  EXPECT_EQ(
      evidenceCase->publicationAttempt,
      (EvidencePublicationAttempt{.processIdentifier = 4242, .processStart = 1734567890123456}));
  EXPECT_EQ(evidenceCase->revision, uuid("77777777-7777-4777-8777-7777777777ab"));
  // Fractional seconds are kept: .125 is exact in a double.
  EXPECT_EQ(evidenceCase->updatedAt, Date{787654321.125});

  // The size is asserted first so the indexing below stays inside the vector.
  ASSERT_EQ(evidenceCase->evidence.size(), 2u);
  const EvidenceItem &before = evidenceCase->evidence[0];
  EXPECT_EQ(before.slot, EvidenceSlot::before);
  EXPECT_EQ(before.kind, EvidenceKind::image);
  EXPECT_EQ(before.origin, EvidenceOrigin::agent);
  // The before item's link is read back as the id of the second item.
  EXPECT_EQ(before.matchingEvidenceID, evidenceCase->evidence[1].id);
  EXPECT_EQ(before.caption, "Login screen");
  // A stored false stays false rather than becoming absent.
  EXPECT_EQ(before.keepsEmptyCounterpart, false);
  EXPECT_EQ(before.original, (EvidenceFile{.id = uuid("11111111-1111-4111-8111-1111111111ab"),
                                           .fileExtension = "png",
                                           .originalName = "Login.png",
                                           .byteCount = 1024,
                                           .sha256 = std::string(64, 'a')}));
  ASSERT_TRUE(before.edited);
  EXPECT_EQ(before.edited->originalName, "Login edited.png");
  // effectiveFile returns the edited file whenever one is present.
  EXPECT_EQ(before.effectiveFile(), *before.edited);

  const EvidenceItem &after = evidenceCase->evidence[1];
  EXPECT_EQ(after.slot, EvidenceSlot::after);
  EXPECT_EQ(after.kind, EvidenceKind::video);
  EXPECT_EQ(after.origin, EvidenceOrigin::app);
  // The video item sets none of the optional keys, so every optional field reads as absent.
  EXPECT_EQ(after.matchingEvidenceID, std::nullopt);
  EXPECT_EQ(after.edited, std::nullopt);
  EXPECT_EQ(after.caption, std::nullopt);
  EXPECT_EQ(after.keepsEmptyCounterpart, std::nullopt);
  // The large byte count must come back exactly, not rounded.
  EXPECT_EQ(after.original.byteCount, 9007199254740992);
  // With no edited file, effectiveFile falls back to the original.
  EXPECT_EQ(after.effectiveFile(), after.original);
}

TEST(EvidenceManifestTest, WritesTheCanonicalFormBackUnchanged) {
  std::optional<EvidenceCase> evidenceCase = decodeManifest(fullManifest);
  ASSERT_TRUE(evidenceCase);
  // The comparison is byte for byte: indentation, the " : " separator, key order and UUID case
  // must all match the fixture.
  EXPECT_EQ(encodeManifest(*evidenceCase), fullManifest);
}

TEST(EvidenceManifestTest, LowerCaseUUIDsAndUnknownKeysAreWrittenBackCanonically) {
  // Written by hand or by a newer version: lower-case UUIDs, unknown keys at
  // every level, keys in any order, no indentation.
  std::string foreign =
      R"({"reviewer":"sam","title":"Login button","ticket":"KES-12","repository":"acme/app",)"
      R"("branch":"feature/login","id":"66666666-6666-4666-8666-6666666666ab",)"
      R"("evidence":[{"id":"33333333-3333-4333-8333-3333333333cd","slot":"before",)"
      R"("kind":"image","origin":"agent","keepsEmptyCounterpart":false,)"
      R"("matchingEvidenceID":"44444444-4444-4444-8444-4444444444ef","caption":"Login screen",)"
      R"("original":{"id":"11111111-1111-4111-8111-1111111111ab","fileExtension":"png",)"
      R"("originalName":"Login.png","byteCount":1024,"width":800,)"
      R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
      R"("edited":{"id":"22222222-2222-4222-8222-2222222222ab","fileExtension":"png",)"
      R"("originalName":"Login edited.png","byteCount":2048,)"
      R"("sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},"rating":5},)"
      R"({"id":"44444444-4444-4444-8444-4444444444ef","slot":"after","kind":"video",)"
      R"("origin":"app","original":{"id":"55555555-5555-4555-8555-555555555555",)"
      R"("fileExtension":"mov","originalName":"After.mov","byteCount":9007199254740992,)"
      R"("sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}}],)"
      R"("status":"approved","isArchived":false,"pullRequest":"https://github.com/acme/app/pull/6",)"
      R"("pendingPullRequest":"https://github.com/acme/app/pull/7",)"
      R"("publicationAttempt":{"processIdentifier":4242,"processStart":1734567890123456,"host":"x"},)"
      R"("revision":"77777777-7777-4777-8777-7777777777ab","updatedAt":787654321.125,)"
      R"("schemaVersion":2})";
  std::optional<EvidenceCase> evidenceCase = decodeManifest(foreign);
  ASSERT_TRUE(evidenceCase);
  // Writing the foreign text back gives the canonical fixture. Unknown keys at every level are
  // dropped, lower-case UUIDs come out in upper case, and keys are sorted.
  EXPECT_EQ(encodeManifest(*evidenceCase), fullManifest);
}

TEST(EvidenceManifestTest, MissingOrNullOptionalKeysReadAsAbsentAndAreNotWritten) {
  // Adds an explicit null for each optional key of the case, right after title.
  std::string withNulls = replaced(minimalManifest, R"("title":"T",)",
                                   R"("title":"T","ticket":null,"repository":null,"branch":null,)"
                                   R"("pullRequest":null,"pendingPullRequest":null,)"
                                   R"("publicationAttempt":null,)");
  // Adds an explicit null for each optional key of the item, right after origin.
  withNulls = replaced(withNulls, R"("origin":"agent",)",
                       R"("origin":"agent","matchingEvidenceID":null,"edited":null,)"
                       R"("caption":null,"keepsEmptyCounterpart":null,)");
  // The bare minimal text and the one with nulls must read and write the same, so null and missing
  // are treated as one state.
  for (const std::string &text : {std::string(minimalManifest), withNulls}) {
    SCOPED_TRACE(text);
    std::optional<EvidenceCase> evidenceCase = decodeManifest(text);
    ASSERT_TRUE(evidenceCase);
    EXPECT_EQ(evidenceCase->ticket, std::nullopt);
    EXPECT_EQ(evidenceCase->repository, std::nullopt);
    EXPECT_EQ(evidenceCase->branch, std::nullopt);
    EXPECT_EQ(evidenceCase->pullRequest, std::nullopt);
    EXPECT_EQ(evidenceCase->pendingPullRequest, std::nullopt);
    EXPECT_EQ(evidenceCase->publicationAttempt, std::nullopt);
    ASSERT_EQ(evidenceCase->evidence.size(), 1u);
    EXPECT_EQ(evidenceCase->evidence[0].matchingEvidenceID, std::nullopt);
    EXPECT_EQ(evidenceCase->evidence[0].edited, std::nullopt);
    EXPECT_EQ(evidenceCase->evidence[0].caption, std::nullopt);
    EXPECT_EQ(evidenceCase->evidence[0].keepsEmptyCounterpart, std::nullopt);
    // Absent fields are left out of the written text, not written as null.
    EXPECT_EQ(encodeManifest(*evidenceCase), R"({
  "evidence" : [
    {
      "id" : "33333333-3333-4333-8333-3333333333CD",
      "kind" : "image",
      "origin" : "agent",
      "original" : {
        "byteCount" : 1,
        "fileExtension" : "png",
        "id" : "11111111-1111-4111-8111-1111111111AB",
        "originalName" : "a.png",
        "sha256" : "ab"
      },
      "slot" : "before"
    }
  ],
  "id" : "66666666-6666-4666-8666-6666666666AB",
  "isArchived" : false,
  "revision" : "77777777-7777-4777-8777-7777777777AB",
  "status" : "draft",
  "title" : "T",
  "updatedAt" : 1
})");
  }
}

TEST(EvidenceManifestTest, RejectsManifestsThatDoNotFit) {
  struct Case {
    std::string_view name, from, to;
  };
  // Keys that cannot simply be deleted are renamed to "x" with their value kept. The JSON stays
  // valid and only the one rule is broken, since "x" is itself an unknown key and is ignored.
  const Case cases[] = {
      // required keys of the case, missing or null
      {"no id", R"("id":"66666666-6666-4666-8666-6666666666AB",)", ""},
      {"no title", R"("title":"T",)", ""},
      {"no evidence", R"("evidence":[)", R"("x":[)"},
      {"no status", R"("status":"draft",)", ""},
      {"no isArchived", R"("isArchived":false,)", ""},
      {"no revision", R"("revision":"77777777-7777-4777-8777-7777777777AB",)", ""},
      {"no updatedAt", R"(,"updatedAt":1)", ""},
      {"null title", R"("title":"T")", R"("title":null)"},
      {"null status", R"("status":"draft")", R"("status":null)"},
      {"null evidence", R"("evidence":[{)", R"("evidence":null,"x":[{)"},
      // wrong raw values: case-sensitive and closed
      {"status Approved", R"("status":"draft")", R"("status":"Approved")"},
      {"status review", R"("status":"draft")", R"("status":"review")"},
      {"slot Before", R"("slot":"before")", R"("slot":"Before")"},
      {"kind gif", R"("kind":"image")", R"("kind":"gif")"},
      {"origin human", R"("origin":"agent")", R"("origin":"human")"},
      // wrong JSON types
      {"title number", R"("title":"T")", R"("title":1)"},
      {"isArchived text", R"("isArchived":false)", R"("isArchived":"false")"},
      {"isArchived number", R"("isArchived":false)", R"("isArchived":0)"},
      {"updatedAt text", R"("updatedAt":1)", R"("updatedAt":"2024-01-01T00:00:00Z")"},
      {"evidence object", R"("evidence":[{)", R"("evidence":{},"x":[{)"},
      {"evidence holds null", R"("evidence":[{)", R"("evidence":[null,{)"},
      {"evidence holds a number", R"("evidence":[{)", R"("evidence":[1,{)"},
      {"ticket number", R"("title":"T",)", R"("title":"T","ticket":5,)"},
      {"caption array", R"("origin":"agent",)", R"("origin":"agent","caption":["a"],)"},
      {"keepsEmptyCounterpart text", R"("origin":"agent",)",
       R"("origin":"agent","keepsEmptyCounterpart":"yes",)"},
      {"publicationAttempt text", R"("title":"T",)", R"("title":"T","publicationAttempt":"4242",)"},
      // malformed UUIDs
      {"short id", R"("id":"66666666-6666-4666-8666-6666666666AB")",
       R"("id":"66666666-6666-4666-8666-6666666666A")"},
      {"braced revision", R"("revision":"77777777-7777-4777-8777-7777777777AB")",
       R"("revision":"{77777777-7777-4777-8777-7777777777AB}")"},
      {"bad matchingEvidenceID", R"("origin":"agent",)",
       R"("origin":"agent","matchingEvidenceID":"none",)"},
      // a failure deep inside fails the whole manifest
      {"original without sha256", R"(,"sha256":"ab")", ""},
      {"original without byteCount", R"("byteCount":1,)", ""},
      {"original null", R"("original":{)", R"("original":null,"x":{)"},
      {"edited incomplete", R"("origin":"agent",)",
       R"("origin":"agent","edited":{"id":"11111111-1111-4111-8111-1111111111AB"},)"},
      // integers must be integral and representable
      {"byteCount fraction", R"("byteCount":1,)", R"("byteCount":1.5,)"},
      {"byteCount text", R"("byteCount":1,)", R"("byteCount":"1",)"},
      {"byteCount 2^63", R"("byteCount":1,)", R"("byteCount":9223372036854775808,)"},
      // the nearest double of 2^63 - 1 is 2^63 itself
      {"byteCount int64 max", R"("byteCount":1,)", R"("byteCount":9223372036854775807,)"},
      {"processIdentifier 2^31", R"("title":"T",)",
       R"("title":"T","publicationAttempt":{"processIdentifier":2147483648,"processStart":0},)"},
      {"processIdentifier fraction", R"("title":"T",)",
       R"("title":"T","publicationAttempt":{"processIdentifier":1.5,"processStart":0},)"},
      {"processStart negative", R"("title":"T",)",
       R"("title":"T","publicationAttempt":{"processIdentifier":1,"processStart":-1},)"},
      {"processStart 2^64", R"("title":"T",)",
       R"("title":"T","publicationAttempt":{"processIdentifier":1,"processStart":18446744073709551616},)"},
      {"processStart missing", R"("title":"T",)",
       R"("title":"T","publicationAttempt":{"processIdentifier":1},)"},
      // not a manifest at all
      {"not JSON", R"("title":"T",)", R"("title":"T",,)"},
  };
  // The untouched base must decode, so each refusal below comes from its one edit.
  ASSERT_TRUE(decodeManifest(minimalManifest));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A failure anywhere, even deep inside a file record, yields nullopt for the whole manifest.
    EXPECT_EQ(decodeManifest(replaced(minimalManifest, c.from, c.to)), std::nullopt);
  }
  // Top-level values that are not objects, an empty object and empty text are all refused.
  for (std::string_view text : {"[]", "null", "\"case\"", "{}", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeManifest(text), std::nullopt);
  }
}

TEST(EvidenceManifestTest, AcceptsIntegersAtTheEdgesOfTheirRange) {
  struct Case {
    std::string_view from, to;
  };
  // Numbers pass when they are integral and fit the field: a signed 64-bit byteCount, a signed
  // 32-bit processIdentifier and an unsigned 64-bit processStart. 1.0 and 1e3 are integral in
  // value, so they pass.
  const Case cases[] = {
      {R"("byteCount":1,)", R"("byteCount":-9223372036854775808,)"},
      {R"("byteCount":1,)", R"("byteCount":9223372036854774784,)"}, // largest double below 2^63
      {R"("byteCount":1,)", R"("byteCount":1.0,)"},
      {R"("byteCount":1,)", R"("byteCount":1e3,)"},
      {R"("title":"T",)",
       R"("title":"T","publicationAttempt":{"processIdentifier":-2147483648,"processStart":0},)"},
      {R"("title":"T",)", R"("title":"T","publicationAttempt":{"processIdentifier":2147483647,)"
                          R"("processStart":18446744073709549568},)"}, // largest double below 2^64
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.to);
    std::optional<EvidenceCase> evidenceCase =
        decodeManifest(replaced(minimalManifest, c.from, c.to));
    // Each edge value must decode before its round trip is checked.
    ASSERT_TRUE(evidenceCase);
    // Whatever was read is written so that it reads back the same.
    EXPECT_EQ(decodeManifest(encodeManifest(*evidenceCase)), evidenceCase);
  }
  // Both extremes are set in one attempt and checked as numbers rather than through a round trip.
  std::optional<EvidenceCase> extremes = decodeManifest(
      replaced(minimalManifest, R"("title":"T",)",
               R"("title":"T","publicationAttempt":{"processIdentifier":-2147483648,)"
               R"("processStart":18446744073709549568},)"));
  ASSERT_TRUE(extremes && extremes->publicationAttempt);
  // Written as -2147483647 - 1 because 2147483648 does not fit in an int, so the literal
  // -2147483648 would be a negated wider type rather than an int.
  EXPECT_EQ(extremes->publicationAttempt->processIdentifier, -2147483647 - 1);
  // The u suffix is needed because a decimal literal this large fits no signed type.
  EXPECT_EQ(extremes->publicationAttempt->processStart, 18446744073709549568u);
}

TEST(EvidenceManifestTest, ACaseBuiltInMemoryReadsBackEqual) {
  // The title holds a quote, a newline, an accented letter and a character outside the Basic
  // Multilingual Plane. All of them must be escaped and read back as the same bytes.
  EvidenceCase evidenceCase =
      EvidenceCase::newCase("Checkout \"total\"\n\u00e9\U0001F600", "KES-1", "Acme/App", "main");
  // The name holds a slash and a backslash, and a byteCount of -1 shows that negative counts are
  // accepted.
  EvidenceFile file{.id = Uuid::random(),
                    .fileExtension = "jpg",
                    .originalName = "a/b\\c.jpg",
                    .byteCount = -1,
                    .sha256 = std::string(64, '0')};
  // The caption holds a tab, which must also survive escaping.
  EvidenceItem before = EvidenceItem::newItem(EvidenceSlot::before, EvidenceKind::image,
                                              EvidenceOrigin::app, file, "tab\there");
  // The last argument sets matchingEvidenceID to the before item's id, linking the two items.
  EvidenceItem after = EvidenceItem::newItem(EvidenceSlot::after, EvidenceKind::image,
                                             EvidenceOrigin::agent, file, std::nullopt, before.id);
  after.edited = file;
  after.keepsEmptyCounterpart = true;
  evidenceCase.evidence = {before, after};
  // A published, archived case exercises values the full fixture never holds.
  evidenceCase.status = EvidenceCaseStatus::published;
  evidenceCase.isArchived = true;
  evidenceCase.pullRequest = "https://github.com/Acme/App/pull/1";
  evidenceCase.publicationAttempt =
      EvidencePublicationAttempt{.processIdentifier = -5, .processStart = 0};
  // A fraction with no exact decimal form checks that the written number reads back as the same
  // double.
  evidenceCase.updatedAt = Date{-0.1 + 1.0 / 3.0};

  std::string text = encodeManifest(evidenceCase);
  EXPECT_EQ(decodeManifest(text), evidenceCase);
  // And the text it writes is stable.
  EXPECT_EQ(encodeManifest(*decodeManifest(text)), text);
}

TEST(EvidenceManifestTest, KeepsAStoredFalseForKeepsEmptyCounterpart) {
  // Inserts an explicit false into the minimal manifest.
  std::string text = replaced(minimalManifest, R"("origin":"agent",)",
                              R"("origin":"agent","keepsEmptyCounterpart":false,)");
  std::optional<EvidenceCase> evidenceCase = decodeManifest(text);
  ASSERT_TRUE(evidenceCase);
  EXPECT_EQ(evidenceCase->evidence[0].keepsEmptyCounterpart, false);
  // The written text keeps the false, with the pretty form's " : " spacing, rather than dropping
  // it as absent values are dropped.
  EXPECT_NE(encodeManifest(*evidenceCase).find(R"("keepsEmptyCounterpart" : false)"),
            std::string::npos);
}

TEST(EvidenceManifestTest, EnumerationsConvertFromTheirExactRawValuesOnly) {
  EXPECT_EQ(rawValue(EvidenceSlot::before), "before");
  EXPECT_EQ(rawValue(EvidenceSlot::after), "after");
  EXPECT_EQ(rawValue(EvidenceKind::image), "image");
  EXPECT_EQ(rawValue(EvidenceKind::video), "video");
  EXPECT_EQ(rawValue(EvidenceOrigin::app), "app");
  EXPECT_EQ(rawValue(EvidenceOrigin::agent), "agent");
  EXPECT_EQ(rawValue(EvidenceCaseStatus::draft), "draft");
  EXPECT_EQ(rawValue(EvidenceCaseStatus::approved), "approved");
  EXPECT_EQ(rawValue(EvidenceCaseStatus::published), "published");
  EXPECT_EQ(evidenceSlot("after"), EvidenceSlot::after);
  EXPECT_EQ(evidenceKind("video"), EvidenceKind::video);
  EXPECT_EQ(evidenceOrigin("app"), EvidenceOrigin::app);
  EXPECT_EQ(evidenceCaseStatus("published"), EvidenceCaseStatus::published);
  // Parsing is exact, so both letter case and leading whitespace matter.
  EXPECT_EQ(evidenceSlot("After"), std::nullopt);
  EXPECT_EQ(evidenceSlot(" after"), std::nullopt);
  EXPECT_EQ(evidenceKind("gif"), std::nullopt);
  EXPECT_EQ(evidenceOrigin(""), std::nullopt);
  EXPECT_EQ(evidenceCaseStatus("Approved"), std::nullopt);
  // The slot list holds before first, then after.
  EXPECT_EQ(allEvidenceSlots[0], EvidenceSlot::before);
  EXPECT_EQ(allEvidenceSlots[1], EvidenceSlot::after);
}

// Walks each enumeration's own list, so a value added to one is covered
// here without a word: its raw value is its own and reads back as it.
template <typename Enumeration, std::size_t count>
void expectRawValuesReadBack(const std::array<Enumeration, count> &values,
                             std::optional<Enumeration> (*parse)(std::string_view)) {
  // The set catches two enum values that share a raw value, which would make parsing ambiguous.
  std::set<std::string_view> seen;
  for (Enumeration value : values) {
    const std::string_view raw = rawValue(value);
    SCOPED_TRACE(raw);
    EXPECT_FALSE(raw.empty());
    EXPECT_TRUE(seen.insert(raw).second) << "two values share a raw value";
    EXPECT_EQ(parse(raw), value);
    // A trailing space must fail, so parsing does no trimming.
    EXPECT_EQ(parse(std::string(raw) + " "), std::nullopt);
  }
}

TEST(EvidenceManifestTest, EveryEnumerationValueIsReadBackFromItsRawValue) {
  // Each call passes an enumeration's list of all values together with its parse function.
  expectRawValuesReadBack(allEvidenceSlots, &evidenceSlot);
  expectRawValuesReadBack(allEvidenceKinds, &evidenceKind);
  expectRawValuesReadBack(allEvidenceOrigins, &evidenceOrigin);
  expectRawValuesReadBack(allEvidenceCaseStatuses, &evidenceCaseStatus);
}

TEST(EvidenceManifestTest, ANewCaseIsAnUnarchivedDraftUpdatedNow) {
  // The two now() calls bracket creation, so updatedAt must lie between them.
  Date earliest = Date::now();
  EvidenceCase evidenceCase = EvidenceCase::newCase("Title", std::nullopt, "acme/app");
  Date latest = Date::now();
  EXPECT_EQ(evidenceCase.title, "Title");
  EXPECT_EQ(evidenceCase.repository, "acme/app");
  EXPECT_EQ(evidenceCase.ticket, std::nullopt);
  EXPECT_EQ(evidenceCase.status, EvidenceCaseStatus::draft);
  EXPECT_FALSE(evidenceCase.isArchived);
  EXPECT_TRUE(evidenceCase.evidence.empty());
  EXPECT_EQ(evidenceCase.pullRequest, std::nullopt);
  EXPECT_EQ(evidenceCase.pendingPullRequest, std::nullopt);
  EXPECT_EQ(evidenceCase.publicationAttempt, std::nullopt);
  // The id and revision differ, and a second new case gets a different id.
  EXPECT_NE(evidenceCase.id, evidenceCase.revision);
  EXPECT_NE(evidenceCase.id, EvidenceCase::newCase("Title").id);
  EXPECT_LE(earliest, evidenceCase.updatedAt);
  EXPECT_LE(evidenceCase.updatedAt, latest);
  // Seconds since 2001: any time after 2024 is beyond 7.2e8.
  EXPECT_GT(evidenceCase.updatedAt.secondsSinceReferenceDate, 7.2e8);
}

TEST(EvidenceManifestTest, EffectiveFileIsTheEditedFileEvenWhenItLooksTheSame) {
  EvidenceFile original{.id = Uuid::random(),
                        .fileExtension = "png",
                        .originalName = "a.png",
                        .byteCount = 10,
                        .sha256 = std::string(64, 'a')};
  // The edited file differs only in its id, so effectiveFile must choose by whether an edited file
  // is present, not by comparing contents.
  EvidenceFile edited = original;
  edited.id = Uuid::random();
  EvidenceItem item = EvidenceItem::newItem(EvidenceSlot::before, EvidenceKind::image,
                                            EvidenceOrigin::agent, original);
  EXPECT_EQ(item.effectiveFile().id, original.id);
  item.edited = edited;
  EXPECT_EQ(item.effectiveFile().id, edited.id);
}

TEST(EvidenceManifestTest, CanEditOnlyUnarchivedUnpublishedCasesWithoutPendingPublication) {
  struct Case {
    EvidenceCaseStatus status;
    bool isArchived;
    bool pending;
    bool canEdit;
  };
  // Editing is allowed only when the case is not archived, not published and has no
  // pendingPullRequest. Approved cases stay editable.
  const Case cases[] = {
      {EvidenceCaseStatus::draft, false, false, true},
      {EvidenceCaseStatus::approved, false, false, true},
      {EvidenceCaseStatus::approved, false, true, false},
      {EvidenceCaseStatus::draft, true, false, false},
      {EvidenceCaseStatus::published, false, false, false},
      {EvidenceCaseStatus::draft, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.status)) + (c.isArchived ? " archived" : "") +
                 (c.pending ? " pending" : ""));
    EvidenceCase evidenceCase = EvidenceCase::newCase("T");
    evidenceCase.status = c.status;
    evidenceCase.isArchived = c.isArchived;
    // Setting pendingPullRequest is what marks a publication as pending here.
    if (c.pending)
      evidenceCase.pendingPullRequest = "https://github.com/acme/app/pull/1";
    EXPECT_EQ(evidenceCase.canEdit(), c.canEdit);
  }
}

TEST(EvidenceManifestTest, AgentConnectionIsACompactRecordWithBothKeysRequired) {
  // The record is written compactly, with no spaces, and the date as its plain seconds value.
  EvidenceAgentConnection connection{.client = "Claude Code", .connectedAt = Date{787654321.5}};
  EXPECT_EQ(encodeAgentConnection(connection),
            R"({"client":"Claude Code","connectedAt":787654321.5})");
  EXPECT_EQ(decodeAgentConnection(encodeAgentConnection(connection)), connection);
  // An extra key is ignored, and key order does not matter.
  EXPECT_EQ(decodeAgentConnection(R"({"connectedAt":3,"client":"x","version":"1.2"})"),
            (EvidenceAgentConnection{.client = "x", .connectedAt = Date{3}}));
  // Each text lacks a key, holds a null or a string where a value of another type belongs, is an
  // array, is empty or is cut short. All are refused.
  for (std::string_view text :
       {R"({"client":"x"})", R"({"connectedAt":3})", R"({"client":"x","connectedAt":null})",
        R"({"client":null,"connectedAt":3})", R"({"client":"x","connectedAt":"3"})", R"(["x",3])",
        "", "{"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeAgentConnection(text), std::nullopt);
  }
}

TEST(EvidenceManifestTest, ListingCountsUnavailableCases) {
  EvidenceCaseListing listing;
  // A default listing has no unavailable ids, and the count is the number of ids stored.
  EXPECT_EQ(listing.unavailableCount(), 0u);
  listing.unavailableCaseIDs = {Uuid::random(), Uuid::random()};
  EXPECT_EQ(listing.unavailableCount(), 2u);
}

TEST(EvidenceManifestTest, CreationHoldsEitherTheNewCaseOrTheSuggestions) {
  EvidenceCase evidenceCase = EvidenceCase::newCase("T");
  // A created result exposes the case and no suggestions, and an existing result the reverse, so
  // exactly one accessor is non-null.
  EvidenceCaseCreation created = EvidenceCaseCreation::created(evidenceCase);
  ASSERT_TRUE(created.createdCase());
  EXPECT_EQ(*created.createdCase(), evidenceCase);
  EXPECT_EQ(created.existingCases(), nullptr);

  // Duplicate suggestions are kept, giving a size of 2.
  EvidenceCaseCreation existing = EvidenceCaseCreation::existing({evidenceCase, evidenceCase});
  EXPECT_EQ(existing.createdCase(), nullptr);
  ASSERT_TRUE(existing.existingCases());
  EXPECT_EQ(existing.existingCases()->size(), 2u);
  // Results of the two kinds compare unequal even when built from the same case.
  EXPECT_NE(created, existing);
}

} // namespace
} // namespace kestrova::test
