// The case tools as the agent uses them: JSON-RPC lines through MCPServer on
// a real cases folder, with small real media files made by the tests.

#include "server/EvidenceMCPTools.h"

#include "kit/model/EvidenceCase.h"
#include "kit/store/EvidenceCaseStore.h"
#include "server/MCPServer.h"
#include "server/MediaToolError.h"
#include "support/FakeGitHubCommandRunner.h"
#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <unistd.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {

// Builds one ISO base media box: a four-byte big-endian size that counts the 8-byte header plus
// the content, then the four-letter type, then the content. For example, box("moov", "m") gives
// size 9, so the bytes are 00 00 00 09, then "moov", then "m".
std::string box(std::string_view type, std::string_view content) {
  const std::uint32_t size = static_cast<std::uint32_t>(8 + content.size());
  std::string bytes;
  // Shifts of 24, 16, 8 and 0 emit the size from its most significant byte down, which is the byte
  // order the box format uses.
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes += static_cast<char>((size >> shift) & 0xFF);
  return bytes.append(type).append(content);
}

// Each test gets a fresh temporary folder holding the source media, the toolbox's work folder and
// the selected cases folder. Every tool call goes through one MCPServer as a single JSON-RPC line,
// so each request exercises the same decoding and error wrapping the agent sees.
class EvidenceMCPToolsTest : public ::testing::Test {
protected:
  // The toolbox receives the selected path before the folder exists. The body creates the folder
  // before any test runs, and MissingOrUnusableFolders shows what the tools answer when it is
  // absent.
  EvidenceMCPToolsTest()
      : selected(folder.path() / "selected"),
        server(MCPToolbox(std::make_shared<FakeGitHubCommandRunner>(), folder.path() / "work",
                          selected),
               "1.0.0") {
    std::filesystem::create_directory(selected);
  }

  /// Calls a tool and returns its structured result; fails the test when the
  /// tool fails.
  JSONValue call(std::string_view tool, const std::string &arguments) {
    // EXPECT rather than ASSERT lets a failed call be recorded while the test goes on. A missing
    // structuredContent gives an empty JSONValue instead of a dangling pointer.
    JSONValue result = envelope(tool, arguments);
    EXPECT_EQ(result["isError"]->boolValue(), false) << result.serialized(false);
    const JSONValue *structured = result["structuredContent"];
    return structured ? *structured : JSONValue();
  }

  /// Calls a tool that must fail and returns the sentence the agent reads.
  std::string failure(std::string_view tool, const std::string &arguments) {
    JSONValue result = envelope(tool, arguments);
    EXPECT_EQ(result["isError"]->boolValue(), true) << result.serialized(false);
    // The agent-facing sentence is the text of the first entry in the result's content array.
    return std::string(*(*(*result["content"]->arrayValue())[0]["text"]).stringValue());
  }

  // The request is spliced together as text, so arguments must already be a valid JSON object and
  // any string inside it must already be escaped. The request id is always 1, since each call
  // waits for its own response.
  JSONValue envelope(std::string_view tool, const std::string &arguments) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                       std::string(tool) + R"(","arguments":)" + arguments + "}}";
    // A notification or an unparsable line may produce no response. The EXPECT records that, and
    // value_or("") then makes the decode fail instead of reading an empty optional.
    std::optional<std::string> response = server.response(line);
    EXPECT_TRUE(response);
    std::optional<JSONValue> decoded = JSONValue::decode(response.value_or(""));
    EXPECT_TRUE(decoded);
    return *(*decoded)["result"];
  }

  // Writes a 6 by 4, three-channel noise image under sources. The seed goes to the generator, so a
  // test can ask for images that differ, such as a before and an after.
  std::string image(std::string_view name, unsigned seed = 1) {
    std::filesystem::path path = folder.path() / "sources" / name;
    std::filesystem::create_directories(path.parent_path());
    // The source folder is created here only, so a test that calls movie() before any image()
    // relies on writeFile to make it.
    writeTestImage(path, TestImage::noise(6, 4, 3, seed));
    return path.string();
  }

  // Writes the smallest file the tests treat as a video: an ftyp box with an isom brand and a zero
  // minor version, then a moov and an mdat box. AddEvidenceChecksTheBytesOfEachKind shows that
  // dropping mdat makes the file refused.
  std::string movie(std::string_view name) {
    std::filesystem::path path = folder.path() / "sources" / name;
    writeFile(path,
              box("ftyp", std::string("isom\0\0\0\0", 8)) + box("moov", "m") + box("mdat", "data"));
    return path.string();
  }

  // new_case true makes create_case always create, so the helper gets an id back rather than a
  // list of suggested cases. The title is spliced raw and must contain no quote.
  std::string newCase(std::string_view title = "Checkout") {
    JSONValue created =
        call("create_case", R"({"title":")" + std::string(title) + R"(","new_case":true})");
    return std::string(*(*created["case"])["case_id"]->stringValue());
  }

  // extra is inserted after the closing quote of the file string, so it must begin with a comma,
  // for example ,"caption":"x". The structured result comes back serialized, and callers decode it
  // when they need fields.
  std::string addEvidence(const std::string &caseID, std::string_view slot, const std::string &file,
                          const std::string &extra = "") {
    return call("add_evidence", R"({"case_id":")" + caseID + R"(","slot":")" + std::string(slot) +
                                    R"(","file":")" + file + "\"" + extra + "}")
        .serialized(false);
  }

  std::string nextStep(const std::string &caseID) {
    return std::string(
        *call("get_case", R"({"case_id":")" + caseID + "\"}")["next_step"]->stringValue());
  }

  // Members are built in declaration order: folder must come before selected and server, because
  // both are initialised from folder.path() in the constructor.
  ScopedTemporaryFolder folder;
  std::filesystem::path selected;
  MCPServer server;
};

} // namespace

