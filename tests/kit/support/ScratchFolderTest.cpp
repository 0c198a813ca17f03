#include "kit/support/ScratchFolder.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>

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

TEST_F(ScratchFolderTest, FailsWhenTheParentCannotHoldIt) {
  writeFile(folder_.path() / "file", "not a folder");
  EXPECT_THROW(ScratchFolder(folder_.path() / "file", "x-"), fs::filesystem_error);
}

} // namespace
