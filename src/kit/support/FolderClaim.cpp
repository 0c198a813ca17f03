#include "kit/support/FolderClaim.h"

#include "kit/support/FileDescriptor.h"
#include "kit/support/RetryAfterSignal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrova {

namespace {

/// The claims this thread holds. A second claim on one of the folders is a
/// second lock on a new descriptor; when either is a writing claim it waits
/// for the first one, held by this very thread, forever.
struct HeldClaim {
  FolderClaim::Identity folder;
  FolderClaim::Mode mode;
};
thread_local std::vector<HeldClaim> claimedByThisThread;

} // namespace

FolderClaim::FolderClaim(const std::filesystem::path &folder, Mode mode) {
  FileDescriptor descriptor =
      FileDescriptor::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, "open folder for claim");
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0)
    throwSystemError("claim folder", folder);
  identity_ = {.device = status.st_dev, .inode = status.st_ino};
  if (std::any_of(claimedByThisThread.begin(), claimedByThisThread.end(),
                  [&](const HeldClaim &held) {
                    return held.folder == identity_ &&
                           (held.mode == Mode::writing || mode == Mode::writing);
                  }))
    throwSystemError("claim folder", folder, EDEADLK);
  int operation = mode == Mode::writing ? LOCK_EX : LOCK_SH;
  if (retryAfterSignal(-1, ::flock, descriptor.get(), operation) != 0)
    throwSystemError("claim folder", folder);
  claimedByThisThread.push_back({identity_, mode});
  descriptor_ = descriptor.release();
}

FolderClaim::~FolderClaim() {
  // The latest claim on this folder is this one: claims end in reverse order.
  auto held = std::find_if(claimedByThisThread.rbegin(), claimedByThisThread.rend(),
                           [&](const HeldClaim &claim) { return claim.folder == identity_; });
  if (held != claimedByThisThread.rend())
    claimedByThisThread.erase(std::next(held).base());
  // Closing the only descriptor of the open file description drops the lock.
  (void)::close(descriptor_);
}

} // namespace kestrova