TEST_F(EvidenceMCPToolsTest, GetCaseShowsTheStoredFiles) {
  const std::string id = newCase();
  // The caption is sent with surrounding spaces, and the stored caption below is "Login" without
  // them. The source file name has a space and an upper-case extension.
  call("add_evidence", R"({"case_id":")" + id + R"(","slot":"before","file":")" +
                           image("Login Screen.PNG") + R"(","caption":"  Login  "})");

  // An upper-case id finds the case; the answer speaks lower case.
  std::string upper = id;
  // Only the case of the letters changes, so the same UUID must be found regardless of case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  JSONValue got = call("get_case", R"({"case_id":")" + upper + "\"}");
  EXPECT_EQ(*got["case_id"]->stringValue(), id);
  // newCase sends only a title, so every optional link field is null rather than absent.
  EXPECT_TRUE(got["ticket"]->isNull());
  EXPECT_TRUE(got["repository"]->isNull());
  EXPECT_TRUE(got["pull_request"]->isNull());
  EXPECT_TRUE(got["pending_pull_request"]->isNull());
  EXPECT_EQ(*got["status"]->stringValue(), "draft");
  EXPECT_EQ(got["archived"]->boolValue(), false);
  EXPECT_EQ(got["evidence_count"]->numberValue(), 1.0);

  const JSONValue &item = (*got["evidence"]->arrayValue())[0];
  EXPECT_EQ(*item["slot"]->stringValue(), "before");
  EXPECT_EQ(*item["kind"]->stringValue(), "image");
  EXPECT_EQ(*item["origin"]->stringValue(), "agent");
  EXPECT_EQ(*item["caption"]->stringValue(), "Login");
  EXPECT_TRUE(item["matching_evidence_id"]->isNull());
  EXPECT_EQ(item["edited"]->boolValue(), false);
  // An item that was never edited has its effective file equal to its original file.
  const std::filesystem::path stored = *item["original_file"]->stringValue();
  EXPECT_EQ(*item["effective_file"]->stringValue(), stored.string());
  // The copy lives in the case's own media folder, named by the lower-case id. Its extension is
  // lower-cased, ".PNG" becoming ".png", and its bytes match the source exactly.
  EXPECT_EQ(stored.parent_path(), selected / "KestrovaCases" / id / "media");
  EXPECT_EQ(stored.extension(), ".png");
  EXPECT_EQ(item["bytes"]->numberValue(), static_cast<double>(std::filesystem::file_size(stored)));
  EXPECT_EQ(readFile(stored), readFile(folder.path() / "sources" / "Login Screen.PNG"));

  // The short form lists no files.
  JSONValue found = call("find_cases", "{}");
  const JSONValue &listed = (*found["cases"]->arrayValue())[0];
  // Indexing a missing key yields nullptr, so this checks that the listing leaves the evidence key
  // out rather than sending it empty.
  EXPECT_EQ(listed["evidence"], nullptr);
  EXPECT_EQ(*listed["case_id"]->stringValue(), id);
}

