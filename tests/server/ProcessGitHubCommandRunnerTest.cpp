/*
 * Tests ProcessGitHubCommandRunner, which finds gh, runs it as a child process, and returns its
 * exit status and output. Some tests put a small shell script named gh on a temporary PATH, so the
 * child itself reports what it sees: its working folder, open descriptors, signal state and
 * capture files. Others use FakeGitHubState, whose runner records each call's command line and
 * environment in a log. ScopedVariable changes this process's own environment, mainly TMPDIR, so
 * that captureFolders can count leftover capture folders. The final tests fork a process that
 * plays the server, to check that gh and its helpers end with it.
 */
#include "server/ProcessGitHubCommandRunner.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/Uuid.h"
#include "support/FakeGitHubState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrova;
using test::FakeGitHubAccount;
using test::gitHubFailure;
using test::member;
using Code = GitHubCLIError::Code;

namespace {

/// Sets a variable of this process for the length of a test.
class ScopedVariable {
public:
  // The previous value is saved before it is overwritten. The destructor then restores it, or
  // unsets the variable if it was absent before.
  ScopedVariable(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name))
      old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  // Only the pointer is kept, so the name must outlive this object; every caller passes a string
  // literal.
  const char *name_;
  std::optional<std::string> old_;
};

/// A shell script named gh in `folder`.
std::filesystem::path writeGh(const std::filesystem::path &folder, const std::string &body,
                              mode_t mode = 0755) {
  // The default mode 0755 makes the script executable; tests pass 0644 to create a gh that the
  // PATH search must skip.
  std::filesystem::path gh = folder / "gh";
  test::writeFile(gh, "#!/bin/sh\n" + body);
  ::chmod(gh.c_str(), mode);
  return gh;
}

std::string text(const JSONValue &value) {
  // A non-string value yields "(not text)", so a mismatch shows up in the failure message instead
  // of throwing.
  return std::string(value.stringValue().value_or("(not text)"));
}

std::vector<std::string> captureFolders(const std::filesystem::path &temporary) {
  // Collects the names of capture folders left in the given folder. Tests expect none after each
  // run has finished, whether it succeeded or failed.
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(temporary))
    if (entry.path().filename().string().starts_with("kestrova-gh-"))
      names.push_back(entry.path().filename().string());
  return names;
}

} // namespace

// In order, PATH holds empty entries, a non-executable gh, a missing folder, a folder that is
// itself named gh, and then two executable scripts. The search must pass over everything before
// first, and running with no arguments must execute first's script.
TEST(ProcessGitHubCommandRunnerTest, FindsTheFirstExecutableGhOnPath) {
  test::ScopedTemporaryFolder root;
  const auto plainFile = root.path() / "plain", folderNamedGh = root.path() / "folder",
             first = root.path() / "first", second = root.path() / "second";
  writeGh(plainFile, "echo plain\n", 0644);
  std::filesystem::create_directories(folderNamedGh / "gh");
  writeGh(first, "echo first\n");
  writeGh(second, "echo second\n");
  // The leading, doubled and trailing colons produce the empty entries.
  const std::map<std::string, std::string> environment = {
      {"PATH", ":" + plainFile.string() + "::" + (root.path() / "missing").string() + ":" +
                   folderNamedGh.string() + ":" + first.string() + ":" + second.string() + ":"}};

  EXPECT_EQ(ProcessGitHubCommandRunner::executable(environment), first / "gh");
  const GitHubCommandOutput output =
      ProcessGitHubCommandRunner(environment).output({}, std::nullopt, std::nullopt);
  EXPECT_EQ(output, (GitHubCommandOutput{0, "first\n", ""}));
}

// The relative PATH entry must be resolved against this process's current folder before the child
// moves into work; resolved from work it would point nowhere. The script prints pwd, so its output
// is the canonical work folder.
TEST(ProcessGitHubCommandRunnerTest, RelativePathEntriesAreResolvedBeforeChangingFolder) {
  test::ScopedTemporaryFolder root;
  writeGh(root.path() / "bin", "pwd\n");
  std::filesystem::create_directories(root.path() / "work");
  const std::string relative =
      std::filesystem::relative(root.path() / "bin", std::filesystem::current_path()).string();
  const ProcessGitHubCommandRunner runner({{"PATH", relative + ":/usr/bin:/bin"}});
  const std::filesystem::path work = std::filesystem::canonical(root.path() / "work");
  EXPECT_EQ(runner.output({}, std::nullopt, work).standardOutput, work.string() + "\n");
}

