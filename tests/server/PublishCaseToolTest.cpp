// publish_case through MCPServer, against the stand-in gh.

#include "server/PublishCaseTool.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/store/EvidenceCaseStore.h"
#include "server/MCPServer.h"
#include "server/ProcessGitHubCommandRunner.h"
#include "support/FakeGitHubState.h"
#include "support/TestImages.h"
#include "support/TestSupport.h"
#include "support/ToolCalls.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string pullRequestURL = "https://github.com/acme/shop/pull/7";
const std::string requiresApproval =
    "The case is not approved. Ask the user to open the Kestrova app (Cases), review this case "
    "and click Approve Comparison. Then call get_case and publish once it reports approved.";

std::string text(const JSONValue &value) {
  const std::optional<std::string_view> string = value.stringValue();
  return string ? std::string(*string) : std::string("(not text)");
}

/// acme/shop#7 ("Fixes the header."), which bob may edit; a cases folder
/// and a server on both.
class PublishCaseToolTest : public ::testing::Test {
protected:
  FakeGitHubState gh;
  ScopedTemporaryFolder folder{"kestrova-publish"};
  fs::path selected = folder.path() / "cases";
  fs::path working = folder.path() / "work";
  EvidenceCaseStore store{selected};

  PublishCaseToolTest() {
    fs::create_directories(selected);
    gh.addAccount(FakeGitHubAccount("bob"));
    gh.setPermission("bob", "acme/shop", true);
    gh.setPullRequest("acme/shop", 7, "Fixes the header.");
  }

  MCPServer server(const std::map<std::string, std::string> &environment = {},
                   ProcessGitHubCommandRunner::LimitOverride limitOverride = {}) const {
    return MCPServer(
        MCPToolbox(gh.runner(environment, std::move(limitOverride)), working, selected), "1.0.0");
  }

  fs::path source(const std::string &name, unsigned seed = 1) const {
    const fs::path path = folder.path() / "in" / name;
    fs::create_directories(path.parent_path());
    if (name.ends_with(".mp4"))
      writeFile(path, std::string("\0\0\0\x10"
                                  "ftypisom\0\0\0\0",
                                  16) +
                          std::string("\0\0\0\x09moovm", 9) +
                          std::string("\0\0\0\x0cmdatdata", 12));
    else
      writeTestImage(path, TestImage::noise(64, 48, 3, seed));
    return path;
  }

  /// A case on acme/shop with `pairs` before/after image pairs (and a video
  /// pair when asked), approved unless told otherwise.
  EvidenceCase newCase(int pairs = 1, bool approved = true, bool withVideo = false) const {
    EvidenceCase evidenceCase =
        store.createCase({.title = "Checkout", .repository = "acme/shop", .branch = "main"});
    auto add = [&](EvidenceSlot slot, const fs::path &file) {
      evidenceCase = store.addEvidence(evidenceCase.id, slot, file, std::nullopt,
                                       EvidenceOrigin::agent, std::nullopt);
    };
    for (int i = 0; i < pairs; ++i) {
      add(EvidenceSlot::before, source("before " + std::to_string(i) + ".png", 2 * i + 1));
      add(EvidenceSlot::after, source("after " + std::to_string(i) + ".png", 2 * i + 2));
    }
    if (withVideo) {
      add(EvidenceSlot::before, source("old flow.mp4"));
      add(EvidenceSlot::after, source("new flow.mp4"));
    }
    return approved ? store.approve(evidenceCase.id, evidenceCase.revision) : evidenceCase;
  }