// Every accepted file must add exactly one item with the expected kind. Every refused file must
// fail with the same sentence, whatever is wrong: content that does not match its extension, an
// animated GIF, an empty file, a movie without mdat, or an unsupported extension.
TEST_F(EvidenceMCPToolsTest, AddEvidenceChecksTheBytesOfEachKind) {
  const std::string id = newCase();
  const std::filesystem::path sources = folder.path() / "sources";
  writeTestImage(sources / "shot.jpg", TestImage::noise(5, 3, 3, 7));
  // Two frames make this GIF animated. Its single-frame sibling below is accepted, so only the
  // frame count separates them.
  writeTestImage(sources / "anim.gif", TestImage::noise(4, 8, 3, 8), {.frames = 2});
  writeTestImage(sources / "still.gif", TestImage::noise(4, 4, 3, 9));
  writeFile(sources / "text.png", "not an image at all");
  writeFile(sources / "empty.png", "");
  writeFile(sources / "moov-only.mp4",
            box("ftyp", std::string("isom\0\0\0\0", 8)) + box("moov", "m"));
  writeFile(sources / "notes.txt", "text");
  const std::string refused = "Choose a nonempty supported image, MP4 or MOV file.";
  struct Case {
    std::string file, kind, failure;
  };
  const Case cases[] = {
      {image("shot.png"), "image", ""},
      {(sources / "shot.jpg").string(), "image", ""},
      {(sources / "still.gif").string(), "image", ""},
      {movie("clip.mp4"), "video", ""},
      {(sources / "anim.gif").string(), "", refused},
      {(sources / "text.png").string(), "", refused},
      {(sources / "empty.png").string(), "", refused},
      {(sources / "moov-only.mp4").string(), "", refused},
      {(sources / "notes.txt").string(), "", refused},
      // The system would read the path only up to the NUL: a PNG named as a
      // movie.
      {image("cut.png") + "\\u0000.mov", "", refused},
  };
  // added counts the accepted files so far. The evidence array must grow by exactly one on each,
  // and ASSERT stops the test before a miscount spreads to the later rows.
  size_t added = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string arguments =
        R"({"case_id":")" + id + R"(","slot":"before","file":")" + c.file + "\"}";
    if (!c.failure.empty()) {
      EXPECT_EQ(failure("add_evidence", arguments), c.failure);
      continue;
    }
    JSONValue result = call("add_evidence", arguments);
    const JSONValue::Array &items = *result["evidence"]->arrayValue();
    ASSERT_EQ(items.size(), ++added);
    EXPECT_EQ(*items.back()["kind"]->stringValue(), c.kind);
  }
  // Refused files leave nothing behind in the case.
  size_t stored = 0;
  for ([[maybe_unused]] const auto &entry :
       std::filesystem::directory_iterator(selected / "KestrovaCases" / id / "media"))
    ++stored;
  EXPECT_EQ(stored, added);
}

TEST_F(EvidenceMCPToolsTest, NextStepFollowsTheCase) {
  const std::string id = newCase("Cart badge");
  EXPECT_EQ(
      nextStep(id),
      "Capture the current state and call add_evidence with slot before, before changing code.");
  // A before item alone only moves the hint on to asking for an after.
  addEvidence(id, "before", image("before.png", 1));
  EXPECT_EQ(nextStep(id),
            "After the change, capture the same screen and call add_evidence with slot after.");
  // A video after does not pair with an image before, so the hint stays on asking for an after.
  addEvidence(id, "after", movie("after.mp4"));
  EXPECT_EQ(nextStep(id),
            "After the change, capture the same screen and call add_evidence with slot after.");
  // An image after completes a same-kind pair, and the hint turns to asking the user for approval,
  // naming the case title.
  addEvidence(id, "after", image("after.png", 2));
  EXPECT_EQ(nextStep(id),
            "Ask the user to review the case \"Cart badge\" in the Kestrova app (Cases) and click "
            "Approve Comparison, then call get_case.");
}

// Each change is applied to a new case that lives only in memory, and the static nextStep is
// checked directly. Later rows leave out the fields that earlier rows rely on, so together they
// fix which rule wins when several could apply.
TEST_F(EvidenceMCPToolsTest, NextStepRulesInOrder) {
  struct Case {
    std::function<void(EvidenceCase &)> change;
    std::string text;
  };
  const Case cases[] = {
      {[](EvidenceCase &c) {
         c.status = EvidenceCaseStatus::approved;
         c.pendingPullRequest = "https://github.com/o/r/pull/1";
       },
       "Call publish_case again with pull_request https://github.com/o/r/pull/1 to verify or "
       "finish the "
       "interrupted publication."},
      {[](EvidenceCase &c) {
         c.status = EvidenceCaseStatus::published;
         c.isArchived = true;
         c.pullRequest = "https://github.com/o/r/pull/2";
       },
       "Published to https://github.com/o/r/pull/2. Nothing else is needed."},
      {[](EvidenceCase &c) { c.status = EvidenceCaseStatus::published; },
       "Published to the pull request. Nothing else is needed."},
      {[](EvidenceCase &c) {
         c.status = EvidenceCaseStatus::approved;
         c.isArchived = true;
       },
       "The case is archived. The user can restore it in Kestrova \u2192 Cases."},
      {[](EvidenceCase &c) { c.status = EvidenceCaseStatus::approved; },
       "Approved. Call publish_case when the user asks you to publish it to a pull request."},
  };
  for (const Case &c : cases) {
    EvidenceCase evidenceCase = EvidenceCase::newCase("Stored by hand");
    c.change(evidenceCase);
    EXPECT_EQ(EvidenceMCPTools::nextStep(evidenceCase), c.text);
  }
}

