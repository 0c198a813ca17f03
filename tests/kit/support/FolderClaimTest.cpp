/*
 * Checks FolderClaim by probing the claimed folder with flock from separate descriptors in other
 * threads and in forked children. The probes show that a reading claim admits shared locks but not
 * exclusive ones, that a writing claim admits neither, and that leaving the claim's scope releases
 * it. Counters incremented under writing claims from threads and from processes end at the exact
 * total, so the claims exclude each other. Other tests check that an unopenable path fails with
 * its errno, that the folder stays empty, and that a claim nested on the same folder is refused
 * with EDEADLK instead of blocking, except reading inside reading.
 */
#include "kit/support/FolderClaim.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrova::test {

namespace {

/// Whether a lock of `operation` could be taken on the folder right now, from
/// a descriptor of its own (as another thread or process would).
bool lockAvailable(const std::filesystem::path &folder, int operation) {
  // A fresh descriptor is needed because flock locks belong to the open file description, so a
  // probe through its own descriptor conflicts with a claim held elsewhere in this same process.
  int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0)
    throw std::runtime_error("open failed");
  // LOCK_NB makes a conflicting lock fail at once instead of blocking the probe, and closing the
  // descriptor drops any lock the probe took.
  bool available = ::flock(descriptor, operation | LOCK_NB) == 0;
  ::close(descriptor);
  return available;
}

/// The same question asked by a child process.
bool lockAvailableInChild(const std::filesystem::path &folder, int operation) {
  // The child answers through its exit code, 0 meaning available; _exit skips the atexit handlers
  // and stdio buffers it inherited from the parent.
  pid_t child = ::fork();
  if (child == 0)
    ::_exit(lockAvailable(folder, operation) ? 0 : 1);
  int status = -1;
  ::waitpid(child, &status, 0);
  // A child that exits with 1 and a child that does not exit normally both count as unavailable.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// A count kept in a file, read and written back in two steps, so that
/// unexcluded increments lose updates.
void incrementCounter(const std::filesystem::path &folder) {
  // The writing claim spans the whole read-modify-write, and the yield widens the gap in which an
  // unexcluded writer would read the same count and lose an update.
  FolderClaim claim(folder, FolderClaim::Mode::writing);
  std::string text = readFile(folder / "count");
  // An empty read counts as zero, so the first increment writes 1.
  int count = text.empty() ? 0 : std::stoi(text);
  std::this_thread::yield();
  writeFile(folder / "count", std::to_string(count + 1));
}

} // namespace

TEST(FolderClaimTest, AReadingClaimExcludesWritersOnlyAndAWritingClaimExcludesEveryone) {
  ScopedTemporaryFolder folder;
  struct Case {
    FolderClaim::Mode mode;
    bool sharedAvailable, exclusiveAvailable;
  };
  // Reading is expected to admit shared probes only; writing is expected to admit neither kind.
  const Case cases[] = {{FolderClaim::Mode::reading, true, false},
                        {FolderClaim::Mode::writing, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode == FolderClaim::Mode::reading ? "reading" : "writing");
    {
      FolderClaim claim(folder.path(), c.mode);
      bool sharedFromThread = false, exclusiveFromThread = false;
      std::thread([&] {
        sharedFromThread = lockAvailable(folder.path(), LOCK_SH);
        exclusiveFromThread = lockAvailable(folder.path(), LOCK_EX);
      }).join();
      EXPECT_EQ(sharedFromThread, c.sharedAvailable);
      EXPECT_EQ(exclusiveFromThread, c.exclusiveAvailable);
      // A forked child must see the same answers as the thread, so the claim also holds across
      // processes.
      EXPECT_EQ(lockAvailableInChild(folder.path(), LOCK_SH), c.sharedAvailable);
      EXPECT_EQ(lockAvailableInChild(folder.path(), LOCK_EX), c.exclusiveAvailable);
    }
    // The inner block has ended, so the claim is gone; this also keeps the writing case from
    // seeing the reading case's lock.
    EXPECT_TRUE(lockAvailable(folder.path(), LOCK_EX));
    EXPECT_TRUE(lockAvailableInChild(folder.path(), LOCK_EX));
  }
}

