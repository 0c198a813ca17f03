// Whole server processes publishing a case: a server killed at each step of
// publish_case, then a new one retrying, and two servers publishing one case.

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/JSONValue.h"
#include "kit/support/ProcessRun.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/TemporaryDirectory.h"
#include "kit/support/Uuid.h"
#include "support/ChildProcess.h"
#include "support/FakeGitHubState.h"
#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string pullRequestURL = "https://github.com/acme/shop/pull/7";
const std::string missingBlock =
    "The existing PR block is missing or conflicts. Inspect the PR description. If there is no "
    "media block from this case and the case is active, ask the user to confirm a fresh attempt "
    "with resume_only false.";

/// What one answer said: the structured result, or the sentence of a failure.
struct Answer {
  bool failed = true;
  JSONValue result;
  std::string sentence;
};

Answer answer(const std::optional<std::string> &line) {
  Answer parsed;
  const std::optional<JSONValue> decoded = JSONValue::decode(line.value_or(""));
  EXPECT_TRUE(decoded) << line.value_or("(no answer)");
  if (!decoded)
    return parsed;
  const JSONValue envelope = member(*decoded, "result");
  parsed.failed = member(envelope, "isError") != JSONValue(false);
  parsed.result = member(envelope, "structuredContent");
  const JSONValue content = member(envelope, "content");
  if (content.arrayValue() && !content.arrayValue()->empty())
    parsed.sentence =
        std::string(member(content.arrayValue()->front(), "text").stringValue().value_or(""));
  return parsed;
}

/// An approved case with a before/after image pair and a video pair on
/// acme/shop, which bob may edit; servers that share the cases folder and one
/// temporary folder (so their working folder and its locks).
class PublishCaseProcessTest : public ::testing::Test {
protected:
  FakeGitHubState gh;
  ScopedTemporaryFolder folder{"kestrova-publish-processes"};
  fs::path selected = folder.path() / "cases";
  EvidenceCaseStore store{selected};
  EvidenceCase approved;

  PublishCaseProcessTest() {
    gh.addAccount(FakeGitHubAccount("bob"));
    gh.setPermission("bob", "acme/shop", true);
    gh.setPullRequest("acme/shop", 7, "Intro");
    fs::create_directories(selected);
    EvidenceCase evidenceCase = store.createCase({.title = "Checkout", .repository = "acme/shop"});
    int seed = 1;
    for (const std::string name : {"before.png", "after.png", "old.mp4", "new.mp4"}) {
      const fs::path source = folder.path() / "in" / name;
      fs::create_directories(source.parent_path());
      if (name.ends_with(".mp4"))
        writeFile(source, std::string("\0\0\0\x10"
                                      "ftypisom\0\0\0\0",
                                      16) +
                              std::string("\0\0\0\x09moovm", 9) + std::string("\0\0\0\x0cmdat", 8) +
                              name);
      else
        writeTestImage(source, TestImage::noise(64, 48, 3, seed++));
      evidenceCase = store.addEvidence(evidenceCase.id,
                                       name.starts_with("before") || name.starts_with("old")
                                           ? EvidenceSlot::before
                                           : EvidenceSlot::after,
                                       source, std::nullopt, EvidenceOrigin::agent, std::nullopt);
    }
    approved = store.approve(evidenceCase.id, evidenceCase.revision);
  }

  std::unique_ptr<ChildProcess> server() const {
    return std::make_unique<ChildProcess>(
        KESTROVA_SERVER_EXECUTABLE,
        std::vector<std::string>{"--cases-directory", selected.string()}, environment());
  }

  /// A server in a pid namespace of its own, with its own view of /proc, as
  /// in a container that shares the cases folder and the temporary folder:
  /// process ids mean different processes on either side. Killing it ends
  /// the namespace with everything in it.
  std::unique_ptr<ChildProcess> serverInOtherPidNamespace() const {
    return std::make_unique<ChildProcess>(
        unshareProgram,
        std::vector<std::string>{"--pid", "--fork", "--mount-proc", "--kill-child",
                                 KESTROVA_SERVER_EXECUTABLE, "--cases-directory",
                                 selected.string()},
        environment());
  }

  /// The servers' temporary folder, so their working folder's parent.
  fs::path temporary = folder.path();

  std::vector<std::string> environment() const {
    std::vector<std::string> environment = {"TMPDIR=" + temporary.string()};
    for (const auto &[name, value] : gh.environment())
      environment.push_back(name + "=" + value);
    return environment;
  }