// Cases are made through the store directly, bypassing the tools. Results list the cases from the
// last created to the first. Repository matches without regard to case, while branch must match
// exactly. An empty or space-padded filter matches nothing. Filters of a non-string type are
// ignored, and include_archived counts only as the JSON value true.
TEST_F(EvidenceMCPToolsTest, FindCasesFilters) {
  const EvidenceCaseStore store(selected);
  const EvidenceCase plain =
      store.createCase({.title = "A", .repository = "Octo/Repo", .branch = "feature/x"});
  const EvidenceCase noBranch = store.createCase({.title = "B", .repository = "octo/repo"});
  EvidenceCase archived =
      store.createCase({.title = "C", .repository = "octo/repo", .branch = "feature/x"});
  // setArchived needs the current revision and returns the updated case. Keeping the returned
  // value keeps the local revision current.
  archived = store.setArchived(true, archived.id, archived.revision);
  // A damaged case folder is reported whatever the filters.
  const Uuid damaged = Uuid::random();
  std::filesystem::create_directories(store.caseFolder(damaged));
  writeFile(store.manifestPath(damaged), "{");

  struct Case {
    std::string arguments;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"{}", {"B", "A"}},
      {R"({"include_archived":true})", {"C", "B", "A"}},
      {R"({"include_archived":"true"})", {"B", "A"}},
      {R"({"repository":"OCTO/REPO"})", {"B", "A"}},
      {R"({"repository":"octo/other"})", {}},
      {R"({"branch":"feature/x"})", {"A"}},
      {R"({"branch":"Feature/X"})", {}},
      {R"({"branch":""})", {}},
      {R"({"repository":""})", {}},
      {R"({"branch":" feature/x"})", {}},
      {R"({"branch":7,"repository":["octo/repo"]})", {"B", "A"}},
      {R"({"repository":"octo/repo","branch":"feature/x","include_archived":true})", {"C", "A"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    JSONValue found = call("find_cases", c.arguments);
    std::vector<std::string> titles;
    for (const JSONValue &listed : *found["cases"]->arrayValue())
      titles.emplace_back(*listed["title"]->stringValue());
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(found["unavailable_count"]->numberValue(), 1.0);
    // The damaged id is reported in lower case, as the other ids are.
    EXPECT_EQ(found["unavailable_case_ids"]->serialized(false),
              "[\"" + damaged.lowercased() + "\"]");
  }
}

TEST_F(EvidenceMCPToolsTest, CreateCaseSuggestsOrCreates) {
  // Surrounding spaces and a trailing newline are trimmed from the ticket and the repository
  // before storing.
  JSONValue first =
      call("create_case",
           R"({"title":"Checkout","ticket":" KS-1 ","repository":" octo/repo\n","branch":"main"})");
  EXPECT_EQ(first["created"]->boolValue(), true);
  const JSONValue &created = *first["case"];
  EXPECT_EQ(*created["repository"]->stringValue(), "octo/repo");
  EXPECT_EQ(*created["ticket"]->stringValue(), "KS-1");
  // The created case is given in the short form, without its evidence list.
  EXPECT_EQ(created["evidence"], nullptr);

  // The same repository (any case) and branch suggests the existing case,
  // even with a blank title.
  JSONValue suggested =
      call("create_case", R"({"title":"   ","repository":"OCTO/REPO","branch":"main"})");
  EXPECT_EQ(suggested["created"]->boolValue(), false);
  ASSERT_EQ(suggested["existing_cases"]->arrayValue()->size(), 1u);
  // The suggestion is exactly the short form that the first call returned.
  EXPECT_EQ((*suggested["existing_cases"]->arrayValue())[0], created);

  // new_case true creates a second case even though one matches.
  JSONValue second =
      call("create_case",
           R"({"title":"Second","repository":"octo/repo","branch":"main","new_case":true})");
  EXPECT_EQ(second["created"]->boolValue(), true);
  EXPECT_NE(*(*second["case"])["case_id"]->stringValue(), *created["case_id"]->stringValue());
  // new_case given as a string is not true.
  JSONValue suggestedAgain =
      call("create_case",
           R"({"title":"Third","repository":"octo/repo","branch":"main","new_case":"true"})");
  // Both matching cases are suggested, and find_cases confirms that the string "true" created
  // nothing.
  EXPECT_EQ(suggestedAgain["existing_cases"]->arrayValue()->size(), 2u);
  EXPECT_EQ(call("find_cases", "{}")["cases"]->arrayValue()->size(), 2u);
}

// Each row carries several faults at once, so the message shows which check runs first. For
// add_evidence the order is case_id form, slot, file path, matching_evidence_id form, case
// existence, media, then the pairing rule.
TEST_F(EvidenceMCPToolsTest, ArgumentErrorsComeFirstAndInOrder) {
  const std::string id = newCase();
  const std::string png = image("a.png");
  const std::string caseIDText = "case_id must be a UUID returned by create_case or find_cases.";
  struct Case {
    std::string tool, arguments, message;
  };
  const Case cases[] = {
      {"create_case", "{}", "title is required."},
      {"create_case", R"({"title":5})", "title is required."},
      {"create_case", R"({"title":" \n "})", "Give the case a title."},
      {"get_case", "{}", caseIDText},
      {"get_case", R"({"case_id":42})", caseIDText},
      {"get_case", R"({"case_id":"not-a-uuid"})", caseIDText},
      {"publish_case", R"({"case_id":"x","pull_request":"octo/repo#1"})", caseIDText},
      {"add_evidence", R"({"slot":"After","file":"relative.png"})", caseIDText},
      {"add_evidence", R"({"case_id":")" + id + R"(","slot":"After","file":"relative.png"})",
       "slot must be before or after."},
      {"add_evidence", R"({"case_id":")" + id + R"(","file":")" + png + "\"}",
       "slot must be before or after."},
      {"add_evidence",
       R"({"case_id":")" + id +
           R"(","slot":"before","file":"relative.png","matching_evidence_id":"42"})",
       "file must be an absolute path."},
      {"add_evidence", R"({"case_id":")" + id + R"(","slot":"before","file":"~root/a.png"})",
       "file must be an absolute path."},
      {"add_evidence", R"({"case_id":")" + id + R"(","slot":"before","file":7})",
       "file must be an absolute path."},
      {"add_evidence",
       R"({"case_id":")" + id + R"(","slot":"before","file":")" + png +
           R"(","matching_evidence_id":"42"})",
       "matching_evidence_id must be a UUID returned by get_case or add_evidence."},
      {"add_evidence",
       R"({"case_id":")" + Uuid::random().lowercased() + R"(","slot":"before","file":")" + png +
           "\"}",
       "The case or item was not found. Call find_cases to check the configured folder."},
      {"add_evidence", R"({"case_id":")" + id + R"(","slot":"before","file":"/nonexistent/a.png"})",
       "Choose a nonempty supported image, MP4 or MOV file."},
      {"add_evidence",
       R"({"case_id":")" + id + R"(","slot":"after","file":")" + png +
           R"(","matching_evidence_id":")" + Uuid::random().lowercased() + "\"}",
       "The matching item must be in the opposite slot, have the same media kind, and have an "
       "available pair."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    EXPECT_EQ(failure(c.tool, c.arguments), c.message);
  }
  // Nothing was added by the failed calls.
  EXPECT_EQ(call("get_case", R"({"case_id":")" + id + "\"}")["evidence_count"]->numberValue(), 0.0);
}

