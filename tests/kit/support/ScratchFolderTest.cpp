#include "kit/support/ScratchFolder.h"

#include "kit/support/Uuid.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {

namespace fs = std::filesystem;

mode_t mode(const fs::path &path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class ScratchFolderTest : public ::testing::Test {
protected:
  ScratchFolderTest() { ::unsetenv("KESTROVA_KEEP_SCRATCH"); }
  ~ScratchFolderTest() override { ::unsetenv("KESTROVA_KEEP_SCRATCH"); }

  ScopedTemporaryFolder folder_;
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

    const ScratchFolder other(parent_, "upload-");
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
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
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(ScratchFolderTest, AMoveHandsTheFolderOverOnce) {
  ScratchFolder first(parent_, "a-");
  const fs::path path = first.path();
  {
    ScratchFolder second(std::move(first));
    EXPECT_EQ(second.path(), path);
    EXPECT_TRUE(first.path().empty());
  }
  // The moved-from object no longer owns anything: the folder went with the
  // second one only.
  EXPECT_FALSE(fs::exists(path));

  ScratchFolder third(parent_, "b-");
  const fs::path replaced = third.path();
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
    const ScratchFolder scratch(parent_, "inspect-");
    inspected = scratch.path();
  }
  EXPECT_TRUE(fs::is_directory(inspected));

  ::setenv("KESTROVA_KEEP_SCRATCH", "0", 1);
  fs::path removed;
  {
    const ScratchFolder scratch(parent_, "gone-");
    removed = scratch.path();
  }
  EXPECT_FALSE(fs::exists(removed));
}

TEST_F(ScratchFolderTest, AnOwnerNamedFolderTellsWhoseItIs) {
  const ScratchFolder owned(parent_, "case-", ScratchFolder::Naming::owner);
  EXPECT_EQ(ScratchFolder::owner(owned.path().filename().string(), "case-"), ProcessRun::current());
  EXPECT_EQ(mode(owned.path()), 0700u);
  const ScratchFolder random(parent_, "case-");
  EXPECT_EQ(ScratchFolder::owner(random.path().filename().string(), "case-"), std::nullopt);

  const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  struct Case {
    std::string name;
    std::optional<ProcessRun> owner;
  };
  const Case cases[] = {
      {"case-4242-1712345678901234-" + uuid, ProcessRun{4242, 1712345678901234}},
      {"case-1-0-" + uuid, ProcessRun{1, 0}},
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

TEST_F(ScratchFolderTest, OnlyFoldersOfEndedOwnersAreRemovedAsAbandoned) {
  // A process run that has ended: a child that exited and was reaped.
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const ProcessRun ended{child, 1};
  const std::string uuid = "-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

  const ScratchFolder live(parent_, "case-", ScratchFolder::Naming::owner);
  const fs::path abandoned = parent_ / ("case-" + ended.name() + uuid);
  fs::create_directories(abandoned / "prepared");
  writeFile(abandoned / "prepared" / "1.jpg", "copy");
  const fs::path otherPrefix = parent_ / ("upload-" + ended.name() + uuid);
  fs::create_directory(otherPrefix);
  const fs::path aFile =
      parent_ / ("case-" + ended.name() + "-1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
  writeFile(aFile, "x");
  // A link planted under such a name is neither followed nor removed.
  const fs::path elsewhere = folder_.path() / "elsewhere";
  writeFile(elsewhere / "keep", "x");
  const fs::path link =
      parent_ / ("case-" + ended.name() + "-2F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
  fs::create_directory_symlink(elsewhere, link);
  const ScratchFolder random(parent_, "case-");

  ScratchFolder::removeAbandoned(parent_, "case-");
  EXPECT_FALSE(fs::exists(abandoned));
  for (const fs::path &kept : {live.path(), otherPrefix, aFile, random.path()})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  // A missing folder is nothing to do.
  EXPECT_NO_THROW(ScratchFolder::removeAbandoned(parent_ / "missing", "case-"));
}

TEST_F(ScratchFolderTest, FailsWhenTheParentCannotHoldIt) {
  writeFile(folder_.path() / "file", "not a folder");
  EXPECT_THROW(ScratchFolder(folder_.path() / "file", "x-"), fs::filesystem_error);
}

} // namespace
