#pragma once

#include "server/ToolProgress.h"

#include <filesystem>
#include <optional>

namespace kestrova {

class GitHubCommandRunning;

/// What every tool's run function is handed besides its arguments: the
/// server's settings and the request's progress channel. Lives for one call.
struct ToolContext {
  /// Runs gh for the tools that reach GitHub.
  const GitHubCommandRunning &runner;
  /// Where scratch files go, once usableWorkingDirectory has made or checked
  /// it.
  const std::filesystem::path &workingDirectory;
  /// The cases folder shared with the review app and `kestrova`; absent
  /// until the user chooses one.
  const std::optional<std::filesystem::path> &casesFolder;
  /// Empty unless the request asked for progress.
  const ToolProgress &progress;
};

} // namespace kestrova
