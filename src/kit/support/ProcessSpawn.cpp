#include "kit/support/ProcessSpawn.h"

#include "kit/support/FileDescriptor.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrova {

namespace {

/// What the child needs, made before fork: after it, in a process with
/// other threads, the child may only make async-signal-safe calls.
struct ChildSetup {
  const char *executable;
  char *const *argv;
  char *const *envp;
  const char *directory; ///< null: stay where the parent is
  int standardOutput, standardError;
  int inherited; ///< -1: none
  pid_t parent;
  int report; ///< where the child writes errno when it cannot start
};

/// A descriptor number above the standard three, so that placing the
/// standard streams cannot close it.
int aboveStandardStreams(int descriptor) {
  return descriptor > STDERR_FILENO ? descriptor : ::fcntl(descriptor, F_DUPFD, STDERR_FILENO + 1);
}

[[noreturn]] void failInChild(int report) {
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

/// Runs in the child between fork and exec.
[[noreturn]] void startInChild(const ChildSetup &setup) {
  // The child must not outlive its parent: the kernel kills it when the
  // thread that started it ends (which waits for it). A parent that died
  // before this line has made the child an orphan already, so it gives up.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != setup.parent)
    ::_exit(127);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal)
    (void)::sigaction(signal, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)::setpgid(0, 0);

  const int output = aboveStandardStreams(setup.standardOutput);
  const int error = aboveStandardStreams(setup.standardError);
  const int inherited = setup.inherited < 0 ? -1 : aboveStandardStreams(setup.inherited);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (output < 0 || error < 0 || (setup.inherited >= 0 && inherited < 0) || input < 0 ||
      ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(error, STDERR_FILENO) < 0)
    failInChild(setup.report);
  // The one descriptor the child is meant to keep; every other one of ours
  // is opened with O_CLOEXEC.
  if (inherited >= 0 && ::fcntl(inherited, F_SETFD, 0) != 0)
    failInChild(setup.report);
  if (setup.directory && ::chdir(setup.directory) != 0)
    failInChild(setup.report);
  ::execve(setup.executable, setup.argv, setup.envp);
  failInChild(setup.report);
}

} // namespace

std::optional<pid_t> spawnProcess(const std::filesystem::path &executable,
                                  const std::vector<std::string> &arguments,
                                  const std::map<std::string, std::string> &environment,
                                  int standardOutput, int standardError,
                                  const std::optional<std::filesystem::path> &directory,
                                  int inherited) {
  std::vector<std::string> argumentTexts{executable.string()};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &argument : argumentTexts)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (const auto &[name, value] : environment)
    variables.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (std::string &variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::nullopt;
  const FileDescriptor reading(report[0]);
  FileDescriptor writing(report[1]);
  const ChildSetup setup{.executable = executable.c_str(),
                         .argv = argv.data(),
                         .envp = envp.data(),
                         .directory = directory ? directory->c_str() : nullptr,
                         .standardOutput = standardOutput,
                         .standardError = standardError,
                         .inherited = inherited,
                         .parent = ::getpid(),
                         .report = writing.get()};
  const pid_t pid = ::fork();
  if (pid == 0)
    startInChild(setup);
  if (pid < 0)
    return std::nullopt;
  // Also here, so that the group exists before anyone can signal it.
  (void)::setpgid(pid, pid);
  writing.reset();
  // The pipe closes on exec; an errno before that means the child did not
  // start.
  int error = 0;
  ssize_t count;
  while ((count = ::read(reading.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (count > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  return pid;
}

} // namespace kestrova
