#pragma once

#include "kit/github/GitHubCLIError.h"
#include "kit/support/JSONValue.h"
#include "server/ProcessGitHubCommandRunner.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrova {
class GitHubCLIError;

/// Shows a GitHubCLIError in test failures as its case and payload.
void PrintTo(const GitHubCLIError &error, std::ostream *stream);
} // namespace kestrova

namespace kestrova::test {

/// A signed-in account of the stand-in gh, active and usable unless said
/// otherwise: `FakeGitHubAccount("bob").inactive().failing("error", "...")`.
struct FakeGitHubAccount {
  std::string login;
  bool active = true;
  std::string state = "success"; ///< anything else makes the account unusable
  std::string error;             ///< what gh says about an unusable account
  std::string token;             ///< empty: "token-" + login

  explicit FakeGitHubAccount(std::string name) : login(std::move(name)) {}
  FakeGitHubAccount &inactive() {
    active = false;
    return *this;
  }
  FakeGitHubAccount &failing(std::string newState, std::string message) {
    state = std::move(newState);
    error = std::move(message);
    return *this;
  }
};

/// A gh command the stand-in holds until it is released, so that a test can
/// act (kill a server, start another call) while gh is at that step.
struct FakeGitHubHold {
  std::filesystem::path reached;
  std::filesystem::path releaseFile;

  /// Waits until gh has got to the step (fails the test after 30 s).
  void waitUntilReached() const { waitForFile(reached); }
  /// Lets gh go on.
  void release() const { writeFile(releaseFile, ""); }
  /// The held gh's process id (once reached).
  int process() const { return std::stoi(readFile(reached)); }
  /// Waits until the held gh's process has gone, whether it finished or was
  /// killed (fails the test after 60 s).
  void waitUntilEnded() const { EXPECT_TRUE(processEnds(process())) << "gh still runs"; }
};

/// The world the stand-in gh (tests/fixtures/gh/gh) answers from: accounts,
/// push permissions and pull requests in a state folder of its own, plus the
/// log of every gh invocation. Each change is written at once, and every
/// reading sees what gh changed since.
class FakeGitHubState {
public:
  FakeGitHubState();

  /// The state folder (KESTROVA_FAKE_GH_STATE).
  const std::filesystem::path &folder() const { return folder_.path(); }
  /// The folder holding the stand-in gh executable.
  static std::filesystem::path executableFolder();

  /// Signs an account in to `host` (default: the GitHub host setting).
  void addAccount(const FakeGitHubAccount &account, std::string host = {});
  /// `value`: true or false (push access), "notFound" (HTTP 404) or
  /// "networkError". Unlisted repositories answer HTTP 404.
  void setPermission(const std::string &login, const std::string &repository, JSONValue value);
  void setPullRequest(const std::string &repository, std::int64_t number, const std::string &body);
  /// The description of the pull request as the stand-in holds it now.
  std::string pullRequestBody(const std::string &repository, std::int64_t number) const;
  /// Turns a misbehaviour on (names and settings are listed in the stand-in);
  /// a "times" member limits how often it fires.
  void setFault(const std::string &name, JSONValue settings = JSONValue::object());
  void clearFault(const std::string &name);
  /// Holds the first gh command whose arguments begin with `command`, after
  /// `skip` such commands have run, before or ("after") once its effects
  /// are stored; once only.
  FakeGitHubHold hold(const std::string &command, int skip = 0, const std::string &when = "before");

  /// Every invocation so far, oldest first (see the stand-in for members).
  std::vector<JSONValue> log() const;
  /// The arguments of every invocation so far.
  std::vector<std::vector<std::string>> commandLines() const;
  /// Every uploaded attachment: address, name, bytes, account.
  std::vector<JSONValue> assets() const;
  /// The whole state document.
  JSONValue state() const;

  /// An environment for a runner: PATH with the stand-in first (then
  /// /usr/bin and /bin, where python3 lives), the state folder, and `extra`
  /// on top.
  std::map<std::string, std::string>
  environment(const std::map<std::string, std::string> &extra = {}) const;
  /// A process runner on environment(extra), with `limitOverride` as its
  /// time limits' test seam.
  std::shared_ptr<ProcessGitHubCommandRunner>
  runner(const std::map<std::string, std::string> &extra = {},
         ProcessGitHubCommandRunner::LimitOverride limitOverride = {}) const;

private:
  void update(const std::function<void(JSONValue &)> &change);

  ScopedTemporaryFolder folder_{"kestrova-fake-gh"};
};

/// A time limit for the one gh command a test holds until it runs out: the
/// first whose arguments begin with the words of `command` after `skip` such
/// commands. Every other command keeps its normal limit, so none of them
/// has to finish quickly on a loaded machine.
ProcessGitHubCommandRunner::LimitOverride limitForOne(const std::string &command, int skip,
                                                      std::chrono::seconds limit);

/// The GitHubCLIError that `action` throws, or nothing when it returns.
template <typename Action> std::optional<GitHubCLIError> gitHubFailure(Action &&action) {
  try {
    action();
  } catch (const GitHubCLIError &error) {
    return error;
  }
  return std::nullopt;
}

/// Member `key` of an object value, or null.
JSONValue member(const JSONValue &value, std::string_view key);

} // namespace kestrova::test