  static constexpr const char *unshareProgram = "/usr/bin/unshare";

  /// Why processes cannot be started in a pid namespace of their own here,
  /// or nothing when they can.
  static std::optional<std::string> pidNamespacesUnavailable() {
    if (!fs::exists(unshareProgram))
      return std::string("unshare(1) is not installed");
    const ProcessResult probe =
        runProcess(unshareProgram, {"--pid", "--fork", "--mount-proc", "--kill-child", "true"});
    if (probe.status != 0)
      return "unshare --pid --fork --mount-proc failed (it needs root or user namespaces): " +
             probe.standardError;
    return std::nullopt;
  }

  /// Waits until no process holds the case's publication lock: the holder
  /// has ended.
  void waitUntilThePublicationLockIsFree() const {
    const fs::path lock = store.caseFolder(approved.id) / ".kestrova-publication-holder";
    for (int i = 0; i < 6000; ++i) {
      const int descriptor = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      const bool free = descriptor >= 0 && ::flock(descriptor, LOCK_SH | LOCK_NB) == 0;
      if (descriptor >= 0)
        ::close(descriptor);
      if (free)
        return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the holder still holds its lock";
  }

  std::string publish(const std::string &extra = "") const {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"publish_case","arguments":{"case_id":")" +
           approved.id.lowercased() + R"(","pull_request":"acme/shop#7")" + extra + "}}}";
  }

  std::string body() const { return gh.pullRequestBody("acme/shop", 7); }

  /// The case is published once: one verified block in the description
  /// after the text that was there, and a readable manifest that records it.
  void expectPublishedOnce(const Answer &last) const {
    EXPECT_FALSE(last.failed) << last.sentence;
    EXPECT_EQ(member(last.result, "verified"), JSONValue(true));
    const std::string description = body();
    EXPECT_EQ(occurrences(description, GitHubAttachmentUpload::markerPrefix), 2u) << description;
    EXPECT_EQ(occurrences(description, ":published -->"), 1u) << description;
    EXPECT_TRUE(description.starts_with("Intro\n\n")) << description;
    const EvidenceCase stored = store.evidenceCase(approved.id);
    EXPECT_EQ(stored.status, EvidenceCaseStatus::published);
    EXPECT_TRUE(stored.isArchived);
    EXPECT_EQ(stored.pullRequest, pullRequestURL);
    EXPECT_FALSE(stored.pendingPullRequest);
    EXPECT_FALSE(stored.publicationAttempt);
  }

  /// Retries as the agent would: the same call, and once the answer says
  /// that no block of this case is there, the fresh attempt it asks for.
  Answer retry(bool mayNeedFreshAttempt) const {
    std::unique_ptr<ChildProcess> next = server();
    next->send(publish() + "\n");
    Answer result = answer(next->readLine());
    if (result.failed && result.sentence == missingBlock) {
      EXPECT_TRUE(mayNeedFreshAttempt) << "the block this case had written was not found";
      next->send(publish(R"(,"resume_only":false)") + "\n");
      result = answer(next->readLine());
    }
    return result;
  }
};

/// Where the stand-in holds gh while the server is killed.
struct Step {
  std::string name, command;
  int skip;
  std::string when;
  /// The killed server had begun to edit the pull request, but its gh died
  /// with it before storing anything: the retry resumes, finds no block of
  /// this case, and starts afresh once told to. Before the first edit began,
  /// a plain retry publishes.
  bool freshAttemptAsked;
};

void PrintTo(const Step &step, std::ostream *stream) { *stream << step.name; }

const Step steps[] = {
    {"AfterReservingCheckingTheCLI", "pr edit --help", 0, "before", false},
    {"ChoosingTheAccount", "auth status", 0, "before", false},
    {"FirstReading", "pr view", 0, "before", false},
    {"WhileAttaching", "pr edit 7", 0, "before", true},
    {"AfterAttaching", "pr edit 7", 0, "after", false},
    {"ReadBack", "pr view", 1, "before", false},
    {"FinishingEdit", "pr edit 7", 1, "before", false},
    {"AfterThePublishedEditBeforeRecording", "pr view", 3, "before", false},
};

class KilledPublishCaseTest : public PublishCaseProcessTest,
                              public ::testing::WithParamInterface<Step> {};

