#include "server/ProcessGitHubCommandRunner.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCLIExecutable.h"
#include "kit/github/GitHubHost.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/RetryAfterSignal.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/Subprocess.h"
#include "kit/support/TemporaryDirectory.h"
#include "kit/support/Unicode.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace kestrova {

namespace {

[[noreturn]] void unavailable() { throw GitHubCLIError(GitHubCLIError::Code::cliUnavailable); }

/// A new empty file in the capture folder of one command, readable and
/// writable by us alone; the caller owns the descriptor. The folder holds
/// tokens and pull request text, so it is a fresh private scratch folder.
/// A full disk is no fault of gh: it is thrown as the file system's failure,
/// with its path, and gh is not started.
int createCaptureFile(const ScratchFolder &folder, const char *name) {
  const std::filesystem::path path = folder.path() / name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && isStorageFailure(std::error_code(errno, std::generic_category())))
    throwSystemError("capture file", path);
  if (fd < 0)
    unavailable();
  return fd;
}

/// A capture folder in the user's temporary folder.
ScratchFolder captureFolder() {
  try {
    return ScratchFolder(userTemporaryDirectory(), ProcessGitHubCommandRunner::captureFolderPrefix,
                         ScratchFolder::Holding::lock);
  } catch (const std::filesystem::filesystem_error &error) {
    if (isStorageFailure(error.code()))
      throw;
    unavailable();
  } catch (const std::exception &) {
    unavailable();
  }
}

/// Everything written to `fd`, or the empty text when it cannot be read or
/// is not UTF-8.
std::string capturedText(int fd) {
  std::string text;
  char buffer[65536];
  for (off_t offset = 0;;) {
    ssize_t count = retryAfterSignal(-1, ::pread, fd, buffer, sizeof buffer, offset);
    if (count < 0)
      return {};
    if (count == 0)
      break;
    text.append(buffer, static_cast<size_t>(count));
    offset += count;
  }
  return isValidUTF8(text) ? text : std::string();
}

/// How long a child that was asked to stop may take before it is killed.
constexpr std::chrono::seconds terminationGrace{2};

/// Runs one executable with exactly these arguments and this environment,
/// nothing inherited beyond it (save `inherited`, when not -1), and waits
/// for it to exit, at most `limit`. A command that outlives its limit is
/// ended with its whole process group (whatever it started too), politely
/// first, and fails with commandTimedOut; its output is dropped with the
/// capture folder.
GitHubCommandOutput runProcess(const std::filesystem::path &executable,
                               const std::vector<std::string> &arguments,
                               const std::map<std::string, std::string> &environment,
                               const std::optional<std::filesystem::path> &directory,
                               std::chrono::seconds limit, int inherited = -1) {
  const ScratchFolder folder = captureFolder();
  FileDescriptor standardOutput(createCaptureFile(folder, "stdout"));
  FileDescriptor standardError(createCaptureFile(folder, "stderr"));

  std::optional<Subprocess> child = Subprocess::start({.executable = executable,
                                                       .arguments = arguments,
                                                       .environment = environment,
                                                       .standardOutput = standardOutput.get(),
                                                       .standardError = standardError.get(),
                                                       .directory = directory,
                                                       .inherited = inherited});
  if (!child)
    unavailable();
  const bool exited = child->awaitExit(Subprocess::Clock::now() + limit);
  if (!exited)
    child->endGroup(terminationGrace);
  const std::optional<int> status = child->wait();
  if (!status)
    unavailable();
  if (!exited)
    throw GitHubCLIError(GitHubCLIError::Code::commandTimedOut);
  GitHubCommandOutput output;
  output.status = *status;
  output.standardOutput = capturedText(standardOutput.get());
  output.standardError = capturedText(standardError.get());
  return output;
}

/// Whether gh uploads files with this command, which may take minutes.
bool attachesFiles(const std::vector<std::string> &arguments) {
  return arguments.size() >= 2 && arguments[0] == "pr" && arguments[1] == "edit" &&
         std::find(arguments.begin(), arguments.end(), "--attach") != arguments.end();
}

} // namespace

std::chrono::seconds
ProcessGitHubCommandRunner::timeLimit(const std::vector<std::string> &arguments) const {
  if (auto setting = environment_.find(std::string(timeLimitVariable));
      setting != environment_.end()) {
    const std::string &text = setting->second;
    long long seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error == std::errc() && end == text.data() + text.size() && seconds > 0)
      return std::chrono::seconds(std::min<long long>(seconds, 24LL * 60 * 60 * 365));
  }
  return attachesFiles(arguments) ? attachmentTimeLimit : defaultTimeLimit;
}

ProcessGitHubCommandRunner::ProcessGitHubCommandRunner(
    std::map<std::string, std::string> environment, LimitOverride limitOverride)
    : environment_(std::move(environment)), limitOverride_(std::move(limitOverride)) {}

void ProcessGitHubCommandRunner::endCommandsOnTermination() {
  Subprocess::endChildrenOnTermination();
}

std::optional<std::filesystem::path>
ProcessGitHubCommandRunner::executable(const std::map<std::string, std::string> &environment) {
  return gitHubCLIExecutable(environment);
}

GitHubCommandOutput
ProcessGitHubCommandRunner::output(const std::vector<std::string> &arguments,
                                   const std::optional<std::string> &account,
                                   const std::optional<std::filesystem::path> &directory) const {
  return run(arguments, account, directory, -1);
}

GitHubCommandOutput ProcessGitHubCommandRunner::outputSharingLock(
    const std::vector<std::string> &arguments, const std::optional<std::string> &account,
    const std::optional<std::filesystem::path> &directory, int lockDescriptor) const {
  return run(arguments, account, directory, lockDescriptor);
}

GitHubCommandOutput ProcessGitHubCommandRunner::run(
    const std::vector<std::string> &arguments, const std::optional<std::string> &account,
    const std::optional<std::filesystem::path> &directory, int lockDescriptor) const {
  std::optional<std::filesystem::path> gh = executable(environment_);
  if (!gh)
    unavailable();

  std::map<std::string, std::string> environment = gitHubCLIEnvironment(environment_);

  if (account) {
    // The token exists only here and in the child's environment; it is
    // never logged, kept or returned.
    GitHubCommandOutput token =
        runProcess(*gh, {"auth", "token", "--hostname", gitHubHost(), "--user", *account},
                   environment, std::nullopt, timeLimit({"auth", "token"}));
    std::string_view value = trimmingWhitespaceAndNewlines(token.standardOutput);
    if (!token.succeeded() || value.empty())
      throw GitHubCLIError::accountNotFound(*account);
    environment["GH_TOKEN"] = std::string(value);
  }
  std::optional<std::chrono::seconds> limit;
  if (limitOverride_)
    limit = limitOverride_(arguments);
  return runProcess(*gh, arguments, environment, directory, limit.value_or(timeLimit(arguments)),
                    lockDescriptor);
}

} // namespace kestrova
