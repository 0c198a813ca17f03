// The working directory in a temporary folder every user can write to (mode
// 1777, as /tmp), where anyone may have planted an entry under its name.

#include "kit/support/TemporaryDirectory.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {

namespace fs = std::filesystem;

/// Another user's id, for entries planted by someone else; only root can
/// give a folder away.
constexpr uid_t otherUser = 65534;

// What lstat reports of an entry: its owning user and its permission bits, including setuid,
// setgid and sticky (st_mode & 07777).
struct Owner {
  uid_t user;
  mode_t mode;
};

// Uses lstat, so a symbolic link is described itself rather than its target; a failing lstat
// records a test failure and returns the zeroed fields.
Owner owner(const fs::path &path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return {status.st_uid, static_cast<mode_t>(status.st_mode & 07777)};
}

class TemporaryDirectoryTest : public ::testing::Test {
protected:
  // Runs after every member is initialised in declaration order, so folder_ exists before shared_
  // is derived from it; shared_ then gets mode 1777 like /tmp.
  TemporaryDirectoryTest() {
    fs::create_directory(shared_);
    fs::permissions(shared_, fs::perms::all | fs::perms::sticky_bit);
  }

  ScopedTemporaryFolder folder_;
  /// No runtime folder unless a case sets one.
  ScopedEnvironmentVariable runtime_{"XDG_RUNTIME_DIR", std::nullopt};
  const fs::path shared_ = folder_.path() / "tmp";
  const fs::path location_ = shared_ / "kestrova-mcp";
  // The fallback name carries the effective user id; for user 1000 it is "kestrova-mcp-1000".
  const fs::path beside_ = shared_ / ("kestrova-mcp-" + std::to_string(::geteuid()));
};

TEST_F(TemporaryDirectoryTest, UsesOnlyARealPrivateFolderOfThisUser) {
  const fs::path victim = folder_.path() / "victim";
  enum class Expect { location, beside, none };
  struct Case {
    std::string name;
    std::function<void()> plant;
    Expect expect;
    bool needsRoot = false;
  };
  // Each case plants something under one or both names before the call; Expect says which name
  // must be chosen, or that none may be.
  const Case cases[] = {
      {"nothing there", [] {}, Expect::location},
      {"our private folder",
       [&] {
         fs::create_directory(location_);
         fs::permissions(location_, fs::perms::owner_all);
       },
       Expect::location},
      {"our folder readable by others",
       [&] {
         fs::create_directory(location_);
         fs::permissions(location_, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
       },
       Expect::beside},
      {"a symbolic link to a private folder",
       [&] {
         fs::create_directory(victim);
         fs::permissions(victim, fs::perms::owner_all);
         fs::create_directory_symlink(victim, location_);
       },
       Expect::beside},
      {"a regular file", [&] { writeFile(location_, "x"); }, Expect::beside},
      {"another user's private folder",
       [&] {
         fs::create_directory(location_);
         fs::permissions(location_, fs::perms::owner_all);
         ASSERT_EQ(::chown(location_.c_str(), otherUser, otherUser), 0);
       },
       Expect::beside, /*needsRoot=*/true},
      {"both names planted",
       [&] {
         fs::create_directory(victim);
         fs::create_directory_symlink(victim, location_);
         fs::create_directory_symlink(victim, beside_);
       },
       Expect::none},
      {"another user's folder, ours beside it",
       [&] {
         fs::create_directory(location_);
         ASSERT_EQ(::chown(location_.c_str(), otherUser, otherUser), 0);
         fs::create_directory(beside_);
         fs::permissions(beside_, fs::perms::owner_all);
       },
       Expect::beside, /*needsRoot=*/true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that chown to another user can only be set up as root, so they are skipped otherwise.
    if (c.needsRoot && ::geteuid() != 0)
      continue;
    // Clears all three paths first, so a folder or link planted by one case cannot decide the
    // next.
    for (const fs::path &path : {location_, beside_, victim})
      fs::remove_all(path);
    c.plant();

    // Only location_ is passed; the beside_ name is derived from it by privateWorkingDirectory.
    const std::optional<fs::path> folder = privateWorkingDirectory(location_);
    if (c.expect == Expect::none) {
      EXPECT_FALSE(folder);
      continue;
    }
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, c.expect == Expect::location ? location_ : beside_);
    EXPECT_EQ(owner(*folder).user, ::geteuid());
    // Whatever is chosen must be ours with mode exactly 0700; our own folder with mode 0755 is
    // passed over for beside_, so a pre-existing folder is not widened or reused as it stands.
    EXPECT_EQ(owner(*folder).mode, 0700u);
    // A folder planted elsewhere is never written into.
    if (fs::exists(victim)) {
      // Guards against writing through a planted symbolic link into the folder it points at.
      EXPECT_TRUE(fs::is_empty(victim));
    }
  }
}

// With both shared names planted as links, XDG_RUNTIME_DIR is the last place left, and it is used
// only when it is private.
TEST_F(TemporaryDirectoryTest, WithBothNamesTakenTheRuntimeFolderServesWhenItIsPrivate) {
  const fs::path victim = folder_.path() / "victim";
  fs::create_directory(victim);
  fs::create_directory_symlink(victim, location_);
  fs::create_directory_symlink(victim, beside_);
  const fs::path runtime = folder_.path() / "run";
  fs::create_directory(runtime);

  // A runtime folder open to others is no better than the shared one.
  fs::permissions(runtime, fs::perms::all);
  {
    const ScopedEnvironmentVariable set("XDG_RUNTIME_DIR", runtime.string());
    // A runtime folder with mode 0777 yields no folder at all, not one inside it.
    EXPECT_EQ(privateWorkingDirectory(location_), std::nullopt);
  }
  fs::permissions(runtime, fs::perms::owner_all);
  // Set again after the mode change, in a new scope, since the earlier setting ended with its
  // block.
  const ScopedEnvironmentVariable set("XDG_RUNTIME_DIR", runtime.string());
  // Inside the runtime folder the name is location_'s file name, "kestrova-mcp".
  EXPECT_EQ(privateWorkingDirectory(location_), runtime / "kestrova-mcp");
  EXPECT_EQ(owner(runtime / "kestrova-mcp").mode, 0700u);
  EXPECT_TRUE(fs::is_empty(victim));

  // Each call to freshPrivateDirectory makes a new 0700 folder whose name starts with the prefix;
  // a second call must return a different path.
  const std::optional<fs::path> fresh = freshPrivateDirectory(runtime, "kestrova-app-");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->filename().string().starts_with("kestrova-app-"));
  EXPECT_EQ(owner(*fresh).mode, 0700u);
  EXPECT_NE(freshPrivateDirectory(runtime, "kestrova-app-"), fresh);
}

// The missing a and b levels above the requested folder must be created rather than causing a
// failure.
TEST_F(TemporaryDirectoryTest, CreatesMissingParents) {
  const fs::path deep = shared_ / "a" / "b" / "kestrova-mcp";
  EXPECT_EQ(privateWorkingDirectory(deep), deep);
  EXPECT_EQ(owner(deep).mode, 0700u);
}

} // namespace