TEST_P(KilledPublishCaseTest, ARetryInANewServerPublishesTheCaseOnce) {
  const Step &step = GetParam();
  const FakeGitHubHold hold = gh.hold(step.command, step.skip, step.when);
  {
    std::unique_ptr<ChildProcess> first = server();
    first->send(publish() + "\n");
    hold.waitUntilReached();
    first->kill();
  }
  // The case is reserved by a server that is gone.
  const EvidenceCase reserved = store.evidenceCase(approved.id);
  EXPECT_EQ(reserved.pendingPullRequest, pullRequestURL);
  EXPECT_TRUE(reserved.publicationAttempt);
  // The gh the server had started ended with it; released, it would have
  // gone on.
  hold.release();
  hold.waitUntilEnded();

  expectPublishedOnce(retry(step.freshAttemptAsked));
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledPublishCaseTest, ::testing::ValuesIn(steps),
                         [](const ::testing::TestParamInfo<Step> &param) {
                           return param.param.name;
                         });

/// A server ended while its gh attaches the files: killed, or stopped with
/// SIGTERM as hosts do when they shut down.
class EndedDuringTheAttachEditTest : public PublishCaseProcessTest,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(EndedDuringTheAttachEditTest, ItsGhNeverUndoesTheRetry) {
  const FakeGitHubHold hold = gh.hold("pr edit 7");
  {
    std::unique_ptr<ChildProcess> first = server();
    first->send(publish() + "\n");
    hold.waitUntilReached();
    EXPECT_EQ(first->end(GetParam()), 128 + GetParam());
  }
  // Retried at once: the gh that was attaching may have written, so the
  // retry resumes, finds nothing, and starts afresh once told to.
  expectPublishedOnce(retry(/*mayNeedFreshAttempt=*/true));

  // Only now would the old gh have finished its upload and submitted the
  // description it was given, which holds this case's pending block.
  hold.release();
  hold.waitUntilEnded();
  const Answer reused = retry(/*mayNeedFreshAttempt=*/false);
  expectPublishedOnce(reused);
  EXPECT_EQ(member(reused.result, "reused_existing_publication"), JSONValue(true));

  // The pull request takes further publications.
  const fs::path picture = folder.path() / "in" / "extra.png";
  writeFile(picture, "bytes");
  std::unique_ptr<ChildProcess> next = server();
  next->send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"add_media_to_pull_request","arguments":{"pull_request":"acme/shop#7","compress":false,"rows":[{"label":"Extra","files":[)" +
      JSONValue(picture.string()).serialized(false) + "]}]}}}\n");
  const Answer added = answer(next->readLine());
  EXPECT_FALSE(added.failed) << added.sentence;
  EXPECT_EQ(member(added.result, "verified"), JSONValue(true));
  EXPECT_EQ(occurrences(body(), ":published -->"), 2u) << body();
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedDuringTheAttachEditTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &param) {
                           return std::string(param.param == SIGKILL ? "Killed" : "Terminated");
                         });

/// Whether `name` is `prefix` and an upper-case UUID, nothing between.
bool isScratchName(const std::string &name, std::string_view prefix) {
  const std::string rest = name.substr(std::min(name.size(), prefix.size()));
  return name.starts_with(prefix) && Uuid::parse(rest).value_or(Uuid{}).uppercased() == rest;
}

TEST_F(PublishCaseProcessTest, TheNextServerRemovesWhatAKilledOneLeftBehind) {
  const fs::path working = *privateWorkingDirectory(folder.path() / "kestrova-mcp");
  auto leftovers = [&](const fs::path &parent) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(parent)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("case-") || name.starts_with("upload-") ||
          name.starts_with("kestrova-gh-"))
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // Folders that are not a dead server's stay: one a live server holds
  // (this test), and one of an earlier version whose owner runs (also this
  // test).
  const ScratchFolder live(working, "case-", ScratchFolder::Holding::lock);
  const std::string earlier =
      "case-" + ProcessRun::current().name() + "-" + Uuid::random().uppercased();
  fs::create_directories(working / earlier);

  const FakeGitHubHold hold = gh.hold("pr edit 7");
  {
    std::unique_ptr<ChildProcess> first = server();
    first->send(publish() + "\n");
    hold.waitUntilReached();
    first->kill();
  }
  // Killed while gh attached: its staging folder with the copies of the
  // media, and gh's capture folder, are left, named as always.
  const std::vector<std::string> left = leftovers(working);
  EXPECT_EQ(left.size(), 3u);
  int named = 0;
  for (const std::string &name : left)
    named += isScratchName(name, "case-") || isScratchName(name, "upload-");
  EXPECT_EQ(named, 2);
  ASSERT_EQ(leftovers(folder.path()).size(), 1u);
  EXPECT_TRUE(isScratchName(leftovers(folder.path())[0], "kestrova-gh-"));
  hold.waitUntilEnded();

