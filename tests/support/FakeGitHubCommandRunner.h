#pragma once

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCommandRunning.h"

#include <functional>
#include <mutex>
#include <vector>

namespace kestrova::test {

/// One command as the code under test issued it.
struct RecordedCommand {
  std::vector<std::string> arguments;
  std::optional<std::string> account;
  std::optional<std::filesystem::path> directory;
  /// The lock descriptor the command was to share, or -1.
  int lockDescriptor = -1;
};

/// A scripted gh: answers each command with the first matching rule (by
/// argument prefix), and remembers every command it was asked to run.
class FakeGitHubCommandRunner : public GitHubCommandRunning {
public:
  using Handler = std::function<GitHubCommandOutput(const RecordedCommand &)>;

  /// Commands whose arguments begin with `prefix` get `output`.
  void answer(std::vector<std::string> prefix, GitHubCommandOutput output);
  /// Commands whose arguments begin with `prefix` are answered by `handler`.
  void answer(std::vector<std::string> prefix, Handler handler);
  /// Every command fails as if gh were not installed.
  void makeUnavailable() { unavailable_ = true; }

  GitHubCommandOutput output(const std::vector<std::string> &arguments,
                             const std::optional<std::string> &account,
                             const std::optional<std::filesystem::path> &directory) const override;
  GitHubCommandOutput outputSharingLock(const std::vector<std::string> &arguments,
                                        const std::optional<std::string> &account,
                                        const std::optional<std::filesystem::path> &directory,
                                        int lockDescriptor) const override;

  std::vector<RecordedCommand> commands() const;

private:
  GitHubCommandOutput answered(const RecordedCommand &command) const;

  struct Rule {
    std::vector<std::string> prefix;
    Handler handler;
  };
  std::vector<Rule> rules_;
  bool unavailable_ = false;
  mutable std::mutex mutex_;
  mutable std::vector<RecordedCommand> commands_;
};

} // namespace kestrova::test
