#include "kit/support/Subprocess.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrova::test {
namespace {

using Clock = Subprocess::Clock;
using Environment = std::map<std::string, std::string>;

/// The first and the fifth field of /proc/<id>/stat: the process's id and
/// its process group (the name in between has no spaces here).
pid_t processIdentifier(const std::string &stat) { return std::atoi(stat.c_str()); }
pid_t processGroup(const std::string &stat) {
  std::size_t at = 0;
  for (int field = 1; field < 5 && at != std::string::npos; ++field)
    at = stat.find(' ', at + 1);
  return at == std::string::npos ? -1 : std::atoi(stat.c_str() + at + 1);
}

/// Runs a program as a child with both streams piped and returns its
/// exit status and standard output.
std::pair<std::optional<int>, std::string> runCapturing(Subprocess::Options options) {
  options.standardOutput = Subprocess::pipe;
  options.standardError = Subprocess::pipe;
  std::optional<Subprocess> child = Subprocess::start(options);
  if (!child)
    return {std::nullopt, "not started: " + std::to_string(errno)};
  std::string output, error;
  EXPECT_TRUE(child->capture(Clock::now() + std::chrono::minutes(2), output, error)) << error;
  return {child->wait(), output};
}

TEST(SubprocessTest, TiedAndDetachedChildrenStartAsTheirKindSays) {
  // A parent that ignores SIGPIPE and blocks SIGUSR1 while it starts the
  // children: a tied child starts with neither, in a group of its own; a
  // detached one keeps both and our group.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, original;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &original);
  // sh would clear the mask itself: the programs read their own state.
  const Subprocess::Options signals{.executable = "/bin/grep",
                                    .arguments = {"-E", "^(SigIgn|SigBlk):", "/proc/self/status"}};
  const Subprocess::Options group{.executable = "/bin/cat", .arguments = {"/proc/self/stat"}};
  Subprocess::Options detachedSignals = signals, detachedGroup = group;
  detachedSignals.tied = detachedGroup.tied = false;
  const auto [tiedStatus, tied] = runCapturing(signals);
  const auto [detachedStatus, detached] = runCapturing(detachedSignals);
  const std::string tiedStat = runCapturing(group).second;
  const std::string detachedStat = runCapturing(detachedGroup).second;
  ::pthread_sigmask(SIG_SETMASK, &original, nullptr);
  std::signal(SIGPIPE, previous);

  ASSERT_EQ(tiedStatus, 0) << tied;
  ASSERT_EQ(detachedStatus, 0) << detached;
  // SIGPIPE is signal 13 (bit 0x1000), SIGUSR1 signal 10 (bit 0x200).
  EXPECT_NE(tied.find("SigIgn:\t0000000000000000"), std::string::npos) << tied;
  EXPECT_NE(tied.find("SigBlk:\t0000000000000000"), std::string::npos) << tied;
  EXPECT_EQ(processGroup(tiedStat), processIdentifier(tiedStat)) << tiedStat;
  EXPECT_NE(detached.find("SigIgn:\t0000000000001000"), std::string::npos) << detached;
  EXPECT_NE(detached.find("SigBlk:\t0000000000000200"), std::string::npos) << detached;
  EXPECT_EQ(processGroup(detachedStat), ::getpgrp()) << detachedStat;
}

TEST(SubprocessTest, EnvironmentArgumentsFolderAndDescriptorsAreExactlyTheGivenOnes) {
  ScopedTemporaryFolder folder;
  // Of two descriptors of ours, both opened with O_CLOEXEC as ours are, only
  // the handed-over one reaches the child, beside the standard three.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const int other = ::fcntl(null, F_DUPFD_CLOEXEC, 50);
  const int handed = ::fcntl(null, F_DUPFD_CLOEXEC, 60);
  ::close(null);
  ASSERT_GE(other, 50);
  ASSERT_GE(handed, 60);
  const auto [status, output] = runCapturing(
      {.executable = "/bin/sh",
       .arguments = {"-c",
                     "printf '%s|' \"$0\" \"$1\" \"$(pwd)\"; env | sort | tr '\\n' '|'; "
                     "ls /proc/$$/fd | sort -n | tr '\\n' ' '",
                     "two words", "*"},
       .environment = Environment{{"ONLY", "this one"}},
       .directory = folder.path(),
       .inherited = handed});
  ::close(other);
  ::close(handed);
  ASSERT_EQ(status, 0) << output;
  const std::string expectedStart = "two words|*|" + folder.path().string() + "|";
  EXPECT_EQ(output.substr(0, expectedStart.size()), expectedStart);
  EXPECT_NE(output.find("|ONLY=this one|"), std::string::npos) << output;
  // sh, env and ls see PWD and little else; nothing of ours such as PATH.
  EXPECT_EQ(output.find("PATH="), std::string::npos) << output;
  EXPECT_NE(output.find(" " + std::to_string(handed) + " "), std::string::npos) << output;
  EXPECT_EQ(output.find(" " + std::to_string(other) + " "), std::string::npos) << output;
}

TEST(SubprocessTest, ANameIsLookedUpInPathOnlyWhenAsked) {
  ScopedTemporaryFolder folder;
  const std::filesystem::path program = folder.path() / "kestrova-probe";
  writeFile(program, "#!/bin/sh\necho found \"$1\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const char *previous = std::getenv("PATH");
  const std::string saved = previous ? previous : "";
  ::setenv("PATH", ("/nonexistent:" + folder.path().string() + ":/bin:/usr/bin").c_str(), 1);

  const auto [status, output] =
      runCapturing({.executable = "kestrova-probe", .arguments = {"it"}, .searchPath = true});
  errno = 0;
  const std::optional<Subprocess> unsearched =
      Subprocess::start({.executable = "kestrova-probe", .environment = Environment{}});
  const int unsearchedError = errno;
  errno = 0;
  const std::optional<Subprocess> missing =
      Subprocess::start({.executable = "kestrova-no-such-program", .searchPath = true});
  const int missingError = errno;
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "found it\n");
  EXPECT_FALSE(unsearched);
  EXPECT_EQ(unsearchedError, ENOENT);
  EXPECT_FALSE(missing);
  EXPECT_EQ(missingError, ENOENT);
}

TEST(SubprocessTest, ACaptureThatRunsOutEndsTheWholeGroup) {
  // The child starts a grandchild that would keep the pipe open; past the
  // deadline the group goes, grandchild included.
  std::optional<Subprocess> child =
      Subprocess::start({.executable = "/bin/sh",
                         .arguments = {"-c", "sleep 600 & echo $!; wait"},
                         .environment = Environment{{"PATH", "/bin:/usr/bin"}},
                         .standardOutput = Subprocess::pipe,
                         .standardError = Subprocess::pipe});
  ASSERT_TRUE(child);
  std::string output, error;
  // Held until the grandchild's id has arrived, then until the deadline.
  while (output.find('\n') == std::string::npos)
    if (child->capture(Clock::now() + std::chrono::milliseconds(200), output, error))
      break;
  EXPECT_FALSE(child->capture(Clock::now() + std::chrono::milliseconds(200), output, error));
  child->endGroup(std::chrono::milliseconds(0));
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  // The grandchild held both pipes open; they close only once it is gone
  // too, long before its sleep would end.
  EXPECT_TRUE(child->capture(Clock::now() + std::chrono::minutes(5), output, error));
}

TEST(SubprocessTest, ChildrenStartedFromManyThreadsAtOnceEachRunTheirOwnProgram) {
  // Children share our memory until they exec: setups of concurrent starts
  // must not mix.
  constexpr int threads = 4, perThread = 25;
  std::vector<std::vector<std::string>> outputs(threads);
  std::vector<std::thread> starters;
  for (int t = 0; t < threads; ++t)
    starters.emplace_back([t, &outputs] {
      for (int i = 0; i < perThread; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        outputs[t].push_back(
            runCapturing({.executable = "/bin/sh", .arguments = {"-c", "echo $1", "sh", word}})
                .second);
      }
    });
  for (std::thread &starter : starters)
    starter.join();
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < perThread; ++i)
      EXPECT_EQ(outputs[t][i], std::to_string(t) + "-" + std::to_string(i) + "\n");
}

} // namespace
} // namespace kestrova::test