  expectPublishedOnce(retry(/*mayNeedFreshAttempt=*/true));
  std::vector<std::string> kept = {live.path().filename().string(), earlier};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(leftovers(working), kept);
  EXPECT_TRUE(leftovers(folder.path()).empty());
}

TEST_F(PublishCaseProcessTest, AServerKilledWhileStagingLeavesTheCaseFreeToPublish) {
  // Killed at moments before the first gh command: while the files are
  // staged and prepared, or just after the reservation. Nothing can have
  // reached GitHub, so a plain retry publishes.
  for (const auto delay : {0ms, 5ms, 20ms, 60ms}) {
    SCOPED_TRACE(delay.count());
    {
      std::unique_ptr<ChildProcess> first = server();
      first->send(publish() + "\n");
      std::this_thread::sleep_for(delay);
      first->kill();
    }
    const EvidenceCase stored = store.evidenceCase(approved.id);
    EXPECT_EQ(stored.status, EvidenceCaseStatus::approved);
    if (!gh.log().empty())
      break; // a later moment than this test is about
  }
  expectPublishedOnce(retry(/*mayNeedFreshAttempt=*/false));
}

/// Two servers in different pid namespaces, the holder inside one (true) or
/// outside: neither takes the other's ids for its own, nor a live holder
/// for a dead one.
class OtherPidNamespaceTest : public PublishCaseProcessTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(OtherPidNamespaceTest, AServerThereIsRefusedWhileTheHolderLivesAndTakesOverOnceItIsGone) {
  if (const std::optional<std::string> reason = pidNamespacesUnavailable())
    GTEST_SKIP() << "Skipped: " << *reason;
  const bool holderInside = GetParam();
  const FakeGitHubHold hold = gh.hold("pr edit 7");
  std::unique_ptr<ChildProcess> first = holderInside ? serverInOtherPidNamespace() : server();
  first->send(publish() + "\n");
  hold.waitUntilReached();
  const EvidenceCase reserved = store.evidenceCase(approved.id);
  ASSERT_TRUE(reserved.publicationAttempt);

  std::unique_ptr<ChildProcess> second = holderInside ? server() : serverInOtherPidNamespace();
  second->send(publish() + "\n");
  const Answer refused = answer(second->readLine());
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.sentence, "Another case or process is publishing to this pull request. "
                              "Finish any pending publication before retrying.");
  // Nothing of the holder's was touched: its reservation, and the gh it
  // waits for still runs with its staging folder.
  EXPECT_EQ(store.evidenceCase(approved.id), reserved);

  first->kill();
  if (holderInside) {
    // The held gh ended with the namespace, before it was let go.
    waitUntilThePublicationLockIsFree();
  } else {
    hold.release();
    hold.waitUntilEnded();
  }
  // The holder is gone, and its gh with it before it stored anything: the
  // retry takes the reservation over, finds no block, and the fresh attempt
  // it asks for publishes.
  second->send(publish() + "\n");
  EXPECT_EQ(answer(second->readLine()).sentence, missingBlock);
  second->send(publish(R"(,"resume_only":false)") + "\n");
  expectPublishedOnce(answer(second->readLine()));
}

INSTANTIATE_TEST_SUITE_P(Holders, OtherPidNamespaceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                           return std::string(param.param ? "HolderInside" : "HolderOutside");
                         });

/// Servers whose temporary folder is a small file system of its own (a tmpfs
/// mounted in a mount namespace private to this test), which the test fills.
class FullTemporaryFolderTest : public PublishCaseProcessTest {
protected:
  fs::path small = folder.path() / "small";

