/*
 * Tests `writeFileAtomically`: creating and replacing whole files under both durabilities, the
 * mode a new file gets, failures that leave the folder untouched, refusal in a read-only folder,
 * and a writer killed mid-write that must leave one complete version. Tests that need a separate
 * process fork a child and judge it by its exit status or by the signal that ended it.
 */
#include "kit/support/AtomicFile.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrova::test {

namespace {

// Sorted, so the comparisons do not depend on directory order; unlike `folderEntries`, this throws
// if the folder is missing.
std::vector<std::string> entries(const std::filesystem::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

// Every durability-sensitive test runs once per value listed here.
constexpr WriteDurability durabilities[] = {WriteDurability::durable, WriteDurability::remakeable};

TEST(AtomicFileTest, CreatesAndReplacesWholeFilesLeavingNothingElseBehind) {
  for (WriteDurability durability : durabilities) {
    SCOPED_TRACE(static_cast<int>(durability));
    ScopedTemporaryFolder folder;
    std::filesystem::path target = folder.path() / "case.json";
    writeFileAtomically(target, "first", durability);
    EXPECT_EQ(readFile(target), "first");
    writeFileAtomically(target, "second, longer", durability);
    EXPECT_EQ(readFile(target), "second, longer");
    writeFileAtomically(target, "", durability);
    EXPECT_EQ(readFile(target), "");
    // Only the target remains, so no temporary file is left behind after three writes.
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"case.json"});
  }
}

TEST(AtomicFileTest, ANewFileGetsTheModeOfAnOrdinaryNewFile) {
  ScopedTemporaryFolder folder;
  // Fixing the mask makes the expected mode exact: 0666 with 022 masked out is 0644. The old mask
  // is restored straight after.
  mode_t mask = ::umask(022);
  writeFileAtomically(folder.path() / "record.json", "{}");
  ::umask(mask);
  struct stat status {};
  ASSERT_EQ(::stat((folder.path() / "record.json").c_str(), &status), 0);
  // Only the permission bits are compared, not the file type bits.
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST(AtomicFileTest, AFailedWriteLeavesTheFolderAsItWas) {
  ScopedTemporaryFolder folder;
  std::filesystem::create_directory(folder.path() / "folder");
  writeFile(folder.path() / "folder" / "inside", "kept");
  struct Case {
    std::filesystem::path target;
    int errorNumber;
  };
  // A missing parent folder must fail with ENOENT, and a target that is a directory must fail with
  // EISDIR.
  const Case cases[] = {
      {folder.path() / "missing" / "case.json", ENOENT},
      {folder.path() / "folder", EISDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    try {
      writeFileAtomically(c.target, "new");
      ADD_FAILURE() << "no failure";
    } catch (const std::filesystem::filesystem_error &error) {
      EXPECT_EQ(error.code().value(), c.errorNumber);
    }
    // After each failure the folder still holds only "folder", and the file inside it is
    // unchanged.
    EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"folder"});
    EXPECT_EQ(readFile(folder.path() / "folder" / "inside"), "kept");
  }
}

TEST(AtomicFileTest, AReadOnlyFolderRefusesWithPermissionDenied) {
  ScopedTemporaryFolder folder;
  writeFile(folder.path() / "case.json", "old");
  using std::filesystem::perms;
  // Every write bit is removed, while reading and listing stay allowed.
  std::filesystem::permissions(folder.path(), perms::owner_read | perms::owner_exec |
                                                  perms::group_read | perms::group_exec |
                                                  perms::others_read | perms::others_exec);
  // Permissions do not bind the superuser, so as root the write is tried by
  // a child that has become an ordinary user.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes tell the cases apart: 0 for EACCES, 2 when privileges could not be dropped, 3 for
    // any other filesystem error, and 4 when the write succeeded.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    try {
      writeFileAtomically(folder.path() / "case.json", "new");
    } catch (const std::filesystem::filesystem_error &error) {
      ::_exit(error.code().value() == EACCES ? 0 : 3);
    }
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // Write permission is restored before reading back; the old contents must have survived the
  // refused write.
  std::filesystem::permissions(folder.path(), perms::owner_all);
  EXPECT_EQ(readFile(folder.path() / "case.json"), "old");
}

TEST(AtomicFileTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
  for (WriteDurability durability : durabilities) {
    SCOPED_TRACE(static_cast<int>(durability));
    ScopedTemporaryFolder folder;
    std::filesystem::path target = folder.path() / "case.json";
    // Large enough that a kill often lands in the middle of writing one.
    const std::string versions[] = {std::string(3 << 20, 'a'), std::string(2 << 20, 'b')};
    writeFileAtomically(target, versions[0], durability);
    // A fixed seed makes the sequence of kill delays the same on every run.
    std::mt19937 random(20261216);
    for (int round = 0; round < 8; ++round) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        try {
          // The child alternates the two versions forever, so the kill lands during some write. An
          // exception ends it with status 1, which the `WIFSIGNALED` check then reports.
          for (std::size_t i = 0;; ++i)
            writeFileAtomically(target, versions[i % 2], durability);
        } catch (...) {
          ::_exit(1);
        }
      }
      ::usleep(std::uniform_int_distribution<useconds_t>(1000, 60000)(random));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status)) << "the writer failed before it was killed";
      std::string contents = readFile(target);
      // Whatever moment the kill hit, the target must equal one version in full.
      EXPECT_TRUE(contents == versions[0] || contents == versions[1])
          << "round " << round << ": " << contents.size() << " bytes";
    }
  }
}

} // namespace kestrova::test
