/*
 * Tests `FileDescriptor::openRegularFile`: it must open a regular file and refuse a symlink, a
 * FIFO, a directory and a missing name, each with the specific `errno` carried by a
 * `filesystem_error`. The symlink points at a real readable file, so its refusal comes from the
 * link itself, not from its target.
 */
#include "kit/support/FileDescriptor.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

namespace kestrova::test {
namespace {

TEST(FileDescriptorTest, OpensOnlyRegularFilesToRead) {
  ScopedTemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "file";
  writeFile(file, "bytes");
  std::filesystem::create_symlink(file, folder.path() / "link");
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);

  EXPECT_TRUE(FileDescriptor::openRegularFile(file, "read"));
  struct Case {
    std::string name;
    int error;
  };
  // Nothing writes to the FIFO: a blocking open would never return.
  const Case refused[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"", EISDIR}, {"missing", ENOENT}};
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    try {
      FileDescriptor::openRegularFile(folder.path() / c.name, "read");
      ADD_FAILURE() << "opened";
    } catch (const std::filesystem::filesystem_error &error) {
      // The exception's error code must be exactly the expected one; any other failure kind
      // propagates out and fails the test.
      EXPECT_EQ(error.code().value(), c.error);
    }
  }
}

} // namespace
} // namespace kestrova::test