TEST(ProcessGitHubCommandRunnerTest, FallsBackToTheFixedFolders) {
  std::optional<std::filesystem::path> installed;
  // Finds which of the fixed folders, checked in this order, holds an executable gh on this
  // machine; the runner is expected to pick the same one.
  for (const char *folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
    std::filesystem::path gh = std::filesystem::path(folder) / "gh";
    if (!installed && std::filesystem::is_regular_file(gh) && ::access(gh.c_str(), X_OK) == 0)
      installed = gh;
  }
  test::ScopedTemporaryFolder root;
  writeGh(root.path(), "echo not executable\n", 0644);
  EXPECT_EQ(ProcessGitHubCommandRunner::executable({}), installed);
  // A PATH whose only gh is not executable, and a HOME setting, both lead to the same fallback
  // result as an empty environment.
  EXPECT_EQ(ProcessGitHubCommandRunner::executable({{"PATH", root.path().string()}}), installed);
  EXPECT_EQ(ProcessGitHubCommandRunner::executable({{"HOME", "/"}}), installed);
  // With gh installed the unavailable case cannot occur, so the rest of the test is skipped.
  if (installed)
    GTEST_SKIP() << "gh is installed at " << *installed;
  EXPECT_EQ(gitHubFailure([&] {
              ProcessGitHubCommandRunner({{"PATH", root.path().string()}})
                  .output({"auth", "status"}, std::nullopt, std::nullopt);
            }),
            GitHubCLIError(Code::cliUnavailable));
}

// The runner's map, not this process's environment, forms the child's environment. GH_DEBUG is
// dropped. GH_HOST, GH_PROMPT_DISABLED and NO_COLOR are forced to fixed values, and two
// update-notifier switches are added. GH_REPO and unrelated variables pass through. GH_TOKEN
// reaches the child but is recorded only as tokenSet. Standard input is null, and the working
// folder arrives canonicalized.
TEST(ProcessGitHubCommandRunnerTest, ChildSeesOnlyThePreparedEnvironment) {
  test::FakeGitHubState gh;
  // Set only in this process, never in the runner's map; its absence from the child's names shows
  // that nothing is inherited.
  ScopedVariable processOnly("KESTROVA_PROCESS_ONLY", "1");
  const auto runner = gh.runner({{"GH_TOKEN", "inherited-token"},
                                 {"GH_DEBUG", "api"},
                                 {"GH_HOST", "evil.example"},
                                 {"GH_PROMPT_DISABLED", "0"},
                                 {"NO_COLOR", "0"},
                                 {"GH_REPO", "octo/kept"},
                                 {"KESTROVA_MARKER", "kept"}});
  test::ScopedTemporaryFolder work;
  const GitHubCommandOutput output =
      runner->output({"pr", "edit", "--help"}, std::nullopt, work.path());
  ASSERT_EQ(output.status, 0) << output.standardError;

  const std::vector<JSONValue> log = gh.log();
  ASSERT_EQ(log.size(), 1u);
  // GH_TOKEN and KESTROVA_MARKER are absent from this member even though they appear among the
  // names below; GH_DEBUG appears in neither place.
  const JSONValue expected = JSONValue::object({{"GH_HOST", "github.com"},
                                                {"GH_PROMPT_DISABLED", "1"},
                                                {"GH_NO_UPDATE_NOTIFIER", "1"},
                                                {"GH_NO_EXTENSION_UPDATE_NOTIFIER", "1"},
                                                {"GH_REPO", "octo/kept"},
                                                {"NO_COLOR", "1"}});
  EXPECT_EQ(member(log[0], "environment").serialized(false), expected.serialized(false));
  EXPECT_EQ(member(log[0], "tokenSet"), JSONValue(true));
  EXPECT_EQ(member(log[0], "standardInputIsNull"), JSONValue(true));
  EXPECT_EQ(text(member(log[0], "directory")), std::filesystem::canonical(work.path()).string());

  std::set<std::string> names;
  const JSONValue seen = member(log[0], "environmentNames");
  ASSERT_TRUE(seen.arrayValue());
  for (const JSONValue &name : *seen.arrayValue())
    names.insert(text(name));
  // Python adds LC_CTYPE itself when it finds no locale.
  names.erase("LC_CTYPE");
  EXPECT_EQ(names, (std::set<std::string>{"GH_HOST", "GH_NO_EXTENSION_UPDATE_NOTIFIER",
                                          "GH_NO_UPDATE_NOTIFIER", "GH_PROMPT_DISABLED", "GH_REPO",
                                          "GH_TOKEN", "KESTROVA_FAKE_GH_STATE", "KESTROVA_MARKER",
                                          "NO_COLOR", "PATH"}));
}

