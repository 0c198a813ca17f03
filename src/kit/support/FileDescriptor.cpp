/*
 * Holds a POSIX file descriptor that closes itself, with helpers that open files, read a regular
 * file up to a size limit, and turn error numbers into std::filesystem::filesystem_error. Moving
 * hands the number over through release and reset closes what is held, so one descriptor is never
 * owned by two objects. openRegularFile checks the type with fstat on the descriptor it just
 * opened, so the path cannot be swapped between the check and the use. isStorageFailure picks out
 * errors of a full or read-only disk.
 */
#include "kit/support/FileDescriptor.h"

#include "kit/support/RetryAfterSignal.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrova {

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
  // Without this test a self-move would close the descriptor in reset and leave the object empty.
  if (this != &other) {
    reset();
    descriptor_ = other.release();
  }
  return *this;
}

FileDescriptor FileDescriptor::open(const std::filesystem::path &path, int flags,
                                    std::string_view what, int mode) {
  const int descriptor = retryAfterSignal(-1, ::open, path.c_str(), flags, mode);
  if (descriptor < 0)
    throwSystemError(what, path);
  return FileDescriptor(descriptor);
}

FileDescriptor FileDescriptor::openRegularFile(const std::filesystem::path &path,
                                               std::string_view what, Links links) {
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a
  // writer; on a regular file it changes nothing, so it stays set.
  FileDescriptor opened = open(path,
                               O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                   (links == Links::refused ? O_NOFOLLOW : 0),
                               what);
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0)
    throwSystemError(what, path);
  if (!S_ISREG(status.st_mode))
    throwSystemError(what, path, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  return opened;
}

int FileDescriptor::release() {
  int descriptor = descriptor_;
  descriptor_ = -1;
  return descriptor;
}

void FileDescriptor::reset() {
  if (descriptor_ >= 0)
    (void)::close(descriptor_);
  descriptor_ = -1;
}

std::optional<std::string> readRegularFile(const std::filesystem::path &path, std::size_t limit,
                                           FileDescriptor::Links links) {
  FileDescriptor descriptor = FileDescriptor::openRegularFile(path, "read", links);
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0)
    throwSystemError("read", path);
  // A file larger than limit is refused from its stat size before any read; with limit 1024 and
  // st_size 2000 the answer is absent at once.
  if (static_cast<std::uintmax_t>(status.st_size) > limit)
    return std::nullopt;
  std::string contents;
  contents.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t count = retryAfterSignal(-1, ::read, descriptor.get(), buffer, sizeof buffer);
    if (count < 0)
      throwSystemError("read", path);
    if (count == 0)
      return contents;
    // Checked again while reading because the file can grow after the fstat; the first chunk that
    // takes the total past limit gives absent.
    if (contents.size() + static_cast<std::size_t>(count) > limit)
      return std::nullopt;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

void throwSystemError(std::string_view what, const std::filesystem::path &path) {
  // errno is read here, so this must be called straight after the failing system call, before
  // anything else can change errno.
  throwSystemError(what, path, errno);
}

void throwSystemError(std::string_view what, const std::filesystem::path &path, int errorNumber) {
  throw std::filesystem::filesystem_error(std::string(what), path,
                                          std::error_code(errorNumber, std::generic_category()));
}

bool isStorageFailure(const std::error_code &error) {
  // Only POSIX error numbers are judged; another category could use the same values for unrelated
  // errors.
  if (error.category() != std::generic_category() && error.category() != std::system_category())
    return false;
  const int number = error.value();
  return number == ENOSPC || number == EDQUOT || number == EROFS;
}

} // namespace kestrova