  static std::string arguments(const EvidenceCase &evidenceCase,
                               const std::string &pullRequest = "acme/shop#7",
                               const std::string &extra = "") {
    return R"({"case_id":")" + evidenceCase.id.lowercased() + R"(","pull_request":")" +
           pullRequest + "\"" + extra + "}";
  }

  /// The tool-call envelope of the answer; lines written before it are
  /// collected when asked for, and unexpected otherwise.
  static JSONValue call(const MCPServer &server, const std::string &arguments,
                        std::vector<std::string> *notifications = nullptr,
                        const std::string &meta = "") {
    return callTool(server, "publish_case", arguments, notifications, meta);
  }
  JSONValue published(const MCPServer &server, const std::string &arguments) const {
    const JSONValue envelope = call(server, arguments);
    EXPECT_EQ(member(envelope, "isError"), JSONValue(false)) << resultSentence(envelope);
    return member(envelope, "structuredContent");
  }
  std::string failure(const MCPServer &server, const std::string &arguments) const {
    const JSONValue envelope = call(server, arguments);
    EXPECT_EQ(member(envelope, "isError"), JSONValue(true));
    return resultSentence(envelope);
  }

  std::string body() const { return gh.pullRequestBody("acme/shop", 7); }
  /// Folders publish_case staged files in that are still there.
  std::vector<std::string> stagingFolders() const {
    std::vector<std::string> names;
    if (fs::exists(working))
      for (const fs::directory_entry &entry : fs::directory_iterator(working))
        if (entry.path().filename().string().starts_with("case-"))
          names.push_back(entry.path().filename().string());
    return names;
  }
};

// One image pair plus one video pair makes four files, so four uploads, four URLs and four
// recorded assets are expected.
TEST_F(PublishCaseToolTest, AnApprovedCaseIsPublishedOnceAndRecorded) {
  // The video pair is added after the image pair, yet the asset checks below expect the video
  // uploads first.
  const EvidenceCase approved = newCase(1, true, /*withVideo=*/true);
  const JSONValue result = published(server(), arguments(approved));

  EXPECT_EQ(member(result, "verified"), JSONValue(true));
  EXPECT_EQ(member(result, "reused_existing_publication"), JSONValue(false));
  EXPECT_EQ(member(result, "account"), JSONValue("bob"));
  const JSONValue urls = member(result, "urls");
  ASSERT_TRUE(urls.arrayValue());
  EXPECT_EQ(urls.arrayValue()->size(), 4u);
  const std::string markdown = text(member(result, "markdown"));
  // Every returned URL must appear in the markdown that was written, so no upload is reported
  // without being referenced.
  for (const JSONValue &url : *urls.arrayValue())
    EXPECT_NE(markdown.find(text(url)), std::string::npos) << markdown;
  // The video row comes first, then the image row: the uploads follow.
  const std::vector<JSONValue> assets = gh.assets();
  // Assets 0 and 1 are the two videos and 2 and 3 the two images; the PNG sources are expected
  // back as .jpg assets, so images are converted before upload.
  ASSERT_EQ(assets.size(), 4u);
  EXPECT_TRUE(text(member(assets[0], "name")).ends_with(".mp4"));
  EXPECT_TRUE(text(member(assets[2], "name")).ends_with(".jpg"));

  // The old description is kept in front, followed by a blank line. The marker prefix occurs
  // twice, around one block whose opening marker ends in ":published -->" and is followed directly
  // by the markdown.
  const std::string description = body();
  EXPECT_TRUE(description.starts_with("Fixes the header.\n\n")) << description;
  EXPECT_EQ(occurrences(description, GitHubAttachmentUpload::markerPrefix), 2u);
  EXPECT_NE(description.find(":published -->\n" + markdown + "\n"), std::string::npos);

  // A successful publish leaves the case published and archived with the canonical URL, and clears
  // both pendingPullRequest and publicationAttempt.
  const EvidenceCase stored = store.evidenceCase(approved.id);
  EXPECT_EQ(stored.status, EvidenceCaseStatus::published);
  EXPECT_TRUE(stored.isArchived);
  EXPECT_EQ(stored.pullRequest, pullRequestURL);
  EXPECT_FALSE(stored.pendingPullRequest);
  EXPECT_FALSE(stored.publicationAttempt);
  const JSONValue caseObject = member(result, "case");
  EXPECT_EQ(member(caseObject, "status"), JSONValue("published"));
  EXPECT_EQ(member(caseObject, "pull_request"), JSONValue(pullRequestURL));
  // Staging folders under working are removed after success.
  EXPECT_TRUE(stagingFolders().empty());
}

