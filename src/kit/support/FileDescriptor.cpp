#include "kit/support/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kestrova {

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
  if (this != &other) {
    reset();
    descriptor_ = other.release();
  }
  return *this;
}

FileDescriptor FileDescriptor::open(const std::filesystem::path &path, int flags,
                                    std::string_view what, int mode) {
  for (;;) {
    int descriptor = ::open(path.c_str(), flags, mode);
    if (descriptor >= 0)
      return FileDescriptor(descriptor);
    if (errno != EINTR)
      throwSystemError(what, path);
  }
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

void throwSystemError(std::string_view what, const std::filesystem::path &path) {
  throwSystemError(what, path, errno);
}

void throwSystemError(std::string_view what, const std::filesystem::path &path, int errorNumber) {
  throw std::filesystem::filesystem_error(std::string(what), path,
                                          std::error_code(errorNumber, std::generic_category()));
}

} // namespace kestrova
