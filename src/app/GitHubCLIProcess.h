#pragma once

#include "kit/github/GitHubCommandRunning.h"

#include <chrono>
#include <map>
#include <string>

namespace kestrova {

/// Runs gh for `kestrova doctor`, which only asks gh about itself and its
/// accounts: as gh's own signed-in account (never with a chosen account's
/// token), with prompts, update notices and colour off, pointed at the
/// GitHub host, and with a time limit so that a gh that hangs cannot hang
/// the doctor. The server's runner, which publishes, lives in the server
/// module; the app may not use it.
class GitHubCLIProcess : public GitHubCommandRunning {
public:
  /// `environment` is the one kestrova was started with.
  GitHubCLIProcess(std::map<std::string, std::string> environment, std::chrono::seconds limit)
      : environment_(std::move(environment)), limit_(limit) {}

  /// Fails with cliUnavailable when gh cannot be found or started, or when
  /// an account is asked for; with commandTimedOut past the limit.
  GitHubCommandOutput output(const std::vector<std::string> &arguments,
                             const std::optional<std::string> &account,
                             const std::optional<std::filesystem::path> &directory) const override;

private:
  std::map<std::string, std::string> environment_;
  std::chrono::seconds limit_;
};

} // namespace kestrova