// A published case answers from the store alone. The log length stays the same, so no gh command
// runs, even when the URL spells the repository as "ACME/Shop"; the repository comparison
// therefore ignores case.
TEST_F(PublishCaseToolTest, APublishedCaseAnswersAtOnceForItsOwnPullRequestOnly) {
  const EvidenceCase approved = newCase();
  const MCPServer tools = server();
  published(tools, arguments(approved));
  const size_t commands = gh.log().size();
  const std::string description = body();

  const JSONValue again =
      published(tools, arguments(approved, "https://github.com/ACME/Shop/pull/7"));
  EXPECT_EQ(member(again, "verified"), JSONValue(true));
  EXPECT_EQ(member(again, "reused_existing_publication"), JSONValue(true));
  EXPECT_EQ(member(member(again, "case"), "status"), JSONValue("published"));
  EXPECT_EQ(gh.log().size(), commands);

  // Asking about a different pull request falls through to the approval check (a published case is
  // not "approved"), again without gh commands or a description change.
  EXPECT_EQ(failure(tools, arguments(approved, "acme/shop#8")), requiresApproval);
  EXPECT_EQ(gh.log().size(), commands);
  EXPECT_EQ(body(), description);
}

// Each refusal here must happen before any gh command, any staging and any change to the case.
TEST_F(PublishCaseToolTest, RefusalsBeforeGitHubStageNothingAndReserveNothing) {
  const EvidenceCase draft = newCase(1, /*approved=*/false);
  const EvidenceCase approved = newCase();
  const EvidenceCase archived = store.setArchived(true, approved.id, approved.revision);
  const EvidenceCase idle = newCase();
  // Reserves #9, ends the reservation with needsRecovery true so the pull request stays pending,
  // then archives the case from its latest revision.
  const EvidenceCase archivedPending = [&] {
    const EvidenceCase fresh = newCase();
    const EvidenceCase reserved = store.reservePublication(
        fresh.id, fresh.revision, GitHubPullRequestTarget::parse("acme/shop#9"), false);
    store.endPublication(reserved.id, reserved.revision, /*needsRecovery=*/true);
    const EvidenceCase interrupted = store.evidenceCase(fresh.id);
    return store.setArchived(true, interrupted.id, interrupted.revision);
  }();
  const MCPServer tools = server();
  struct Case {
    std::string name, arguments, sentence;
  };
  // None of these rows changes state, so their order does not matter and one server serves them
  // all.
  const Case cases[] = {
      {"draft", arguments(draft), requiresApproval},
      {"archived without a pending publication", arguments(archived), requiresApproval},
      {"no pull request", R"({"case_id":")" + idle.id.lowercased() + "\"}",
       "pull_request is required."},
      {"not a pull request", arguments(idle, "acme/shop"),
       "pull_request must be https://github.com/OWNER/REPO/pull/NUMBER or OWNER/REPO#NUMBER."},
      {"another repository", arguments(idle, "acme/storefront#7"),
       "The pull request belongs to a different repository than this case."},
      {"resume_only without a pending publication",
       arguments(idle, "acme/shop#7", R"(,"resume_only":true)"),
       "This case has no pending publication. After reviewing the target, omit resume_only to "
       "start publishing."},
      {"a fresh attempt on an archived case",
       arguments(archivedPending, "acme/shop#9", R"(,"resume_only":false)"),
       "An archived case can verify or finish its existing block. Restore the case if you want "
       "to start a new publication."},
      {"unknown case",
       R"({"case_id":"00000000-0000-4000-8000-000000000000","pull_request":"acme/shop#7"})",
       "The case or item was not found. Call find_cases to check the configured folder."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(tools, c.arguments), c.sentence);
  }
  // An empty log shows every refusal came before GitHub was contacted; idle comparing equal shows
  // no reservation was written for it.
  EXPECT_TRUE(gh.log().empty());
  EXPECT_TRUE(stagingFolders().empty());
  EXPECT_EQ(store.evidenceCase(idle.id), idle);
  EXPECT_EQ(body(), "Fixes the header.");
}