TEST(FolderClaimTest, TheClaimEndsWhenItsScopeIsLeftByAnException) {
  ScopedTemporaryFolder folder;
  try {
    FolderClaim claim(folder.path(), FolderClaim::Mode::writing);
    // The claim's destructor runs while this exception unwinds, which must release the lock.
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error &) {
  }
  EXPECT_TRUE(lockAvailable(folder.path(), LOCK_EX));
}

TEST(FolderClaimTest, NothingIsCreatedInTheFolder) {
  ScopedTemporaryFolder folder;
  {
    FolderClaim reading(folder.path(), FolderClaim::Mode::reading);
    // Two reading claims in one thread coexist without being refused.
    FolderClaim alsoReading(folder.path(), FolderClaim::Mode::reading);
  }
  { FolderClaim writing(folder.path(), FolderClaim::Mode::writing); }
  // Neither kind of claim leaves a lock file or anything else inside the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(FolderClaimTest, WritingClaimsOfThreadsOfOneProcessExcludeEachOther) {
  ScopedTemporaryFolder folder;
  constexpr int threadCount = 6, increments = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < increments; ++i)
        incrementCounter(folder.path());
    });
  for (std::thread &thread : threads)
    thread.join();
  // 6 threads of 150 increments each must give exactly 900; any lost update leaves the count
  // lower.
  EXPECT_EQ(readFile(folder.path() / "count"), std::to_string(threadCount * increments));
}

TEST(FolderClaimTest, WritingClaimsOfProcessesExcludeEachOther) {
  ScopedTemporaryFolder folder;
  constexpr int processCount = 4, increments = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < processCount; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < increments; ++i)
        incrementCounter(folder.path());
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 4 processes of 150 increments each must give exactly 600.
  EXPECT_EQ(readFile(folder.path() / "count"), std::to_string(processCount * increments));
}

TEST(FolderClaimTest, AFolderThatCannotBeOpenedFailsWithItsErrorNumber) {
  ScopedTemporaryFolder folder;
  writeFile(folder.path() / "file", "");
  struct Case {
    std::filesystem::path path;
    int errorNumber;
  };
  // A missing path is expected to give ENOENT, and a regular file given as the folder ENOTDIR.
  const Case cases[] = {{folder.path() / "missing", ENOENT}, {folder.path() / "file", ENOTDIR}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    try {
      FolderClaim claim(c.path, FolderClaim::Mode::reading);
      // Reached only if the constructor did not throw.
      ADD_FAILURE() << "no failure";
    } catch (const std::filesystem::filesystem_error &error) {
      EXPECT_EQ(error.code().value(), c.errorNumber);
    }
  }
}

TEST(FolderClaimTest, ANestedClaimThatWouldWaitForItselfIsRefusedInsteadOfHanging) {
  ScopedTemporaryFolder folder;
  // The same folder reached by another path is the same folder.
  const std::filesystem::path otherPath = folder.path() / "same";
  // The link "same" points at ".", so otherPath names the claimed folder itself.
  std::filesystem::create_directory_symlink(".", otherPath);
  using Mode = FolderClaim::Mode;
  struct Case {
    Mode outer, inner;
    bool refused;
  };
  const Case cases[] = {{Mode::writing, Mode::writing, true},
                        {Mode::writing, Mode::reading, true},
                        {Mode::reading, Mode::writing, true},
                        {Mode::reading, Mode::reading, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.outer) << "/" << int(c.inner));
    // The outer claim lives for one loop pass, so each case starts with no claim held.
    FolderClaim outer(folder.path(), c.outer);
    try {
      FolderClaim inner(otherPath, c.inner);
      EXPECT_FALSE(c.refused);
    } catch (const std::filesystem::filesystem_error &error) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(error.code().value(), EDEADLK);
    }
  }
  // Once the outer claims are gone, another thread of the process can take
  // a claim again and the refusal did not leave a claim behind.
  EXPECT_TRUE(lockAvailable(folder.path(), LOCK_EX));
  // The new writing claim must hold a real lock, which a thread of the same process sees as taken.
  FolderClaim again(folder.path(), Mode::writing);
  std::thread other([&] { EXPECT_FALSE(lockAvailable(folder.path(), LOCK_SH)); });
  other.join();
}

} // namespace kestrova::test