// Naming an account costs two gh runs. The first is "auth token" for that login on github.com. The
// second runs the requested command signed in with the returned token. Both runs get the same
// sanitized environment.
TEST(ProcessGitHubCommandRunnerTest, AnAccountSignsTheCommandInWithItsToken) {
  test::FakeGitHubState gh;
  gh.addAccount(FakeGitHubAccount("octocat"));
  gh.setPermission("octocat", "octo/demo", true);
  const auto runner = gh.runner({{"GH_TOKEN", "inherited-token"}, {"GH_DEBUG", "1"}});
  const GitHubCommandOutput output = runner->output(
      {"api", "repos/octo/demo", "--jq", ".permissions.push"}, "octocat", std::nullopt);
  EXPECT_EQ(output, (GitHubCommandOutput{0, "true\n", ""}));

  const std::vector<JSONValue> log = gh.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(gh.commandLines()[0], (std::vector<std::string>{"auth", "token", "--hostname",
                                                            "github.com", "--user", "octocat"}));
  // The stand-in prints the token with a line break; only the token is used.
  EXPECT_EQ(member(log[1], "tokenAccount"), JSONValue("octocat"));
  for (const JSONValue &entry : log) {
    EXPECT_EQ(member(member(entry, "environment"), "GH_DEBUG"), JSONValue());
    EXPECT_EQ(member(member(entry, "environment"), "GH_HOST"), JSONValue("github.com"));
    EXPECT_EQ(member(member(entry, "environment"), "NO_COLOR"), JSONValue("1"));
  }
}

TEST(ProcessGitHubCommandRunnerTest, AnUnknownAccountRunsNothingElse) {
  test::FakeGitHubState gh;
  gh.addAccount(FakeGitHubAccount("octocat"));
  FakeGitHubAccount blank("blank");
  // A token made only of whitespace must count as no token.
  blank.token = " \n\t";
  gh.addAccount(blank);
  const auto runner = gh.runner();
  // An unknown login and a login with a blank token both fail with accountNotFound before the pr
  // command runs. That leaves one logged token query per login, two in total.
  for (const char *login : {"ghost", "blank"}) {
    EXPECT_EQ(gitHubFailure([&] {
                runner->output({"pr", "view", "1", "--repo", "octo/demo", "--json", "body"}, login,
                               std::nullopt);
              }),
              GitHubCLIError::accountNotFound(login));
  }
  for (const std::vector<std::string> &line : gh.commandLines())
    EXPECT_EQ(line[1], "token");
  EXPECT_EQ(gh.log().size(), 2u);
}

TEST(ProcessGitHubCommandRunnerTest, ArgumentsReachGhUnchanged) {
  test::FakeGitHubState gh;
  // Spaces, shell metacharacters, quotes, a glob, a line break, an empty string and a non-ASCII
  // character must all reach gh as separate, unchanged arguments, showing that no shell splits,
  // expands or quotes them. The command itself fails with status 1.
  const std::vector<std::string> arguments = {"pr",  "view", "1 2", "$HOME",       "", "a;b",
                                              "'q'", "\"",   "*",   "line\nbreak", "é"};
  const GitHubCommandOutput output = gh.runner()->output(arguments, std::nullopt, std::nullopt);
  EXPECT_EQ(output.status, 1);
  EXPECT_EQ(gh.commandLines(), std::vector<std::vector<std::string>>{arguments});
}

// A non-zero exit is returned as ordinary output carrying the status and standard error; it is not
// thrown as a GitHubCLIError.
TEST(ProcessGitHubCommandRunnerTest, AFailingCommandIsAnAnswer) {
  test::FakeGitHubState gh;
  gh.addAccount(FakeGitHubAccount("octocat"));
  const GitHubCommandOutput output = gh.runner()->output(
      {"pr", "view", "99", "--repo", "octo/demo", "--json", "body"}, std::nullopt, std::nullopt);
  EXPECT_EQ(output.status, 1);
  EXPECT_FALSE(output.succeeded());
  EXPECT_EQ(output.standardOutput, "");
  EXPECT_EQ(output.standardError, "GraphQL: Could not resolve to a PullRequest with the number of "
                                  "99. (repository.pullRequest)\n");
}