// 25 pairs make exactly 50 files; one more before-image makes 51, which is refused.
TEST_F(PublishCaseToolTest, MoreThanFiftyFilesAreRefusedAndFiftyArePublished) {
  const MCPServer tools = server();
  const EvidenceCase tooMany = [&] {
    // The extra file is added before approving, because approve takes the latest revision.
    EvidenceCase evidenceCase = newCase(25, /*approved=*/false);
    evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::before, source("extra.png", 99),
                                     std::nullopt, EvidenceOrigin::agent, std::nullopt);
    return store.approve(evidenceCase.id, evidenceCase.revision);
  }();
  EXPECT_EQ(failure(tools, arguments(tooMany)),
            "GitHub accepts at most 50 attachments per upload.");
  EXPECT_TRUE(gh.log().empty());
  // Equality with the approved snapshot means the refusal reserved nothing.
  EXPECT_EQ(store.evidenceCase(tooMany.id), tooMany);

  const EvidenceCase fifty = newCase(25);
  const JSONValue result = published(tools, arguments(fifty, "acme/shop#7"));
  EXPECT_EQ(member(result, "urls").arrayValue()->size(), 50u);
  EXPECT_TRUE(stagingFolders().empty());
}

// evidence[1] is the after-image of the first pair, since before is added before after.
// Overwriting it with noise from seed 77 gives it different bytes from those the store holds for
// it.
TEST_F(PublishCaseToolTest, AStoredFileChangedOutsideIsRefusedWithoutAReservation) {
  const EvidenceCase approved = newCase();
  const fs::path stored = store.mediaURL(approved.evidence[1].original, approved.id);
  writeTestImage(stored, TestImage::noise(64, 48, 3, 77));
  EXPECT_EQ(failure(server(), arguments(approved)),
            "A stored file changed outside Kestrova. Review and replace it in the app before "
            "publishing.");
  EXPECT_EQ(store.evidenceCase(approved.id), approved);
  EXPECT_TRUE(gh.log().empty());
  EXPECT_TRUE(stagingFolders().empty());
}

// The editFails fault fires once, so only the first edit fails.
TEST_F(PublishCaseToolTest, AFailureThatWroteNothingEndsTheReservation) {
  const EvidenceCase approved = newCase();
  gh.setFault("editFails", JSONValue::object({{"times", 1}}));
  const std::string sentence = failure(server(), arguments(approved));
  EXPECT_TRUE(sentence.starts_with("No media block from this operation remains in the PR "
                                   "description."))
      << sentence;
  // A failure known to have written nothing ends the reservation: the case goes back to approved
  // with nothing pending.
  const EvidenceCase ended = store.evidenceCase(approved.id);
  EXPECT_FALSE(ended.pendingPullRequest);
  EXPECT_FALSE(ended.publicationAttempt);
  EXPECT_EQ(ended.status, EvidenceCaseStatus::approved);
  EXPECT_EQ(body(), "Fixes the header.");
  EXPECT_TRUE(stagingFolders().empty());

  // Nothing is pending, so the next call starts afresh and publishes.
  EXPECT_EQ(member(published(server(), arguments(ended)), "verified"), JSONValue(true));
}

