#include "server/ProcessGitHubCommandRunner.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCLIExecutable.h"
#include "kit/github/GitHubHost.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/ProcessSpawn.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/TemporaryDirectory.h"
#include "kit/support/Unicode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrova {

namespace {

[[noreturn]] void unavailable() { throw GitHubCLIError(GitHubCLIError::Code::cliUnavailable); }

/// A new empty file in the capture folder of one command, readable and
/// writable by us alone; the caller owns the descriptor. The folder holds
/// tokens and pull request text, so it is a fresh private scratch folder.
int createCaptureFile(const ScratchFolder &folder, const char *name) {
  int fd = ::open((folder.path() / name).c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    unavailable();
  return fd;
}

/// A capture folder in the user's temporary folder.
ScratchFolder captureFolder() {
  try {
    return ScratchFolder(userTemporaryDirectory(), ProcessGitHubCommandRunner::captureFolderPrefix,
                         ScratchFolder::Holding::lock);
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
    ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return {};
    if (count == 0)
      break;
    text.append(buffer, static_cast<size_t>(count));
    offset += count;
  }
  return isValidUTF8(text) ? text : std::string();
}

using Clock = std::chrono::steady_clock;

/// How long a child that was asked to stop may take before it is killed.
constexpr std::chrono::seconds terminationGrace{2};

/// Waits until the child has exited or `deadline` has passed, without
/// reaping it, so its process group cannot be taken by another process
/// meanwhile. True when it has exited.
bool awaitExit(pid_t pid, Clock::time_point deadline) {
#ifdef SYS_pidfd_open
  const FileDescriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (handle) {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd entry{handle.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 60000)));
      if (ready > 0)
        return true;
      if (ready < 0 && errno != EINTR)
        break; // fall back to asking now and then
      if (ready == 0 && Clock::now() >= deadline)
        return false;
    }
  }
#endif
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

/// The process groups of the gh commands running now, so that a signal that
/// ends the server can end them first. Slots are claimed and read without a
/// lock, since the signal handler reads them.
class RunningGroups {
public:
  /// Records a group; a full table only means a termination signal leaves
  /// that group to the kernel's death signal.
  static void add(pid_t group) {
    for (std::atomic<pid_t> &slot : slots_) {
      pid_t empty = 0;
      if (slot.compare_exchange_strong(empty, group))
        return;
    }
  }
  static void remove(pid_t group) {
    for (std::atomic<pid_t> &slot : slots_) {
      pid_t expected = group;
      if (slot.compare_exchange_strong(expected, 0))
        return;
    }
  }
  /// Kills every recorded group. Async-signal-safe.
  static void killAll() {
    for (std::atomic<pid_t> &slot : slots_)
      if (const pid_t group = slot.load(); group > 0)
        ::kill(-group, SIGKILL);
  }

private:
  static inline std::array<std::atomic<pid_t>, 64> slots_{};
};
static_assert(std::atomic<pid_t>::is_always_lock_free);

/// Ends the running gh commands, then lets the signal end the server as it
/// would have without this handler.
void endCommandsAndExit(int signal) {
  const int savedError = errno;
  RunningGroups::killAll();
  struct sigaction original {};
  original.sa_handler = SIG_DFL;
  sigemptyset(&original.sa_mask);
  ::sigaction(signal, &original, nullptr);
  // Delivered once the handler returns, when the signal is no longer
  // blocked: the default action ends the process.
  ::raise(signal);
  errno = savedError;
}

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

  const std::optional<pid_t> started =
      spawnProcess(executable, arguments, environment, standardOutput.get(), standardError.get(),
                   directory, inherited);
  if (!started)
    unavailable();
  const pid_t pid = *started;
  RunningGroups::add(pid);

  const bool exited = awaitExit(pid, Clock::now() + limit);
  if (!exited) {
    ::kill(-pid, SIGTERM);
    awaitExit(pid, Clock::now() + terminationGrace);
    // The leader is not reaped yet, so the group is still ours to kill.
    ::kill(-pid, SIGKILL);
  }
  // Forgotten before it is reaped: until then no other group can take its id.
  RunningGroups::remove(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      unavailable();
  }
  if (!exited)
    throw GitHubCLIError(GitHubCLIError::Code::commandTimedOut);
  GitHubCommandOutput output;
  if (WIFEXITED(status))
    output.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    output.status = 128 + WTERMSIG(status);
  else
    output.status = -1;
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
  struct sigaction action {};
  action.sa_handler = endCommandsAndExit;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(signal, &action, nullptr);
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