  /// Why the small file system cannot be made here, or nothing once it is
  /// mounted at `small` and the servers use it.
  std::optional<std::string> mountSmallFileSystem() {
    fs::create_directories(small);
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWNS) failed (it needs root): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kestrova-small", small.c_str(), "tmpfs", 0, "size=4m,nr_inodes=512,mode=0700") !=
            0)
      return std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    temporary = small;
    return std::nullopt;
  }

  /// Takes every inode left (true), or every byte left, in the small file
  /// system.
  void fill(bool inodes) const {
    const fs::path filler = small / "filler";
    fs::create_directories(filler);
    if (inodes) {
      for (int i = 0;; ++i) {
        const int file =
            ::open((filler / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (file < 0) {
          ASSERT_EQ(errno, ENOSPC);
          return;
        }
        ::close(file);
      }
    }
    const int file =
        ::open((filler / "bytes").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const std::string chunk(65536, 'x');
    for (std::size_t size : {chunk.size(), std::size_t{1}})
      while (::write(file, chunk.data(), size) > 0) {
      }
    EXPECT_EQ(errno, ENOSPC);
    ::close(file);
  }

  void empty() const { fs::remove_all(small / "filler"); }

  /// The case stands as it was before the call: approved, nothing pending.
  void expectNothingPending() const {
    const EvidenceCase stored = store.evidenceCase(approved.id);
    EXPECT_EQ(stored.status, EvidenceCaseStatus::approved);
    EXPECT_FALSE(stored.pendingPullRequest);
    EXPECT_FALSE(stored.publicationAttempt);
  }
};

TEST_F(FullTemporaryFolderTest, RunningOutOfInodesBeforeTheFirstEditLeavesNothingPending) {
  if (const std::optional<std::string> reason = mountSmallFileSystem())
    GTEST_SKIP() << "Skipped: " << *reason;
  // The first reading of the description is under way when the inodes run
  // out; its gh gives back only the few of its capture folder, too few to
  // begin an edit.
  const FakeGitHubHold hold = gh.hold("pr view");
  std::unique_ptr<ChildProcess> first = server();
  first->send(publish() + "\n");
  hold.waitUntilReached();
  fill(/*inodes=*/true);
  hold.release();
  const Answer failed = answer(first->readLine());
  EXPECT_TRUE(failed.failed);
  EXPECT_TRUE(failed.sentence.starts_with("Could not write to " + small.string() + "/"))
      << failed.sentence;
  expectNothingPending();
  for (const std::vector<std::string> &command : gh.commandLines())
    EXPECT_FALSE(command.size() > 2 && command[0] == "pr" && command[1] == "edit" &&
                 command[2] == "7")
        << "an edit was started";

  // With room again, a plain retry publishes.
  empty();
  first->send(publish() + "\n");
  expectPublishedOnce(answer(first->readLine()));
}

TEST_F(FullTemporaryFolderTest, AFullTemporaryFolderIsToldAsSuch) {
  if (const std::optional<std::string> reason = mountSmallFileSystem())
    GTEST_SKIP() << "Skipped: " << *reason;
  // The working folder is there, as after any earlier call.
  ASSERT_TRUE(privateWorkingDirectory(small / "kestrova-mcp"));
  for (const bool inodes : {true, false}) {
    SCOPED_TRACE(inodes ? "no inodes left" : "no bytes left");
    fill(inodes);
    std::unique_ptr<ChildProcess> first = server();
    first->send(publish() + "\n");
    const Answer failed = answer(first->readLine());
    EXPECT_TRUE(failed.failed);
    // Not the files' fault, nor gh's: the disk's, with the path.
    EXPECT_TRUE(failed.sentence.starts_with("Could not write to " + small.string() + "/"))
        << failed.sentence;
    expectNothingPending();
    EXPECT_TRUE(gh.log().empty());
    empty();
  }
}

TEST_F(PublishCaseProcessTest, ASecondServerIsRefusedUntilTheFirstIsGone) {
  const FakeGitHubHold hold = gh.hold("pr edit 7");
  std::unique_ptr<ChildProcess> first = server();
  first->send(publish() + "\n");
  hold.waitUntilReached();

  std::unique_ptr<ChildProcess> second = server();
  second->send(publish() + "\n");
  const Answer refused = answer(second->readLine());
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.sentence, "Another case or process is publishing to this pull request. "
                              "Finish any pending publication before retrying.");

  first->kill();
  hold.release();
  hold.waitUntilEnded();
  // The holder is gone, and its gh with it before it stored anything: the
  // retry takes the reservation over, finds no block, and the fresh attempt
  // it asks for publishes.
  second->send(publish() + "\n");
  EXPECT_EQ(answer(second->readLine()).sentence, missingBlock);
  second->send(publish(R"(,"resume_only":false)") + "\n");
  const Answer finished = answer(second->readLine());
  expectPublishedOnce(finished);
  EXPECT_EQ(gh.assets().size(), 4u);
}

} // namespace
} // namespace kestrova::test