// Only the gh command held for ten minutes gets a short limit, which it runs
// out of; every other command keeps its normal limit, so a loaded machine
// changes nothing.
TEST_F(PublishCaseToolTest, AnUncertainFailureKeepsThePullRequestForTheRetry) {
  // The fault's skip of 1 lets the first pr view pass and delays the second by 600 seconds.
  // limitForOne("pr view", 1, 2s) gives only that second view a 2 s limit.
  const EvidenceCase approved = newCase(1, true, /*withVideo=*/true);
  // gh attaches and stores, then the read-back never answers.
  gh.setFault("delay", JSONValue::object(
                           {{"seconds", 600}, {"command", "pr view"}, {"skip", 1}, {"times", 1}}));
  const std::string sentence =
      failure(server({}, limitForOne("pr view", 1, 2s)), arguments(approved));
  // Because the attaching edit may have stored a block, the pull request stays pending and the
  // case stays locked (canEdit is false), while the attempt marker and staging folders are
  // cleared.
  EXPECT_TRUE(sentence.starts_with("Publication could not be verified.")) << sentence;
  const EvidenceCase interrupted = store.evidenceCase(approved.id);
  EXPECT_EQ(interrupted.pendingPullRequest, pullRequestURL);
  EXPECT_FALSE(interrupted.publicationAttempt);
  EXPECT_FALSE(interrupted.canEdit());
  EXPECT_TRUE(stagingFolders().empty());

  const MCPServer tools = server();
  // get_case is sent as a raw JSON-RPC request on a fresh server, so pending_pull_request and
  // next_step come from the store, not from the first server's memory.
  const std::string getCase =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_case","arguments":{"case_id":")" +
      approved.id.lowercased() + "\"}}}";
  const JSONValue caseObject =
      member(member(*JSONValue::decode(*tools.response(getCase)), "result"), "structuredContent");
  EXPECT_EQ(member(caseObject, "pending_pull_request"), JSONValue(pullRequestURL));
  EXPECT_EQ(member(caseObject, "next_step"),
            JSONValue("Call publish_case again with pull_request " + pullRequestURL +
                      " to verify or finish the interrupted publication."));

  // Another pull request is refused while this one is pending.
  EXPECT_EQ(failure(tools, arguments(interrupted, "acme/shop#8")),
            "Finish or verify the existing publication on the same pull request before trying "
            "another target.");
  // The retry resumes by default and finishes the block the first attempt
  // left, without uploading the files again.
  const size_t uploads = gh.assets().size();
  // The first attempt already uploaded all four files. The retry keeps that count and still ends
  // with exactly one marker pair.
  EXPECT_EQ(uploads, 4u);
  const JSONValue result = published(tools, arguments(interrupted));
  EXPECT_EQ(gh.assets().size(), uploads);
  EXPECT_EQ(occurrences(body(), GitHubAttachmentUpload::markerPrefix), 2u) << body();
  EXPECT_EQ(store.evidenceCase(approved.id).status, EvidenceCaseStatus::published);
  EXPECT_EQ(member(result, "verified"), JSONValue(true));
}

// With no skip, the first "pr edit 7" is delayed and limitForOne(..., 0, 2s) limits that first
// occurrence, so it times out.
TEST_F(PublishCaseToolTest, ATimedOutEditKeepsThePullRequestUntilTheUserStartsAfresh) {
  const EvidenceCase approved = newCase();
  // The attaching edit never answers; whether it stored anything is unknown.
  gh.setFault("delay",
              JSONValue::object({{"seconds", 600}, {"command", "pr edit 7"}, {"times", 1}}));
  EXPECT_EQ(failure(server({}, limitForOne("pr edit 7", 0, 2s)), arguments(approved)),
            "GitHub CLI timed out. Check connectivity and retry.");
  EXPECT_EQ(store.evidenceCase(approved.id).pendingPullRequest, pullRequestURL);

  // It had stored nothing: resuming finds no block and leaves the decision
  // to the user, and the case stays pending.
  const MCPServer tools = server();
  // Resuming (the default) finds no block and refuses, leaving the case pending and no assets
  // uploaded.
  EXPECT_EQ(failure(tools, arguments(approved)),
            "The existing PR block is missing or conflicts. Inspect the PR description. If there "
            "is no media block from this case and the case is active, ask the user to confirm a "
            "fresh attempt with resume_only false.");
  EXPECT_EQ(store.evidenceCase(approved.id).pendingPullRequest, pullRequestURL);
  EXPECT_TRUE(gh.assets().empty());

  // Only an explicit resume_only false starts a new attempt on the still-pending pull request.
  const JSONValue result =
      published(tools, arguments(approved, "acme/shop#7", R"(,"resume_only":false)"));
  EXPECT_EQ(member(result, "verified"), JSONValue(true));
  EXPECT_EQ(occurrences(body(), GitHubAttachmentUpload::markerPrefix), 2u) << body();
  EXPECT_EQ(store.evidenceCase(approved.id).status, EvidenceCaseStatus::published);
}

