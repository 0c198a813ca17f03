#include "kit/store/ProcessLiveness.h"

#include "kit/support/JSONValue.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace kestrova::test {

namespace {

/// A child that waits to be killed.
pid_t startChild() {
  pid_t child = ::fork();
  if (child == 0) {
    for (;;)
      ::pause();
  }
  return child;
}

void killAndReap(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

std::uint64_t microsecondsSince1970() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

} // namespace

TEST(ProcessLivenessTest, TheCurrentProcessHasOneStableStartTimeInMicrosecondsSince1970) {
  std::optional<std::uint64_t> first = startTime(::getpid());
  std::optional<std::uint64_t> second = startTime(::getpid());
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  // The test process started in the past, within the last day.
  std::uint64_t now = microsecondsSince1970();
  EXPECT_LE(*first, now + 1000000);
  EXPECT_GT(*first, now - 86400ull * 1000000);
  EXPECT_TRUE(isProcessRunning(::getpid(), *first));
}

TEST(ProcessLivenessTest, AChildStartsAfterItsParent) {
  pid_t child = startChild();
  std::optional<std::uint64_t> childStart = startTime(child);
  std::optional<std::uint64_t> ownStart = startTime(::getpid());
  killAndReap(child);
  ASSERT_TRUE(childStart && ownStart);
  EXPECT_GE(*childStart, *ownStart);
}

TEST(ProcessLivenessTest, ProcessRunsAreToldApartByIdAndStartTime) {
  std::uint64_t ownStart = *startTime(::getpid());
  pid_t child = startChild();
  std::uint64_t childStart = *startTime(child);
  struct Case {
    std::string_view name;
    std::int32_t processIdentifier;
    std::uint64_t processStart;
    bool running;
  };
  const Case cases[] = {
      {"this process", ::getpid(), ownStart, true},
      {"a live child", child, childStart, true},
      {"a live process, start time unknown", child, 0, true},
      {"an id reused by a process started at another time", ::getpid(), ownStart + 1, false},
      {"an id reused, earlier start", child, childStart - 10000, false},
      {"id zero", 0, 0, false},
      {"a negative id", -1, 0, false},
      {"the lowest negative id", std::numeric_limits<std::int32_t>::min(), 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isProcessRunning(c.processIdentifier, c.processStart), c.running);
  }
  killAndReap(child);
  EXPECT_FALSE(isProcessRunning(child, childStart));
  EXPECT_FALSE(isProcessRunning(child, 0));
  EXPECT_EQ(startTime(child), std::nullopt);
}

TEST(ProcessLivenessTest, IdsBelowOneHaveNoStartTime) {
  EXPECT_EQ(startTime(0), std::nullopt);
  EXPECT_EQ(startTime(-5), std::nullopt);
}

} // namespace kestrova::test

namespace kestrova::test {

TEST(ProcessLivenessTest, TheCurrentProcessRecordReadBackFromAManifestCountsAsRunning) {
  EvidencePublicationAttempt current = currentPublicationAttempt();
  EXPECT_EQ(current.processIdentifier, ::getpid());
  EXPECT_NE(current.processStart, 0u);
  EvidencePublicationAttempt readBack;
  ASSERT_TRUE(fromJSON(toJSON(current), readBack));
  EXPECT_EQ(readBack, current);
  EXPECT_TRUE(isRunning(readBack));
  EXPECT_FALSE(isRunning({.processIdentifier = 0, .processStart = 0}));
}

} // namespace kestrova::test

