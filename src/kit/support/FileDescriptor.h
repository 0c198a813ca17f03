#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrova {

/// An open file descriptor, closed when the object goes away. A failure to
/// close is ignored: by then everything that mattered has been checked.
class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor &&other) noexcept : descriptor_(other.release()) {}
  FileDescriptor &operator=(FileDescriptor &&other) noexcept;
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;

  /// open(2), tried again when a signal interrupts it. A failure is thrown as
  /// std::filesystem::filesystem_error carrying `what`, the path and errno.
  static FileDescriptor open(const std::filesystem::path &path, int flags, std::string_view what,
                             int mode = 0);
  /// Opens a file to read it whole, as long as it is a regular file: never
  /// through a symbolic link, and never waiting on a FIFO or a device
  /// someone put in its place (the type is checked on the open descriptor,
  /// so nothing can be swapped in between). Anything else is thrown as
  /// std::filesystem::filesystem_error (ELOOP for a link, EISDIR for a
  /// folder, EINVAL for a file of another type). A file that other programs
  /// own, such as their settings, may be a link the user made on purpose:
  /// `Links::followed` reads through it, still to a regular file only.
  /// Whether a symbolic link in the last place of a path is followed.
  enum class Links { refused, followed };
  static FileDescriptor openRegularFile(const std::filesystem::path &path, std::string_view what,
                                        Links links = Links::refused);

  int get() const { return descriptor_; }
  explicit operator bool() const { return descriptor_ >= 0; }
  int release();
  void reset();

private:
  int descriptor_ = -1;
};

/// The whole of a regular file opened as `FileDescriptor::openRegularFile`
/// does, or nothing when it holds more than `limit` bytes: its size is
/// looked at first, so a huge file is never read, and one that grows
/// meanwhile is read no further than the limit. Failures are thrown as
/// `openRegularFile` throws them.
std::optional<std::string>
readRegularFile(const std::filesystem::path &path, std::size_t limit,
                FileDescriptor::Links links = FileDescriptor::Links::refused);

/// Whether a failure is the disk's rather than the file's or the caller's:
/// no space or no inodes left (ENOSPC), over quota, or mounted read-only.
bool isStorageFailure(const std::error_code &error);

/// A std::filesystem::filesystem_error for the current errno.
[[noreturn]] void throwSystemError(std::string_view what, const std::filesystem::path &path);
[[noreturn]] void throwSystemError(std::string_view what, const std::filesystem::path &path,
                                   int errorNumber);

} // namespace kestrova