// A progress token in meta makes the server send notifications/progress lines before the answer;
// call() collects them into notifications.
TEST_F(PublishCaseToolTest, ProgressTellsStagingPreparationAndPublication) {
  const EvidenceCase approved = newCase();
  std::vector<std::string> notifications;
  const JSONValue envelope =
      call(server(), arguments(approved), &notifications, R"({"progressToken":"p-1"})");
  EXPECT_EQ(member(envelope, "isError"), JSONValue(false)) << resultSentence(envelope);
  std::vector<std::string> messages;
  double last = 0;
  for (const std::string &line : notifications) {
    const JSONValue note = *JSONValue::decode(line);
    EXPECT_EQ(member(note, "method"), JSONValue("notifications/progress"));
    const JSONValue params = member(note, "params");
    EXPECT_EQ(member(params, "progressToken"), JSONValue("p-1"));
    // The total is the fixed sum 1 + 2 + 5 = 8, and each progress value must be strictly greater
    // than the one before.
    EXPECT_EQ(member(params, "total"), JSONValue(static_cast<std::int64_t>(1 + 2 + 5)));
    const double progress = member(params, "progress").numberValue().value_or(0);
    EXPECT_GT(progress, last);
    last = progress;
    messages.push_back(text(member(params, "message")));
  }
  // The first three messages are fixed for two files: staging, then one "Prepared" step per file;
  // an "Attaching 2 files" message must follow somewhere.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Staging 2 files");
  EXPECT_EQ(messages[1], "Prepared 1 of 2");
  EXPECT_EQ(messages[2], "Prepared 2 of 2");
  EXPECT_TRUE(std::find_if(messages.begin(), messages.end(), [](const std::string &m) {
                return m.starts_with("Attaching 2 files");
              }) != messages.end());
  // Without a token nothing is written before the answer (call() fails the
  // test on any such line).
  const EvidenceCase other = newCase();
  gh.setPullRequest("acme/shop", 9, "Other");
  published(server(), arguments(other, "acme/shop#9"));
}

// Holding "pr edit 7" pauses the first call inside its edit, on a second thread, while the main
// thread makes a competing call.
TEST_F(PublishCaseToolTest, ASecondCallForTheSameCaseInOneProcessIsRefused) {
  const EvidenceCase approved = newCase();
  const FakeGitHubHold hold = gh.hold("pr edit 7");
  const MCPServer tools = server();
  JSONValue first;
  std::thread publishing([&] { first = call(tools, arguments(approved)); });
  // Waiting until the hold is reached ensures the first call already owns the publication before
  // the second call arrives.
  hold.waitUntilReached();
  EXPECT_EQ(failure(tools, arguments(approved)),
            "Another case or process is publishing to this pull request. Finish any pending "
            "publication before retrying.");
  hold.release();
  // After join, first can be read without a race. It must still succeed, so the refusal did not
  // disturb the first call's reservation.
  publishing.join();
  // The refused call did not take the first one's place.
  EXPECT_EQ(member(first, "isError"), JSONValue(false)) << resultSentence(first);
  EXPECT_EQ(store.evidenceCase(approved.id).status, EvidenceCaseStatus::published);
}

} // namespace
} // namespace kestrova::test
