#include "kit/support/Subprocess.h"

#include "kit/support/RetryAfterSignal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace kestrova {

namespace {

/// The process groups of the tied children running now, so that a signal
/// that ends us can end them first. Slots are claimed and read without a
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

/// Ends the running children, then lets the signal end us as it would have
/// without this handler.
void endChildrenAndExit(int signal) {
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

/// What the child needs, all made before clone: the child runs in our memory
/// on a stack of its own while other threads of ours go on, so it may only
/// make system calls; it allocates nothing and takes no lock.
struct ChildSetup {
  const char *const *candidates; ///< the executables to try in turn, null-ended
  char *const *argv;
  char *const *envp;
  const char *directory; ///< null: stay where the parent is
  int input, output, error;
  int inherited; ///< -1: none
  bool tied;
  pid_t parent;
  const sigset_t *mask; ///< the signal mask the program starts with
  int failure;          ///< errno, written by the child when it cannot start
};

/// The child's stack, from clone until exec. The child runs only system
/// call wrappers, a few hundred bytes deep.
constexpr std::size_t childStackSize = 64 * 1024;

/// Leaves the child at once, without atexit handlers or the sanitizers'
/// exit checks, which must not run in memory shared with the parent.
[[noreturn]] __attribute__((no_sanitize("address"))) void leaveChild(ChildSetup &setup, int error) {
  setup.failure = error;
  for (;;)
    ::syscall(SYS_exit_group, 127);
}

/// A descriptor number above the standard three, so that placing the
/// standard streams cannot close it; -1 when none is left.
__attribute__((no_sanitize("address"))) int aboveStandardStreams(int descriptor, int command) {
  return descriptor > STDERR_FILENO ? descriptor : ::fcntl(descriptor, command, STDERR_FILENO + 1);
}

/// Runs in the child between clone and exec. Every signal is blocked in it
/// from the start (the parent blocked them around clone), so no handler of
/// the parent's runs here before the dispositions are reset.
__attribute__((no_sanitize("address"))) int startInChild(void *argument) {
  ChildSetup &setup = *static_cast<ChildSetup *>(argument);
  if (setup.tied) {
    // A parent that died before this line has made the child an orphan
    // already, so it gives up.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
      leaveChild(setup, errno);
    if (::getppid() != setup.parent)
      leaveChild(setup, ESRCH);
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (!setup.tied && (::sigaction(signal, nullptr, &current) != 0 ||
                        current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL))
      continue;
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    (void)::sigaction(signal, &standard, nullptr);
  }
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, setup.mask, nullptr, NSIG / 8) != 0)
    leaveChild(setup, errno);
  if (setup.tied && ::setpgid(0, 0) != 0)
    leaveChild(setup, errno);

  const int input = aboveStandardStreams(setup.input, F_DUPFD_CLOEXEC);
  const int output = aboveStandardStreams(setup.output, F_DUPFD_CLOEXEC);
  const int error = aboveStandardStreams(setup.error, F_DUPFD_CLOEXEC);
  const int inherited = setup.inherited < 0 ? -1 : aboveStandardStreams(setup.inherited, F_DUPFD);
  if (input < 0 || output < 0 || error < 0 || (setup.inherited >= 0 && inherited < 0) ||
      ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(error, STDERR_FILENO) < 0)
    leaveChild(setup, errno);
  if (inherited >= 0 && ::fcntl(inherited, F_SETFD, 0) != 0)
    leaveChild(setup, errno);
  if (setup.directory && ::chdir(setup.directory) != 0)
    leaveChild(setup, errno);

  // As execvp does: a folder of PATH without the program, or one we may not
  // search, is passed over; EACCES is told when nothing else was found.
  int failure = ENOENT;
  for (const char *const *candidate = setup.candidates; *candidate; ++candidate) {
    ::execve(*candidate, setup.argv, setup.envp);
    if (errno == EACCES)
      failure = EACCES;
    else if (errno != ENOENT && errno != ENOTDIR) {
      failure = errno;
      break;
    }
  }
  leaveChild(setup, failure);
}

/// The paths to try for `options.executable`.
std::vector<std::string> candidatesFor(const Subprocess::Options &options) {
  const std::string name = options.executable.string();
  if (!options.searchPath || name.find('/') != std::string::npos)
    return {name};
  const char *path = std::getenv("PATH");
  std::string_view folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (;;) {
    const std::size_t end = folders.find(':');
    const std::string_view folder = folders.substr(0, end);
    candidates.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + name);
    if (end == std::string_view::npos)
      break;
    folders.remove_prefix(end + 1);
  }
  return candidates;
}

