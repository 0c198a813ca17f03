/*
 * Tests ScratchFolder, which makes a fresh 0700 folder under a parent it creates as needed and
 * removes the folder and its contents when the object goes, unless keep() was called or
 * KESTROVA_KEEP_SCRATCH is set to 1. With Holding::lock the folder is named prefix plus uppercase
 * UUID and stays locked while held, so removeAbandoned can tell a live holder's folder from one
 * whose holder died. A test hook runs that cleaner at each step of the folder's making. ownedName
 * and owner build and parse names carrying a ProcessRun, and the last test plants live, dead and
 * unrelated entries to check which are removed.
 */
#include "kit/support/ScratchFolder.h"

#include "kit/support/Uuid.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {

namespace fs = std::filesystem;

// lstat does not follow links, and the 07777 mask keeps the permission bits together with the
// setuid, setgid and sticky bits.
mode_t mode(const fs::path &path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class ScratchFolderTest : public ::testing::Test {
protected:
  // The variable is cleared on both sides of each test, so a test that sets it cannot change the
  // behavior of the next one.
  ScratchFolderTest() { ::unsetenv("KESTROVA_KEEP_SCRATCH"); }
  ~ScratchFolderTest() override { ::unsetenv("KESTROVA_KEEP_SCRATCH"); }

  ScopedTemporaryFolder folder_;
  // Two levels of the parent do not exist yet, so making a scratch folder must create them.
  const fs::path parent_ = folder_.path() / "missing" / "working";
};

TEST_F(ScratchFolderTest, IsPrivateAndFreshUnderItsPrefixAndGoesWithItsContents) {
  fs::path path;
  {
    const ScratchFolder scratch(parent_, "upload-");
    path = scratch.path();
    EXPECT_EQ(path.parent_path(), parent_);
    EXPECT_TRUE(path.filename().string().starts_with("upload-"));
    EXPECT_EQ(mode(path), 0700u);
    fs::create_directory(path / "media");
    writeFile(path / "media" / "1.png", "png");

    // A second folder with the same prefix under the same parent gets a different name.
    const ScratchFolder other(parent_, "upload-");
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  // Only the scratch folder goes; the parents it created stay, empty.
  EXPECT_TRUE(fs::is_empty(parent_));
}

TEST_F(ScratchFolderTest, GoesWhenAFailureUnwinds) {
  std::optional<fs::path> path;
  EXPECT_THROW(
      {
        const ScratchFolder scratch(parent_, "case-");
        path = scratch.path();
        writeFile(scratch.path() / "copy", "x");
        throw std::runtime_error("failed halfway");
      },
      std::runtime_error);
  ASSERT_TRUE(path);
  // The destructor removed the folder, contents and all, while the exception unwound.
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(ScratchFolderTest, AMoveHandsTheFolderOverOnce) {
  ScratchFolder first(parent_, "a-");
  const fs::path path = first.path();
  {
    ScratchFolder second(std::move(first));
    EXPECT_EQ(second.path(), path);
    // The moved-from object keeps an empty path and owns nothing.
    EXPECT_TRUE(first.path().empty());
  }
  // The moved-from object no longer owns anything: the folder went with the
  // second one only.
  EXPECT_FALSE(fs::exists(path));

  ScratchFolder third(parent_, "b-");
  const fs::path replaced = third.path();
  // Move assignment removes the folder the target owned before taking the new one.
  third = ScratchFolder(parent_, "c-");
  EXPECT_FALSE(fs::exists(replaced));
  EXPECT_TRUE(fs::exists(third.path()));
}

TEST_F(ScratchFolderTest, StaysWhenKeptOrWhenTheEnvironmentAsks) {
  fs::path kept;
  {
    ScratchFolder scratch(parent_, "kept-");
    scratch.keep();
    kept = scratch.path();
  }
  EXPECT_TRUE(fs::is_directory(kept));

  ::setenv("KESTROVA_KEEP_SCRATCH", "1", 1);
  fs::path inspected;
  {
    // With the variable set to 1, the folder stays without any call to keep().
    const ScratchFolder scratch(parent_, "inspect-");
    inspected = scratch.path();
  }
  EXPECT_TRUE(fs::is_directory(inspected));

  ::setenv("KESTROVA_KEEP_SCRATCH", "0", 1);
  fs::path removed;
  {
    // A value of 0 does not keep the folder.
    const ScratchFolder scratch(parent_, "gone-");
    removed = scratch.path();
  }
  EXPECT_FALSE(fs::exists(removed));
}

/// Whether another open descriptor could take `path`'s lock now, as a
/// cleaner in another process would try it.
bool lockIsFree(const fs::path &path) {
  // Its own descriptor is needed because flock locks belong to the open file description; a
  // descriptor of this process conflicts with the holder's lock.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

bool isHeldName(const std::string &name, const std::string &prefix) {
  if (!name.starts_with(prefix))
    return false;
  const std::string rest = name.substr(prefix.size());
  const std::optional<Uuid> id = Uuid::parse(rest);
  // The rest must parse as a UUID and equal its uppercase form exactly, so lowercase or padded
  // names fail.
  return id && id->uppercased() == rest;
}

TEST_F(ScratchFolderTest, AHeldFolderIsNamedPrefixAndUUIDAndLockedUntilItGoes) {
  fs::path path;
  {
    const ScratchFolder held(parent_, "case-", ScratchFolder::Holding::lock);
    path = held.path();
    EXPECT_TRUE(isHeldName(path.filename().string(), "case-")) << path;
    EXPECT_EQ(mode(path), 0700u);
    EXPECT_FALSE(lockIsFree(path));
    // Nothing of its making is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(parent_), fs::directory_iterator()), 1);
    // A locked folder survives the cleaner while its holder lives.
    ScratchFolder::removeAbandoned(parent_, "case-");
    EXPECT_TRUE(fs::is_directory(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ScratchFolderTest, ALiveHoldersFolderSurvivesACleanerAtEveryStepOfItsMaking) {
  // 0: made under its hidden name; 1: opened; 2: locked; 3: renamed.
  for (int step = 0; step <= 3; ++step) {
    SCOPED_TRACE(step);
    // The hook's lambda captures nothing, so the state it reads lives in statics.
    static int cleanAt;
    static int made;
    static fs::path cleaned;
    cleanAt = step;
    made = 0;
    cleaned = parent_;
    ScratchFolder::creationStepForTesting = [](int at, const fs::path &) {
      made += at == 0;
      // Step 0 is counted on each making attempt, and the cleaner runs only during the first one,
      // so a retried making is not cleaned again.
      if (at == cleanAt && made == 1)
        ScratchFolder::removeAbandoned(cleaned, "case-");
    };
    std::optional<ScratchFolder> held;
    EXPECT_NO_THROW(held.emplace(parent_, "case-", ScratchFolder::Holding::lock));
    ScratchFolder::creationStepForTesting = nullptr;
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::is_directory(held->path()));
    EXPECT_FALSE(lockIsFree(held->path()));
    // Before the lock the cleaner cannot tell a live maker from a dead one
    // and removes the hidden folder; the maker notices and makes another.
    EXPECT_EQ(made, step < 2 ? 2 : 1);
    // Once the folder is fully made and locked, the cleaner leaves it.
    ScratchFolder::removeAbandoned(parent_, "case-");
    EXPECT_TRUE(fs::is_directory(held->path()));
    held.reset();
    // The parent ends empty, so no hidden folder from the interrupted first attempt remains.
    EXPECT_TRUE(fs::is_empty(parent_));
  }
}

TEST_F(ScratchFolderTest, ACleanerBesideHoldersNeverRemovesALiveOne) {
  fs::create_directories(parent_);
  std::atomic<bool> done = false;
  // The cleaner runs without pause against 400 rounds of making, writing and removing held
  // folders.
  std::thread cleaner([&] {
    while (!done)
      ScratchFolder::removeAbandoned(parent_, "upload-");
  });
  int lost = 0;
  for (int round = 0; round < 400; ++round) {
    const ScratchFolder held(parent_, "upload-", ScratchFolder::Holding::lock);
    // A round counts as lost if its folder vanished or its file no longer reads back.
    lost += !fs::is_directory(held.path());
    writeFile(held.path() / "body.md", "text");
    lost += readFile(held.path() / "body.md") != "text";
  }
  done = true;
  cleaner.join();
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(fs::is_empty(parent_));
}

TEST_F(ScratchFolderTest, OwnedNamesTellWhoseTheyAre) {
  const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  EXPECT_EQ(ScratchFolder::owner(ScratchFolder::ownedName(".incoming-"), ".incoming-"),
            ProcessRun::current());
  struct Case {
    std::string name;
    std::optional<ProcessRun> owner;
  };
  // A valid name is the prefix, a positive decimal process id, a dash, a decimal number, a dash
  // and an uppercase UUID. Signs, leading zeros and a zero id are refused, as are 2147483648, one
  // past the largest 32-bit signed value, and 18446744073709551616, one past the largest 64-bit
  // unsigned value.
  const Case cases[] = {
      {"case-4242-1712345678901234-" + uuid, ProcessRun{4242, 1712345678901234}},
      {"case-1-0-" + uuid, ProcessRun{1, 0}},
      {"case-" + uuid, std::nullopt},
      {"upload-4242-17-" + uuid, std::nullopt},
      {"case-4242-17-" + Uuid::parse(uuid)->lowercased(), std::nullopt},
      {"case-4242-17-" + uuid + "x", std::nullopt},
      {"case-4242-17" + uuid, std::nullopt},
      {"case-0-17-" + uuid, std::nullopt},
      {"case-042-17-" + uuid, std::nullopt},
      {"case--42-17-" + uuid, std::nullopt},
      {"case-+42-17-" + uuid, std::nullopt},
      {"case-4242-" + uuid, std::nullopt},
      {"case-4242-17-1-" + uuid, std::nullopt},
      {"case-2147483648-17-" + uuid, std::nullopt},
      {"case-4242-18446744073709551616-" + uuid, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScratchFolder::owner(c.name, "case-"), c.owner);
  }
}

TEST_F(ScratchFolderTest, OnlyFoldersOfDeadHoldersAreRemovedAsAbandoned) {
  fs::create_directories(parent_);
  // A holder killed with SIGKILL while its folder was in use.
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  // The child makes and fills a held folder, sends its name through the pipe and waits until it is
  // killed.
  if (child == 0) {
    const ScratchFolder held(parent_, "case-", ScratchFolder::Holding::lock);
    writeFile(held.path() / "1.jpg", "copy");
    const std::string name = held.path().filename().string() + "\n";
    (void)!::write(pipe[1], name.data(), name.size());
    ::pause();
    ::_exit(0);
  }
  ::close(pipe[1]);
  char buffer[128] = {};
  // Reading at most one byte less than the buffer keeps a zero after the text, so strchr stops
  // within the buffer.
  ASSERT_GT(::read(pipe[0], buffer, sizeof buffer - 1), 0);
  ::close(pipe[0]);
  const fs::path killed = parent_ / std::string(buffer, std::strchr(buffer, '\n'));
  // SIGKILL runs no destructor, so the folder and its file stay behind, with no live holder.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(fs::exists(killed / "1.jpg"));

  // A holder that died between making its folder and locking it.
  const fs::path unlocked = parent_ / ".case-1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  fs::create_directory(unlocked);
  // A folder of an earlier version, named after an owner that has ended.
  const pid_t ended = ::fork();
  if (ended == 0)
    ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string uuid = "-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  const fs::path earlier = parent_ / ("case-" + ProcessRun{ended, 1}.name() + uuid);
  fs::create_directories(earlier / "prepared");

  // What stays: a live holder's folder, an earlier version's folder whose
  // owner runs, other prefixes and names, a file, and a planted link, which
  // is not followed.
  const ScratchFolder live(parent_, "case-", ScratchFolder::Holding::lock);
  // This name carries the current ProcessRun, so its owner is alive and the folder must stay.
  const fs::path earlierLive =
      parent_ / ("case-" + ProcessRun::current().name() + "-2F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
  fs::create_directory(earlierLive);
  const fs::path otherPrefix = parent_ / "upload-3F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  fs::create_directory(otherPrefix);
  const fs::path lowerCase = parent_ / "case-4f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  fs::create_directory(lowerCase);
  const fs::path aFile = parent_ / "case-5F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  writeFile(aFile, "x");
  const fs::path elsewhere = folder_.path() / "elsewhere";
  writeFile(elsewhere / "keep", "x");
  const fs::path link = parent_ / "case-6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  fs::create_directory_symlink(elsewhere, link);

  ScratchFolder::removeAbandoned(parent_, "case-");
  // Removed: the killed holder's folder, the hidden folder that was never locked, and the ended
  // owner's folder with its subfolder.
  for (const fs::path &removed : {killed, unlocked, earlier})
    EXPECT_FALSE(fs::exists(removed)) << removed;
  for (const fs::path &kept : {live.path(), earlierLive, otherPrefix, lowerCase, aFile})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  // A missing folder is nothing to do.
  EXPECT_NO_THROW(ScratchFolder::removeAbandoned(parent_ / "missing", "case-"));
}

TEST_F(ScratchFolderTest, FailsWhenTheParentCannotHoldIt) {
  writeFile(folder_.path() / "file", "not a folder");
  // A regular file as the parent makes the constructor throw filesystem_error.
  EXPECT_THROW(ScratchFolder(folder_.path() / "file", "x-"), fs::filesystem_error);
}

} // namespace