namespace kestrova::test {

namespace {

/// A child process that writes a record into the publication lock of
/// `caseFolder` and holds that lock until it is killed, as a holder does.
/// `record` is told the child's own process id.
class LockHoldingChild {
public:
  LockHoldingChild(const std::filesystem::path &caseFolder,
                   const std::function<std::string(pid_t self)> &record) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    child_ = ::fork();
    if (child_ == 0) {
      const std::string text = record(::getpid());
      const int lock =
          ::open((caseFolder / publicationLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || ::ftruncate(lock, 0) != 0 ||
          ::pwrite(lock, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not take the lock";
    ::close(ready[0]);
  }
  ~LockHoldingChild() { end(); }
  LockHoldingChild(const LockHoldingChild &) = delete;
  LockHoldingChild &operator=(const LockHoldingChild &) = delete;

  pid_t pid() const { return child_; }
  void end() {
    if (child_ > 0)
      killAndReap(std::exchange(child_, -1));
  }

private:
  pid_t child_ = -1;
};

std::string recordOf(const EvidencePublicationAttempt &attempt) {
  return std::to_string(attempt.processIdentifier) + "-" + std::to_string(attempt.processStart);
}

} // namespace

// A holder that keeps the case's publication lock is judged by the lock
// alone: its process id may mean nothing here (another pid namespace) and
// its start time may be off (the boot time it was computed from moved with
// the wall clock).
TEST(ProcessLivenessTest, AHolderOfTheLockRunsExactlyAsLongAsItHoldsIt) {
  ScopedTemporaryFolder caseFolder{"kestrova-liveness"};
  const EvidencePublicationAttempt ended = [] {
    const pid_t child = startChild();
    const EvidencePublicationAttempt attempt{.processIdentifier = child,
                                             .processStart = *startTime(child)};
    killAndReap(child);
    return attempt;
  }();
  struct Case {
    std::string_view name;
    /// The record in the manifest, told the holding child's process id.
    std::function<EvidencePublicationAttempt(pid_t holder)> record;
    /// Whether the lock names that record (else someone else).
    bool named;
    bool running;
  };
  const std::uint64_t second = 1000000;
  const Case cases[] = {
      {"the holder, its start time a second late",
       [&](pid_t holder) {
         return EvidencePublicationAttempt{holder, *startTime(holder) + second};
       },
       true, true},
      {"the holder, its start time a second early",
       [&](pid_t holder) {
         return EvidencePublicationAttempt{holder, *startTime(holder) - second};
       },
       true, true},
      {"the holder, under an id no process has here",
       [&](pid_t holder) {
         return EvidencePublicationAttempt{ended.processIdentifier, *startTime(holder)};
       },
       true, true},
      // A lock naming someone else says nothing of this record: an earlier
      // version's holder, judged by its id and start time.
      {"an ended earlier holder while another holds the lock", [&](pid_t) { return ended; }, false,
       false},
      {"a running earlier holder while another holds the lock",
       [&](pid_t) { return currentPublicationAttempt(); }, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LockHoldingChild holder(caseFolder.path(), [&](pid_t self) {
      return c.named ? recordOf(c.record(self)) : std::string("1-42");
    });
    const EvidencePublicationAttempt attempt = c.record(holder.pid());
    EXPECT_EQ(isRunning(attempt, caseFolder.path()), c.running);
    holder.end();
    // Let go, a lock that names the holder says it has ended.
    if (c.named) {
      EXPECT_FALSE(isRunning(attempt, caseFolder.path()));
    }
  }
}

TEST(ProcessLivenessTest, WithoutALockNamingItAHolderIsJudgedByIdAndStartTime) {
  ScopedTemporaryFolder caseFolder{"kestrova-liveness"};
  const EvidencePublicationAttempt current = currentPublicationAttempt();
  const EvidencePublicationAttempt shifted{current.processIdentifier,
                                           current.processStart + 1000000};
  // No lock file at all, and one that no one holds naming someone else.
  for (const bool lockFile : {false, true}) {
    SCOPED_TRACE(lockFile ? "a free lock naming another" : "no lock file");
    if (lockFile)
      std::ofstream(caseFolder.path() / publicationLockName) << "1-42";
    EXPECT_TRUE(isRunning(current, caseFolder.path()));
    EXPECT_FALSE(isRunning(shifted, caseFolder.path()));
    EXPECT_FALSE(isRunning({.processIdentifier = 0, .processStart = 0}, caseFolder.path()));
  }
}

TEST(ProcessLivenessTest, ThisProcessHoldsItsLockUntilItReleasesIt) {
  ScopedTemporaryFolder caseFolder{"kestrova-liveness"};
  const EvidencePublicationAttempt current = currentPublicationAttempt();
  ASSERT_TRUE(holdPublication(caseFolder.path()));
  EXPECT_TRUE(holdsPublication(caseFolder.path()));
  EXPECT_TRUE(holdPublication(caseFolder.path())); // kept as it is
  EXPECT_TRUE(isRunning(current, caseFolder.path()));
  // Another process cannot take it.
  const pid_t child = ::fork();
  if (child == 0) {
    const int lock = ::open((caseFolder.path() / publicationLockName).c_str(), O_RDONLY);
    ::_exit(lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  releasePublication(caseFolder.path());
  EXPECT_FALSE(holdsPublication(caseFolder.path()));
  EXPECT_FALSE(isRunning(current, caseFolder.path()));
}

} // namespace kestrova::test