TEST_F(EvidenceMCPToolsTest, AddEvidenceReadsHomeRelativePathsAndIgnoresNonStringPairing) {
  const std::string id = newCase();
  // Only sources/home is created, so the "sub" folder in the path below exists nowhere. The file
  // is found only if "." and ".." are resolved in the text of the path, not by the file system.
  image("home/shot.png");
  const char *previousHome = std::getenv("HOME");
  const std::string savedHome = previousHome ? previousHome : "";
  // HOME is restored before any assertion, because a failing ASSERT returns early and would leave
  // the changed value for later tests.
  setenv("HOME", (folder.path() / "sources" / "home").c_str(), 1);
  JSONValue added =
      call("add_evidence",
           R"({"case_id":")" + id +
               R"(","slot":"before","file":"~/./sub/../shot.png","matching_evidence_id":42})");
  if (previousHome)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");
  ASSERT_EQ(added["evidence"]->arrayValue()->size(), 1u);
  // A non-string matching_evidence_id is ignored, not refused, unlike the string "42" in
  // ArgumentErrorsComeFirstAndInOrder.
  EXPECT_TRUE((*added["evidence"]->arrayValue())[0]["matching_evidence_id"]->isNull());
}

TEST_F(EvidenceMCPToolsTest, PairingLinkShowsOnlyWhileTheItemExists) {
  const std::string id = newCase();
  JSONValue before = call("add_evidence", R"({"case_id":")" + id + R"(","slot":"before","file":")" +
                                              image("b.png", 1) + "\"}");
  // The item id comes from the first call's evidence list, so the second call can link the after
  // item to it.
  const std::string beforeID(*(*before["evidence"]->arrayValue())[0]["id"]->stringValue());
  JSONValue after = call("add_evidence", R"({"case_id":")" + id + R"(","slot":"after","file":")" +
                                             image("a.png", 2) + R"(","matching_evidence_id":")" +
                                             beforeID + "\"}");
  EXPECT_EQ(*(*after["evidence"]->arrayValue())[1]["matching_evidence_id"]->stringValue(),
            beforeID);

  // The human removes the before item; the link now names nothing.
  const EvidenceCaseStore store(selected);
  EvidenceCase stored = store.evidenceCase(*Uuid::parse(id));
  // The removal goes through the store with the current revision, in the way a change made outside
  // the tools would.
  store.removeEvidence(*Uuid::parse(beforeID), stored.id, stored.revision);
  JSONValue got = call("get_case", R"({"case_id":")" + id + "\"}");
  // After the removal the after item is first in the list, and its link to the missing item is
  // reported as null.
  EXPECT_TRUE((*got["evidence"]->arrayValue())[0]["matching_evidence_id"]->isNull());
}

