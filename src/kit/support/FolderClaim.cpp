#include "kit/support/FolderClaim.h"

#include "kit/support/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrova {

FolderClaim::FolderClaim(const std::filesystem::path &folder, Mode mode) {
  FileDescriptor descriptor =
      FileDescriptor::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, "open folder for claim");
  int operation = mode == Mode::writing ? LOCK_EX : LOCK_SH;
  while (::flock(descriptor.get(), operation) != 0) {
    if (errno != EINTR)
      throwSystemError("claim folder", folder);
  }
  descriptor_ = descriptor.release();
}

FolderClaim::~FolderClaim() {
  // Closing the only descriptor of the open file description drops the lock.
  (void)::close(descriptor_);
}

} // namespace kestrova
