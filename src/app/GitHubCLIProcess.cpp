#include "app/GitHubCLIProcess.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCLIExecutable.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/ProcessSpawn.h"
#include "kit/support/Unicode.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void unavailable() { throw GitHubCLIError(GitHubCLIError::Code::cliUnavailable); }

/// A pipe whose ends are closed on every way out; both ends close on exec,
/// the child gets its end through dup2.
struct Pipe {
  FileDescriptor read, write;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      unavailable();
    read = FileDescriptor(ends[0]);
    write = FileDescriptor(ends[1]);
  }
};

/// Reads both pipes until gh closes them or the deadline passes; false when
/// the deadline passed first.
bool drain(int out, int err, std::string &outText, std::string &errText,
           Clock::time_point deadline) {
  pollfd entries[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string *texts[2] = {&outText, &errText};
  while (entries[0].fd >= 0 || entries[1].fd >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    const int ready = ::poll(entries, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0 && errno != EINTR)
      return false;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0)
        continue;
      char buffer[16384];
      const ssize_t count = ::read(entries[i].fd, buffer, sizeof buffer);
      if (count > 0)
        texts[i]->append(buffer, static_cast<size_t>(count));
      else if (count == 0 || errno != EINTR)
        entries[i].fd = -1; // ignored by poll from now on
    }
  }
  return true;
}

} // namespace

GitHubCommandOutput
GitHubCLIProcess::output(const std::vector<std::string> &arguments,
                         const std::optional<std::string> &account,
                         const std::optional<std::filesystem::path> &directory) const {
  std::optional<std::filesystem::path> gh = gitHubCLIExecutable(environment_);
  if (!gh || account)
    unavailable();

  std::map<std::string, std::string> environment = gitHubCLIEnvironment(environment_);

  Pipe standardOutput, standardError;
  // A group of its own, so that a gh past its limit is ended with whatever it
  // started.
  const std::optional<pid_t> started =
      spawnProcess(*gh, arguments, environment, standardOutput.write.get(),
                   standardError.write.get(), directory);
  if (!started)
    unavailable();
  const pid_t pid = *started;
  standardOutput.write.reset();
  standardError.write.reset();

  GitHubCommandOutput result;
  const bool finished = drain(standardOutput.read.get(), standardError.read.get(),
                              result.standardOutput, result.standardError, Clock::now() + limit_);
  if (!finished)
    ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      unavailable();
  if (!finished)
    throw GitHubCLIError(GitHubCLIError::Code::commandTimedOut);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (std::string *text : {&result.standardOutput, &result.standardError})
    if (!isValidUTF8(*text))
      text->clear();
  return result;
}

} // namespace kestrova
