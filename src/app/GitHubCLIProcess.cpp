#include "app/GitHubCLIProcess.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCLIExecutable.h"
#include "kit/github/GitHubHost.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/Unicode.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

/// posix_spawn's attribute and file-action objects, destroyed on every path.
struct Spawning {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  Spawning() {
    if (posix_spawnattr_init(&attributes) != 0)
      unavailable();
    if (posix_spawn_file_actions_init(&actions) != 0) {
      posix_spawnattr_destroy(&attributes);
      unavailable();
    }
  }
  ~Spawning() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  Spawning(const Spawning &) = delete;
  Spawning &operator=(const Spawning &) = delete;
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

  std::map<std::string, std::string> environment = environment_;
  environment.erase("GH_DEBUG");
  environment["GH_HOST"] = gitHubHost();
  for (const char *setting : {"GH_PROMPT_DISABLED", "GH_NO_UPDATE_NOTIFIER",
                              "GH_NO_EXTENSION_UPDATE_NOTIFIER", "NO_COLOR"})
    environment.insert_or_assign(setting, "1");

  Pipe standardOutput, standardError;
  Spawning spawning;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // A group of its own, so that a gh past its limit is ended with whatever it
  // started.
  if (posix_spawnattr_setsigdefault(&spawning.attributes, &all) != 0 ||
      posix_spawnattr_setsigmask(&spawning.attributes, &none) != 0 ||
      posix_spawnattr_setpgroup(&spawning.attributes, 0) != 0 ||
      posix_spawnattr_setflags(&spawning.attributes, POSIX_SPAWN_SETSIGDEF |
                                                         POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETPGROUP) != 0 ||
      posix_spawn_file_actions_addopen(&spawning.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
          0 ||
      posix_spawn_file_actions_adddup2(&spawning.actions, standardOutput.write.get(),
                                       STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(&spawning.actions, standardError.write.get(),
                                       STDERR_FILENO) != 0 ||
      (directory &&
       posix_spawn_file_actions_addchdir_np(&spawning.actions, directory->c_str()) != 0))
    unavailable();

  std::vector<std::string> words{gh->string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (const auto &[name, value] : environment)
    variables.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (std::string &variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, gh->c_str(), &spawning.actions, &spawning.attributes, argv.data(),
                  envp.data()) != 0)
    unavailable();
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
