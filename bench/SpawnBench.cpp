// Starting a child from a process that holds a lot of memory, as the server
// does when it runs gh while decoded screenshots are still resident:
// Subprocess (clone with CLONE_VM | CLONE_VFORK) against fork and exec, which
// copies the page tables of everything held. For each: this process's own
// CPU time (user and system, getrusage) and the wall time per child of
// /bin/true, started and waited for one after another.
// Run: bench_spawn [MiB held, default 256] [children, default 200]

#include "kit/support/Subprocess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kestrova;

namespace {

double seconds(const timeval &time) { return time.tv_sec + time.tv_usec / 1e6; }

void measure(const char *name, int children, const std::function<bool()> &startAndWait) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < children; ++i)
    if (!startAndWait()) {
      std::fprintf(stderr, "%s: /bin/true could not be run\n", name);
      std::exit(1);
    }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::getrusage(RUSAGE_SELF, &after);
  const double user = seconds(after.ru_utime) - seconds(before.ru_utime);
  const double system = seconds(after.ru_stime) - seconds(before.ru_stime);
  std::printf("%-12s own CPU %8.1f us a child (user %6.1f, system %8.1f), wall %8.1f us\n", name,
              (user + system) / children * 1e6, user / children * 1e6, system / children * 1e6,
              wall / children * 1e6);
}

} // namespace

int main(int argc, char **argv) {
  const long mebibytes = argc > 1 ? std::atol(argv[1]) : 256;
  const int children = argc > 2 ? std::atoi(argv[2]) : 200;
  std::vector<char> held(static_cast<std::size_t>(mebibytes) << 20);
  std::memset(held.data(), 1, held.size());
  std::printf("%ld MiB held, %d children\n", mebibytes, children);

  measure("Subprocess", children, [] {
    std::optional<Subprocess> child = Subprocess::start(
        {.executable = "/bin/true", .environment = std::map<std::string, std::string>{}});
    return child && child->wait() == 0;
  });
  measure("fork + exec", children, [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      char *const arguments[] = {const_cast<char *>("/bin/true"), nullptr};
      char *const environment[] = {nullptr};
      ::execve("/bin/true", arguments, environment);
      ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  });
  return held[held.size() / 2] == 1 ? 0 : 1;
}
