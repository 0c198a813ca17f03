/*
 * Copies one regular file into a file descriptor, trying copy_file_range, then sendfile, then a
 * buffered read and write loop, and flushing the destination at the end. A transfer answers
 * unsupported only before it has moved a byte, so the next method starts with both offsets still
 * at the start. copyFile wraps this by creating the destination exclusively and deleting it on any
 * failure.
 */
#include "kit/support/FileCopy.h"

#include "kit/support/FileDescriptor.h"
#include "kit/support/RetryAfterSignal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrova {

namespace {

enum class Transfer { done, unsupported };

/// copy_file_range until the end of the source; `unsupported` when the
/// kernel or file systems cannot do it before any byte was copied.
Transfer copyRange(int from, int to, const std::filesystem::path &destination) {
  // Once bytes have moved, both file offsets have advanced, so a fallback would skip or repeat
  // data; any later error is thrown instead.
  bool copiedAny = false;
  for (;;) {
    // Null offsets make the kernel use and advance each descriptor's own offset; 1 << 30 caps each
    // call, and the loop ends when a call copies 0 bytes at the source's end.
    ssize_t copied =
        retryAfterSignal(-1, ::copy_file_range, from, nullptr, to, nullptr, 1 << 30, 0);
    if (copied < 0) {
      // These numbers mean the kernel, the pair of file systems or the descriptor kinds cannot do
      // this copy at all, not that the copy itself failed.
      if (!copiedAny &&
          (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP))
        return Transfer::unsupported;
      throwSystemError("copy", destination);
    }
    if (copied == 0)
      return Transfer::done;
    copiedAny = true;
  }
}

Transfer sendFile(int from, int to, const std::filesystem::path &destination) {
  bool copiedAny = false;
  for (;;) {
    // sendfile takes the destination first, the reverse of copy_file_range.
    ssize_t copied = retryAfterSignal(-1, ::sendfile, to, from, nullptr, 1 << 30);
    if (copied < 0) {
      if (!copiedAny && (errno == ENOSYS || errno == EINVAL))
        return Transfer::unsupported;
      throwSystemError("copy", destination);
    }
    if (copied == 0)
      return Transfer::done;
    copiedAny = true;
  }
}

void readAndWrite(int from, int to, const std::filesystem::path &source,
                  const std::filesystem::path &destination) {
  std::vector<char> buffer(1 << 18);
  for (;;) {
    ssize_t count = retryAfterSignal(-1, ::read, from, buffer.data(), buffer.size());
    if (count < 0)
      throwSystemError("read", source);
    if (count == 0)
      return;
    // write may take fewer bytes than asked, so the rest of each chunk is written until all count
    // bytes are out.
    for (ssize_t done = 0; done < count;) {
      ssize_t written = retryAfterSignal(-1, ::write, to, buffer.data() + done,
                                         static_cast<size_t>(count - done));
      if (written < 0)
        throwSystemError("write", destination);
      done += written;
    }
  }
}

} // namespace

void copyFileInto(const std::filesystem::path &source, int destination,
                  const std::filesystem::path &destinationPath) {
  FileDescriptor from = FileDescriptor::openRegularFile(source, "open for copy");
  if (copyRange(from.get(), destination, destinationPath) == Transfer::unsupported &&
      sendFile(from.get(), destination, destinationPath) == Transfer::unsupported)
    readAndWrite(from.get(), destination, source, destinationPath);
  if (retryAfterSignal(-1, ::fsync, destination) != 0)
    throwSystemError("fsync", destinationPath);
}

void copyFile(const std::filesystem::path &source, const std::filesystem::path &destination) {
  // O_EXCL makes an existing destination fail with EEXIST instead of being overwritten; O_NOFOLLOW
  // refuses a symbolic link at that name.
  FileDescriptor to = FileDescriptor::open(
      destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, "create copy", 0666);
  try {
    copyFileInto(source, to.get(), destination);
    if (closeDescriptor(to.release()) != 0)
      throwSystemError("close", destination);
  } catch (...) {
    // If close was what failed, release has already emptied the object, so reset closes nothing
    // twice.
    to.reset();
    (void)::unlink(destination.c_str());
    throw;
  }
}

} // namespace kestrova
