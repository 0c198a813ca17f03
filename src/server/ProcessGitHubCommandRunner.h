#pragma once

#include "kit/github/GitHubCommandRunning.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// Runs gh as a child process: found on the base environment's PATH or in
/// the usual install folders, given a prepared copy of the base environment
/// (debug output off, prompts and update notices off, no colour, pointed at
/// the GitHub host) and, for a given account, that account's token. Output is
/// captured in private files that are read after gh exits and then removed.
///
/// Requests are served one at a time, so a gh that hangs would hold up every
/// later request: each command has a time limit, after which gh and
/// everything it started are ended and the command fails with
/// commandTimedOut.
///
/// gh never outlives the server: the kernel kills it when the thread that
/// started it (which waits for it) ends, and `endCommandsOnTermination` makes
/// SIGTERM, SIGINT and SIGHUP end every running command's process group
/// before the server goes. A description edit that an ended server had
/// started must not land after a newer server has published.
class ProcessGitHubCommandRunner : public GitHubCommandRunning {
public:
  /// A test seam: a limit of its own for one command (the one a test holds
  /// on purpose until it runs out), absent for every other command, which
  /// keeps the limit of `timeLimit`.
  using LimitOverride =
      std::function<std::optional<std::chrono::seconds>(const std::vector<std::string> &)>;

  /// `environment` is what the server was started with; it is never changed.
  explicit ProcessGitHubCommandRunner(std::map<std::string, std::string> environment,
                                      LimitOverride limitOverride = {});

  GitHubCommandOutput output(const std::vector<std::string> &arguments,
                             const std::optional<std::string> &account,
                             const std::optional<std::filesystem::path> &directory) const override;
  /// gh inherits `lockDescriptor`, so the lock stays held while gh, or
  /// anything gh started, still runs.
  GitHubCommandOutput outputSharingLock(const std::vector<std::string> &arguments,
                                        const std::optional<std::string> &account,
                                        const std::optional<std::filesystem::path> &directory,
                                        int lockDescriptor) const override;

  /// Makes SIGTERM, SIGINT and SIGHUP kill the process group of every gh
  /// command running at that moment, then end the server as they would
  /// have. For the server's main function; call it once, before serving.
  static void endCommandsOnTermination();

  /// The gh executable for `environment`: the first executable regular file
  /// named gh in the folders of its PATH, then /opt/homebrew/bin,
  /// /usr/local/bin and /usr/bin.
  static std::optional<std::filesystem::path>
  executable(const std::map<std::string, std::string> &environment);

  /// Each command's capture folder in the temporary folder is named so,
  /// followed by an upper-case UUID, and held locked while the command runs.
  static constexpr std::string_view captureFolderPrefix = "kestrova-gh-";

  /// The limit of most commands.
  static constexpr std::chrono::seconds defaultTimeLimit{120};
  /// The limit of a pull request edit that uploads attachments.
  static constexpr std::chrono::seconds attachmentTimeLimit{600};
  /// A positive whole number of seconds in this variable of the base
  /// environment replaces both limits.
  static constexpr std::string_view timeLimitVariable = "KESTROVA_GH_TIMEOUT_SECONDS";

  /// The time limit of a command with these arguments.
  std::chrono::seconds timeLimit(const std::vector<std::string> &arguments) const;

private:
  GitHubCommandOutput run(const std::vector<std::string> &arguments,
                          const std::optional<std::string> &account,
                          const std::optional<std::filesystem::path> &directory,
                          int lockDescriptor) const;

  std::map<std::string, std::string> environment_;
  LimitOverride limitOverride_;
};

} // namespace kestrova