/// The pointers a null-ended array of C strings is made of.
std::vector<char *> cStrings(std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  for (std::string &text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

} // namespace

std::optional<Subprocess> Subprocess::start(const Options &options) {
  std::vector<std::string> candidateTexts = candidatesFor(options);
  const std::vector<char *> candidates = cStrings(candidateTexts);
  std::vector<std::string> argumentTexts{options.executable.string()};
  argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
  const std::vector<char *> argv = cStrings(argumentTexts);
  std::vector<std::string> variables;
  if (options.environment)
    for (const auto &[name, value] : *options.environment)
      variables.push_back(name + "=" + value);
  const std::vector<char *> envp = cStrings(variables);

  const FileDescriptor null(retryAfterSignal(-1, ::open, "/dev/null", O_RDWR | O_CLOEXEC));
  if (!null)
    return std::nullopt;
  // For each of standard output and error: the child's end, and ours of a
  // pipe.
  FileDescriptor pipeEnds[2][2];
  int streams[2] = {options.standardOutput, options.standardError};
  for (int stream = 0; stream < 2; ++stream) {
    if (streams[stream] == discard) {
      streams[stream] = null.get();
    } else if (streams[stream] == pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
      pipeEnds[stream][0] = FileDescriptor(ends[0]);
      pipeEnds[stream][1] = FileDescriptor(ends[1]);
      streams[stream] = ends[1];
    }
  }

  void *stack = ::mmap(nullptr, childStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED)
    return std::nullopt;
  sigset_t all, original, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &all, &original);
  ChildSetup setup{.candidates = candidates.data(),
                   .argv = argv.data(),
                   .envp = options.environment ? envp.data() : environ,
                   .directory = options.directory ? options.directory->c_str() : nullptr,
                   .input = null.get(),
                   .output = streams[0],
                   .error = streams[1],
                   .inherited = options.inherited,
                   .tied = options.tied,
                   .parent = ::getpid(),
                   .mask = options.tied ? &none : &original,
                   .failure = 0};
  // CLONE_VFORK: this thread goes on only once the child has exec'd or
  // left, so the setup and the stack are no longer in use.
  const pid_t id = ::clone(startInChild, static_cast<char *>(stack) + childStackSize,
                           CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
  ::munmap(stack, childStackSize);
  if (id < 0) {
    errno = cloneError;
    return std::nullopt;
  }
  if (setup.failure != 0) {
    (void)retryAfterSignal(-1, ::waitpid, id, nullptr, 0);
    errno = setup.failure;
    return std::nullopt;
  }
  if (options.tied)
    RunningGroups::add(id);
  return Subprocess(id, options.tied, std::move(pipeEnds[0][0]), std::move(pipeEnds[1][0]));
}

Subprocess::Subprocess(pid_t id, bool tied, FileDescriptor output, FileDescriptor error)
    : id_(id), tied_(tied), output_(std::move(output)), error_(std::move(error)) {}

Subprocess::Subprocess(Subprocess &&other) noexcept
    : id_(std::exchange(other.id_, -1)), tied_(other.tied_), output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Subprocess::~Subprocess() {
  if (id_ <= 0)
    return;
  if (tied_)
    endGroup(std::chrono::milliseconds(0));
  (void)wait();
}

bool Subprocess::awaitExit(Clock::time_point deadline) const {
#ifdef SYS_pidfd_open
  const FileDescriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, id_, 0)));
  if (handle) {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd entry{handle.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 60000)));
      if (ready > 0)
        return true;
      if (ready < 0 && !interruptedBySignal())
        break; // fall back to asking now and then
      if (ready == 0 && Clock::now() >= deadline)
        return false;
    }
  }
#endif
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == id_)
      return true;
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Subprocess::capture(Clock::time_point deadline, std::string &output, std::string &error) {
  pollfd entries[2] = {{output_.get(), POLLIN, 0}, {error_.get(), POLLIN, 0}};
  std::string *texts[2] = {&output, &error};
  while (entries[0].fd >= 0 || entries[1].fd >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    const int ready = ::poll(entries, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0 && !interruptedBySignal())
      return false;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0)
        continue;
      char buffer[16384];
      const ssize_t count = retryAfterSignal(-1, ::read, entries[i].fd, buffer, sizeof buffer);
      if (count > 0)
        texts[i]->append(buffer, static_cast<size_t>(count));
      else
        entries[i].fd = -1; // ignored by poll from now on
    }
  }
  return true;
}

void Subprocess::endGroup(std::chrono::milliseconds grace) const {
  if (!tied_ || id_ <= 0)
    return;
  if (grace.count() > 0) {
    ::kill(-id_, SIGTERM);
    awaitExit(Clock::now() + grace);
  }
  // The leader is not reaped yet, so the group is still ours to kill.
  ::kill(-id_, SIGKILL);
}

std::optional<int> Subprocess::wait() {
  if (id_ <= 0)
    return std::nullopt;
  const pid_t id = std::exchange(id_, -1);
  // Forgotten before it is reaped: until then no other group can take its id.
  if (tied_)
    RunningGroups::remove(id);
  int status = 0;
  if (retryAfterSignal(-1, ::waitpid, id, &status, 0) < 0)
    return std::nullopt;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

void Subprocess::endChildrenOnTermination() {
  struct sigaction action {};
  action.sa_handler = endChildrenAndExit;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(signal, &action, nullptr);
}

} // namespace kestrova
