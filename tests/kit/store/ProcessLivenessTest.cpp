#include "kit/store/ProcessLiveness.h"

#include "kit/support/JSONValue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
