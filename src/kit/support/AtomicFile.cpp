#include "kit/support/AtomicFile.h"

#include "kit/support/FileDescriptor.h"
#include "kit/support/RetryAfterSignal.h"
#include "kit/support/Uuid.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kestrova {

namespace {

constexpr std::string_view temporaryPrefix = ".kestrova-";
constexpr std::string_view temporarySuffix = ".tmp";

void writeAll(int descriptor, std::string_view contents, const std::filesystem::path &path) {
  while (!contents.empty()) {
    ssize_t written = retryAfterSignal(-1, ::write, descriptor, contents.data(), contents.size());
    if (written < 0)
      throwSystemError("write", path);
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
}

void syncDescriptor(int descriptor, const std::filesystem::path &path) {
  if (retryAfterSignal(-1, ::fsync, descriptor) != 0)
    throwSystemError("fsync", path);
}

} // namespace

bool isAtomicWriteTemporary(std::string_view name) {
  return name.size() > temporaryPrefix.size() + temporarySuffix.size() &&
         name.starts_with(temporaryPrefix) && name.ends_with(temporarySuffix);
}

void writeFileAtomically(const std::filesystem::path &target, std::string_view contents,
                         WriteDurability durability) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty())
    folder = ".";
  std::filesystem::path temporary =
      folder /
      (std::string(temporaryPrefix) + Uuid::random().lowercased() + std::string(temporarySuffix));

  FileDescriptor descriptor =
      FileDescriptor::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           "create temporary file", 0666);
  try {
    writeAll(descriptor.get(), contents, temporary);
    if (durability == WriteDurability::durable)
      syncDescriptor(descriptor.get(), temporary);
    if (closeDescriptor(descriptor.release()) != 0)
      throwSystemError("close", temporary);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
      throwSystemError("rename", target);
  } catch (...) {
    (void)::unlink(temporary.c_str());
    throw;
  }

  if (durability != WriteDurability::durable)
    return;
  // The new name is only durable once the folder's own entry list is on disk.
  // The replacement is already what every reader sees, so a failure here is
  // not reported: a caller told "not written" would undo work (delete the
  // files a new manifest refers to) that is in fact in place.
  int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderDescriptor >= 0) {
    (void)retryAfterSignal(-1, ::fsync, folderDescriptor);
    (void)::close(folderDescriptor);
  }
}

} // namespace kestrova