TEST_F(EvidenceMCPToolsTest, InitializeRecordsTheClient) {
  // This request has no jsonrpc member. The stored client is the trimmed title rather than the
  // name, so the title is preferred when both are given.
  server.response(
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"code","title":"  Code Host "}}})");
  const EvidenceCaseListing listing = EvidenceCaseStore(selected).listing();
  ASSERT_TRUE(listing.agentConnection);
  EXPECT_EQ(listing.agentConnection->client, "Code Host");
}

// Several codes share one sentence: the two folder codes, and the two not-found codes.
TEST(EvidenceMCPToolsErrorTest, EveryStoreErrorHasItsSentence) {
  using Code = EvidenceCaseStoreError::Code;
  const std::string folderText =
      "Cannot access the shared case folder. Check the path in the MCP registration and "
      "the host's file access.";
  const std::string notFoundText =
      "The case or item was not found. Call find_cases to check the configured folder.";
  struct Case {
    Code code;
    std::string text;
  };
  const Case cases[] = {
      {Code::folderUnavailable, folderText},
      {Code::coordinationFailed, folderText},
      {Code::invalidManifest,
       "A case manifest is invalid. Call find_cases for unavailable_case_ids, then restore "
       "those manifests from a backup before creating cases or publishing."},
      {Code::invalidTitle, "Give the case a title."},
      {Code::invalidMedia, "Choose a nonempty supported image, MP4 or MOV file."},
      {Code::caseNotFound, notFoundText},
      {Code::evidenceNotFound, notFoundText},
      {Code::invalidPair,
       "The matching item must be in the opposite slot, have the same media kind, and have an "
       "available pair."},
      {Code::mediaChanged, "A stored file changed outside Kestrova. Review and replace it in the "
                           "app before publishing."},
      {Code::staleRevision,
       "The case changed during the operation. Call get_case again and review the new status."},
      {Code::readOnly,
       "This case is archived, published, or awaiting publication recovery. Check its status in "
       "Kestrova."},
      {Code::comparisonRequired, "The case needs at least one complete Before/After media pair."},
      {Code::requiresApproval,
       "The case is not approved. Ask the user to open the Kestrova app (Cases), review this "
       "case and click Approve Comparison. Then call get_case and publish once it reports "
       "approved."},
      {Code::wrongRepository, "The pull request belongs to a different repository than this case."},
      {Code::publicationBusy,
       "Another case or process is publishing to this pull request. Finish any pending "
       "publication before retrying."},
      {Code::differentPublicationTarget,
       "Finish or verify the existing publication on the same pull request before "
       "trying another target."},
      {Code::folderNotEmpty,
       "That case folder holds files, so Kestrova leaves it for the user to inspect."},
      {Code::noteRequired, "A request for changes needs a note."},
      {Code::changeRequestNotFound,
       "The request for changes was not found. Call get_case to see the open requests."},
      {Code::changeRequestsOpen,
       "The user requested changes. Call get_case, address each open request, then add the new "
       "evidence with add_evidence."},
  };
  for (const Case &c : cases) {
    // The code's own description is traced, so a failing row shows which code it was.
    SCOPED_TRACE(EvidenceCaseStoreError(c.code).what());
    EXPECT_EQ(EvidenceMCPTools::message(EvidenceCaseStoreError(c.code)), c.text);
  }
}

