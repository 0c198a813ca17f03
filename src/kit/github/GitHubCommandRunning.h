#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

/// What one gh command left behind once it exited.
struct GitHubCommandOutput {
  int status = 0;
  std::string standardOutput; ///< Empty when the output was not valid UTF-8.
  std::string standardError;  ///< Empty when the output was not valid UTF-8.

  bool succeeded() const { return status == 0; }
  friend bool operator==(const GitHubCommandOutput &, const GitHubCommandOutput &) = default;
};

/// The seam through which every gh command runs. The process runner lives in
/// the server module; tests use a fake or the stand-in gh.
class GitHubCommandRunning {
public:
  virtual ~GitHubCommandRunning() = default;

  /// Runs gh with `arguments` (never through a shell), signed in as `account`
  /// when given, in `directory` when given, and waits for it to exit. A
  /// non-zero exit status is returned, not thrown; fails only with
  /// GitHubCLIError cliUnavailable, accountNotFound or commandTimedOut (gh
  /// did not finish in time and was ended; what it had done by then, on
  /// GitHub too, stays done), or with std::filesystem::filesystem_error when
  /// a full disk keeps it from making the files it needs to run gh (gh was
  /// not started then).
  virtual GitHubCommandOutput
  output(const std::vector<std::string> &arguments, const std::optional<std::string> &account,
         const std::optional<std::filesystem::path> &directory) const = 0;

  /// As `output`, for a command that changes GitHub under a lock: gh keeps
  /// the open `lockDescriptor` (an flock), so the lock is held for as long
  /// as gh or anything it started runs, even should this process end first.
  /// A runner that starts no process has nothing to hand it to.
  virtual GitHubCommandOutput outputSharingLock(
      const std::vector<std::string> &arguments, const std::optional<std::string> &account,
      const std::optional<std::filesystem::path> &directory, int lockDescriptor) const {
    (void)lockDescriptor;
    return output(arguments, account, directory);
  }
};

} // namespace kestrova
