#include "kit/support/TemporaryDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

/// lstat, not stat: a symbolic link is never taken for the folder it names.
bool isPrivateDirectory(const std::filesystem::path &path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool madePrivate(const std::filesystem::path &path) {
  if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST)
    return false;
  return isPrivateDirectory(path);
}

} // namespace

std::filesystem::path userTemporaryDirectory() {
  const char *tmpdir = std::getenv("TMPDIR");
  if (tmpdir && tmpdir[0] == '/')
    return std::filesystem::path(tmpdir);
  return std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path>
privateWorkingDirectory(const std::filesystem::path &location) {
  std::error_code ignored;
  std::filesystem::create_directories(location.parent_path(), ignored);
  if (madePrivate(location))
    return location;
  std::filesystem::path beside = location;
  beside += "-" + std::to_string(::geteuid());
  if (madePrivate(beside))
    return beside;
  return std::nullopt;
}

} // namespace kestrova