// Walks the store's own list of codes: a code added there without a
// sentence here fails to compile, and one worded carelessly fails here.
TEST(EvidenceMCPToolsErrorTest, EveryStoreErrorIsAFinishedSentenceForTheAgent) {
  for (EvidenceCaseStoreError::Code code : EvidenceCaseStoreError::allCodes) {
    SCOPED_TRACE(EvidenceCaseStoreError::name(code));
    const std::string text = EvidenceMCPTools::message(EvidenceCaseStoreError(code));
    ASSERT_FALSE(text.empty());
    // The cast to unsigned char keeps std::isupper defined for bytes above 127.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front())));
    EXPECT_EQ(text.back(), '.');
    EXPECT_EQ(text.find(EvidenceCaseStoreError::name(code)), std::string::npos)
        << "the agent reads a sentence, not the code's name";
  }
}

// Neither a missing path nor a plain file can serve as the cases folder. Both tools must throw
// MediaToolError with the folder sentence rather than create anything.
TEST(EvidenceMCPToolsErrorTest, MissingOrUnusableFolders) {
  ScopedTemporaryFolder folder;
  writeFile(folder.path() / "plain-file", "x");
  const std::string folderText =
      "Cannot access the shared case folder. Check the path in the MCP registration and "
      "the host's file access.";
  for (const std::filesystem::path &selected :
       {folder.path() / "missing", folder.path() / "plain-file"}) {
    MCPToolbox toolbox(std::make_shared<FakeGitHubCommandRunner>(), folder.path() / "work",
                       selected);
    for (const char *tool : {"find_cases", "create_case"}) {
      try {
        // The same arguments serve both tools. ADD_FAILURE is reached only if the call returns,
        // and an exception of another type would escape and fail the test.
        toolbox.result(tool, *JSONValue::decode(R"({"title":"T"})"));
        ADD_FAILURE() << tool << " succeeded";
      } catch (const MediaToolError &error) {
        EXPECT_EQ(error.message(), folderText) << tool;
      }
    }
  }
}