// Each stream is checked separately. In the first run both streams hold invalid UTF-8, so both
// come back empty while exit status 3 is kept. In the second run only standard error is invalid,
// so standard output survives.
TEST(ProcessGitHubCommandRunnerTest, OutputThatIsNotUTF8IsEmpty) {
  test::ScopedTemporaryFolder bin;
  writeGh(bin.path(), "printf 'caf\\351\\n'\nprintf 'd\\303\\251j\\340 vu' >&2\nexit 3\n");
  const ProcessGitHubCommandRunner runner({{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(runner.output({}, std::nullopt, std::nullopt), (GitHubCommandOutput{3, "", ""}));
  writeGh(bin.path(), "printf 'd\\303\\251j\\303\\240 vu'\nprintf '\\377' >&2\n");
  EXPECT_EQ(runner.output({}, std::nullopt, std::nullopt),
            (GitHubCommandOutput{0, "d\u00e9j\u00e0 vu", ""}));
}

// The script resolves its own standard output descriptor to a file path and prints the permissions
// of that file's folder and of the file. The capture must be a file named stdout inside a
// kestrova-gh-<upper-case UUID> folder in TMPDIR, with mode 700 for the folder and 600 for the
// file. The folder must be gone after both exit statuses.
TEST(ProcessGitHubCommandRunnerTest, CapturesInAPrivateFolderThatIsRemovedAfterwards) {
  test::ScopedTemporaryFolder temporary;
  ScopedVariable tmpdir("TMPDIR", temporary.path().string());
  test::ScopedTemporaryFolder bin;
  // The child reports where its output goes and how that folder is protected.
  writeGh(bin.path(), "out=$(readlink /proc/$$/fd/1)\n"
                      "echo \"$out\"\n"
                      "stat -c '%a' \"$(dirname \"$out\")\" \"$out\"\n"
                      "echo problem >&2\n"
                      "exit \"$1\"\n");
  const ProcessGitHubCommandRunner runner({{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
  for (const char *status : {"0", "1"}) {
    const GitHubCommandOutput output = runner.output({status}, std::nullopt, std::nullopt);
    EXPECT_EQ(output.status, std::atoi(status));
    EXPECT_EQ(output.standardError, "problem\n");
    const std::string capture = output.standardOutput.substr(0, output.standardOutput.find('\n'));
    const std::filesystem::path folder = std::filesystem::path(capture).parent_path();
    EXPECT_EQ(folder.parent_path(), temporary.path());
    EXPECT_EQ(std::filesystem::path(capture).filename(), "stdout");
    const std::string name = folder.filename().string();
    // "kestrova-gh-" and an upper-case UUID, locked while gh runs so that a
    // later server can tell the folder of a killed one.
    EXPECT_TRUE(name.starts_with("kestrova-gh-")) << name;
    const std::string uuid = name.substr(std::string_view("kestrova-gh-").size());
    EXPECT_EQ(Uuid::parse(uuid).value_or(Uuid{}).uppercased(), uuid) << name;
    // Everything after the captured path is the output of stat: the folder's mode, then the
    // file's.
    EXPECT_EQ(output.standardOutput.substr(capture.size()), "\n700\n600\n");
  }
  EXPECT_TRUE(captureFolders(temporary.path()).empty());

  test::FakeGitHubState gh;
  gh.addAccount(FakeGitHubAccount("octocat"));
  // The fake runner must leave no capture folder after a success, after an unknown account, or
  // after a missing working folder.
  const auto fake = gh.runner();
  fake->output({"auth", "status", "--hostname", "github.com", "--json", "hosts"}, std::nullopt,
               std::nullopt);
  EXPECT_THROW(fake->output({"pr", "edit", "--help"}, "ghost", std::nullopt), GitHubCLIError);
  EXPECT_THROW(fake->output({"pr", "edit", "--help"}, std::nullopt, temporary.path() / "missing"),
               GitHubCLIError);
  // One entry is for auth status and one for ghost's token query; the run with the missing folder
  // logs nothing.
  EXPECT_EQ(gh.log().size(), 2u);
  EXPECT_TRUE(captureFolders(temporary.path()).empty());
}

TEST(ProcessGitHubCommandRunnerTest, AMissingWorkingFolderMeansGhCannotRun) {
  test::FakeGitHubState gh;
  test::ScopedTemporaryFolder root;
  // A working folder that does not exist is reported as cliUnavailable, and gh is never started.
  EXPECT_EQ(gitHubFailure([&] {
              gh.runner()->output({"pr", "edit", "--help"}, std::nullopt, root.path() / "missing");
            }),
            GitHubCLIError(Code::cliUnavailable));
  EXPECT_TRUE(gh.log().empty());
}

TEST(ProcessGitHubCommandRunnerTest, ChildStartsWithDefaultSignals) {
  test::ScopedTemporaryFolder bin;
  writeGh(bin.path(), "grep -E '^Sig(Blk|Ign)' /proc/self/status\n");
  const ProcessGitHubCommandRunner runner({{"PATH", bin.path().string() + ":/usr/bin:/bin"}});

  // As the server does: SIGPIPE ignored; and a blocked signal on this thread.
  struct sigaction ignore {
  }, previous{};
  // Both changes are undone straight after the run, so later tests in this process see the
  // original handler and mask.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
  const GitHubCommandOutput output = runner.output({}, std::nullopt, std::nullopt);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);

  // Each line is 25 characters: the 8 of "SigBlk:\t" or "SigIgn:\t", then 16 hex digits, then a
  // line break.
  ASSERT_EQ(output.standardOutput.size(), 50u) << output.standardOutput;
  // Neither the blocked SIGUSR1 nor any other signal may stay blocked in the child.
  EXPECT_EQ(output.standardOutput.substr(0, 25), "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(output.standardOutput.substr(25, 8), "SigIgn:\t");
  // Bits of signals 1 to 31. glibc's posix_spawn leaves its two internal
  // real-time signals ignored; they mean nothing to other programs.
  const unsigned long ignored = std::stoul(output.standardOutput.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffUL, 0u) << output.standardOutput;
}

// With a one-second limit, gh starts a 60-second helper, records the helper's process id in the
// notes folder given as its argument, and waits for it. The run must fail with commandTimedOut,
// and the helper must end as well. In the trapped variant, a request to stop by SIGTERM alone
// cannot end either process. No capture folder may be left behind.
TEST(ProcessGitHubCommandRunnerTest, AHungCommandIsEndedWithEverythingItStarted) {
  test::ScopedTemporaryFolder temporary;
  ScopedVariable tmpdir("TMPDIR", temporary.path().string());
  test::ScopedTemporaryFolder bin, notes;
  // gh starts a helper and waits for it; the second variant also ignores the
  // polite request to stop, and so does its helper.
  for (const std::string trap : {"", "trap '' TERM\n"}) {
    SCOPED_TRACE(trap);
    writeGh(bin.path(), trap + "sleep 60 &\necho $! > \"$1/helper\"\necho started\nwait\n");
    const ProcessGitHubCommandRunner runner(
        {{"PATH", bin.path().string() + ":/usr/bin:/bin"}, {"KESTROVA_GH_TIMEOUT_SECONDS", "1"}});
    EXPECT_EQ(
        gitHubFailure([&] { runner.output({notes.path().string()}, std::nullopt, std::nullopt); }),
        GitHubCLIError(Code::commandTimedOut));
    const pid_t helper = std::stoi(test::readFile(notes.path() / "helper"));
    EXPECT_TRUE(test::processEnds(helper));
    EXPECT_TRUE(captureFolders(temporary.path()).empty());
  }
}

// Without a valid setting, a pr edit carrying --attach gets 600 seconds and every other command
// gets 120. A positive whole number of seconds overrides both limits. Zero, negative values,
// values with a unit suffix and an empty string are ignored.
TEST(ProcessGitHubCommandRunnerTest, TimeLimitsDependOnTheCommandUnlessSet) {
  using std::chrono::seconds;
  const std::vector<std::string> upload = {
      "pr", "edit", "7", "--body-file", "body.md", "--attach", "./media/1.png"};
  const std::vector<std::string> edit = {"pr", "edit", "7", "--body-file", "body.md"};
  const std::vector<std::string> view = {"pr", "view", "7", "--json", "body"};
  struct Case {
    std::optional<std::string> setting;
    seconds upload, other;
  };
  const Case cases[] = {
      {std::nullopt, seconds(600), seconds(120)},
      {"30", seconds(30), seconds(30)},
      {"1", seconds(1), seconds(1)},
      {"0", seconds(600), seconds(120)},
      {"-5", seconds(600), seconds(120)},
      {"12s", seconds(600), seconds(120)},
      {"", seconds(600), seconds(120)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    std::map<std::string, std::string> environment = {{"PATH", "/usr/bin"}};
    if (c.setting)
      environment["KESTROVA_GH_TIMEOUT_SECONDS"] = *c.setting;
    const ProcessGitHubCommandRunner runner(environment);
    EXPECT_EQ(runner.timeLimit(upload), c.upload);
    EXPECT_EQ(runner.timeLimit(edit), c.other);
    EXPECT_EQ(runner.timeLimit(view), c.other);
  }
}

namespace {

/// Forks a stand-in for the server that runs one gh command and never gets
/// past it; with `handlesTermination` it sets the server's signal handling
/// up first. Answers its process id.
pid_t serverRunningGh(const ProcessGitHubCommandRunner &runner, const std::string &notes,
                      bool handlesTermination) {
  // The forked child runs gh until it is killed. If the run returns or throws, the child leaves
  // through _exit, so it never goes on to run the rest of the test binary or its exit handlers.
  const pid_t server = ::fork();
  if (server == 0) {
    if (handlesTermination)
      ProcessGitHubCommandRunner::endCommandsOnTermination();
    try {
      runner.output({notes}, std::nullopt, std::nullopt);
    } catch (...) {
    }
    ::_exit(0);
  }
  return server;
}

/// The process id a script wrote into `file` (written whole, then renamed).
pid_t writtenProcess(const std::filesystem::path &file) {
  // The script writes to a .tmp file and then renames it, so once the file appears it already
  // holds the whole number.
  test::waitForFile(file);
  return std::stoi(test::readFile(file));
}

} // namespace

// The signal is sent to the forked server while gh and its helper are running. With the handlers
// installed (TERM, INT, HUP), gh's whole group ends, helper included. With SIGKILL only gh ends.
// In every case the server must still die by the signal it was sent, not exit normally.
TEST(ProcessGitHubCommandRunnerTest, GhEndsWithTheServer) {
  test::ScopedTemporaryFolder temporary;
  ScopedVariable tmpdir("TMPDIR", temporary.path().string());
  test::ScopedTemporaryFolder bin;
  // gh starts a helper in its process group and waits; neither ends by
  // itself.
  writeGh(bin.path(), "sleep 600 &\necho $! > \"$1/helper.tmp\"; mv \"$1/helper.tmp\" "
                      "\"$1/helper\"\necho $$ > \"$1/gh.tmp\"; mv \"$1/gh.tmp\" \"$1/gh\"\nwait\n");
  const ProcessGitHubCommandRunner runner({{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
  struct Case {
    int signal;
    /// Whether the server ends gh's whole group itself (with SIGKILL it
    /// cannot: then the kernel kills gh alone).
    bool endsGroup;
  };
  for (const Case c :
       {Case{SIGKILL, false}, Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(c.signal);
    test::ScopedTemporaryFolder notes;
    const pid_t server = serverRunningGh(runner, notes.path().string(), c.endsGroup);
    const pid_t gh = writtenProcess(notes.path() / "gh");
    const pid_t helper = writtenProcess(notes.path() / "helper");

    ::kill(server, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    // The server still ends as the signal says.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    EXPECT_TRUE(test::processEnds(gh));
    if (c.endsGroup) {
      EXPECT_TRUE(test::processEnds(helper));
    }
    ::kill(helper, SIGKILL);
  }
}

// The lock is opened close-on-exec and held with flock. outputSharingLock must hand that
// descriptor to gh, so the script's readlink of that descriptor number resolves to the lock file.
// With plain output the descriptor is closed in the child, and the script prints "none".
TEST(ProcessGitHubCommandRunnerTest, OnlyACommandThatSharesTheLockKeepsItsDescriptor) {
  test::ScopedTemporaryFolder temporary, bin, locks;
  ScopedVariable tmpdir("TMPDIR", temporary.path().string());
  writeGh(bin.path(), "readlink \"/proc/$$/fd/$1\" || echo none\n");
  const ProcessGitHubCommandRunner runner({{"PATH", bin.path().string() + ":/usr/bin:/bin"}});
  const std::filesystem::path file = locks.path() / "pr.lock";
  // Opened as the uploader opens it: closed on exec unless handed on.
  const int lock = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // The descriptor number is passed as the script's argument, so the script knows which entry
  // under /proc/<pid>/fd to inspect.
  const std::vector<std::string> arguments = {std::to_string(lock)};

  EXPECT_EQ(runner.outputSharingLock(arguments, std::nullopt, std::nullopt, lock).standardOutput,
            file.string() + "\n");
  EXPECT_EQ(runner.output(arguments, std::nullopt, std::nullopt).standardOutput, "none\n");
  ::close(lock);
}