TEST(EvidenceMCPToolsErrorTest, PermissionFailuresGetTheirOwnSentence) {
  // A folder the server may read but not write: as root, run the server as
  // nobody; otherwise take write permission away.
  ScopedTemporaryFolder folder;
  // The temporary folder stays readable and searchable by others, so a process running under
  // another user id can reach the selected folder inside it.
  std::filesystem::permissions(
      folder.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
  const std::filesystem::path selected = folder.path() / "selected";
  std::filesystem::create_directory(selected);
  // The selected folder loses every write bit, including the owner's, so a non-root run is refused
  // as well.
  std::filesystem::permissions(
      selected, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                    std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                    std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  // The trailing newline ends the line, since the server reads its requests one line at a time.
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_case","arguments":{"title":"T"}}})"
      "\n";
  std::vector<std::string> command = {KESTROVA_SERVER_EXECUTABLE, "--cases-directory",
                                      selected.string()};
  std::filesystem::path program = KESTROVA_SERVER_EXECUTABLE;
  // Running as root, setpriv becomes the program, and the server path with its arguments follows
  // setpriv's own options. Otherwise the server is the program, and the erase leaves just its
  // arguments.
  if (geteuid() == 0) {
    program = "/usr/bin/setpriv";
    command.insert(command.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    command.erase(command.begin());
  }
  ProcessResult result =
      runProcess(program, command, request, {"TMPDIR=" + folder.path().string()});
  // The server must exit normally and report the failure as a tool result on standard output.
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_NE(result.standardOutput.find(
                "This MCP host could not access the selected case folder or source file. "
                "Check its file permissions, or choose a local folder that both "
                "processes can access."),
            std::string::npos)
      << result.standardOutput;
}

// The reviewer's requests reach the agent through get_case and find_cases,
// and only while there are any: a case that never had one answers as
// before, key for key.
TEST_F(EvidenceMCPToolsTest, RequestsForChangesShowOnlyWhileThereAreAny) {
  const std::string id = newCase("Cart badge");
  addEvidence(id, "before", image("before.png", 1));
  addEvidence(id, "after", image("after.png", 2));
  const std::string plainCase = call("get_case", R"({"case_id":")" + id + "\"}").serialized(false);
  const std::string plainList = call("find_cases", "{}").serialized(false);
  EXPECT_EQ(plainCase.find("change_requests"), std::string::npos);
  EXPECT_EQ(plainList.find("change_requests"), std::string::npos);

  const EvidenceCaseStore store(selected);
  const Uuid caseID = *Uuid::parse(id);
  EvidenceCase stored = store.evidenceCase(caseID);
  // The second item is the after of the first row, and the first request points at it with a
  // region.
  const EvidenceItem after = stored.evidence[1];
  stored = store.requestChanges("The badge overlaps the icon", caseID, stored.revision, after.id,
                                EvidenceRegion{.x = 1, .y = 2, .width = 3, .height = 1});
  stored = store.requestChanges("Use the new colours", caseID, stored.revision);
  stored = store.requestChanges("Already done", caseID, stored.revision);
  // Resolving the third request leaves two open ones, so the list below must drop it.
  stored = store.resolveChangeRequest(stored.changeRequests[2].id, caseID, stored.revision);

  const JSONValue got = call("get_case", R"({"case_id":")" + id + "\"}");
  const JSONValue *requests = got["change_requests"];
  ASSERT_TRUE(requests && requests->arrayValue());
  // The resolved request is not the agent's business any more.
  ASSERT_EQ(requests->arrayValue()->size(), 2u);
  // The first request is tied to the after item of row 1 and its region. The serialized keys come
  // out in alphabetical order.
  EXPECT_EQ((*requests->arrayValue())[0].serialized(false),
            R"({"id":")" + stored.changeRequests[0].id.lowercased() +
                R"(","note":"The badge overlaps the icon","row":1,"side":"after","state":"open",)"
                R"("where":{"height":1,"width":3,"x":1,"y":2}})");
  // A general request has null row, side and where instead of leaving them out.
  EXPECT_EQ((*requests->arrayValue())[1].serialized(false),
            R"({"id":")" + stored.changeRequests[1].id.lowercased() +
                R"(","note":"Use the new colours","row":null,"side":null,"state":"open",)"
                R"("where":null})");
  EXPECT_EQ(*got["next_step"]->stringValue(),
            "The user requested changes. Call get_case and read change_requests, make each change "
            "whose state is open, capture the same screen again and call add_evidence with slot "
            "after; then ask the user to look at the case again in the Kestrova app (Cases).");

  // find_cases counts the open requests, and flags no other case.
  newCase("Untouched");
  const JSONValue found = call("find_cases", "{}");
  int flagged = 0;
  for (const JSONValue &listed : *found["cases"]->arrayValue()) {
    if (*listed["case_id"]->stringValue() == id) {
      EXPECT_EQ(listed["open_change_requests"]->numberValue(), 2.0);
      ++flagged;
    } else {
      // A case that never had a request has no open_change_requests key at all.
      EXPECT_EQ(listed["open_change_requests"], nullptr);
    }
  }
  EXPECT_EQ(flagged, 1);

  // A new after from the agent (a row of its own, since row 1 is complete)
  // answers the request on row 1's after and the general one: they stay
  // listed for the reviewer's look, and no case has open requests any more.
  const JSONValue answered =
      JSONValue::decode(addEvidence(id, "after", image("again.png", 3))).value();
  const JSONValue::Array &states = *answered["change_requests"]->arrayValue();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(*states[0]["state"]->stringValue(), "answered");
  EXPECT_EQ(*states[1]["state"]->stringValue(), "answered");
  // With nothing open, the count key disappears from every listed case.
  EXPECT_EQ(call("find_cases", "{}").serialized(false).find("open_change_requests"),
            std::string::npos);

  // Once every request is resolved, the answers are as before requests.
  stored = store.evidenceCase(caseID);
  // The requests are copied because stored is replaced on each resolve, which would leave a loop
  // over stored.changeRequests iterating a destroyed vector.
  const std::vector<EvidenceChangeRequest> requested = stored.changeRequests;
  for (const EvidenceChangeRequest &request : requested)
    stored = store.resolveChangeRequest(request.id, caseID, stored.revision);
  const JSONValue settled = call("get_case", R"({"case_id":")" + id + "\"}");
  // With every request resolved, get_case drops the change_requests key and returns to the
  // approval hint it gave before any request.
  EXPECT_EQ(settled["change_requests"], nullptr);
  EXPECT_EQ(*settled["next_step"]->stringValue(),
            "Ask the user to review the case \"Cart badge\" in the Kestrova app (Cases) and click "
            "Approve Comparison, then call get_case.");
}
