/*
 * Finds or makes folders that only the effective user can reach, and trusts an existing entry only
 * after lstat shows a real directory owned by that user with no group or other permission bits.
 * The working folder tries a fixed list of candidates in order; each is created if missing and
 * then checked, and the first that passes is used. A fresh folder instead gets an unused random
 * name from mkdtemp.
 */
#include "kit/support/TemporaryDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

bool madePrivate(const std::filesystem::path &path) {
  // EEXIST is not a failure: an entry that is already there is used only if the check below
  // passes.
  if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST)
    return false;
  return isPrivateDirectory(path);
}

std::optional<std::filesystem::path> runtimeDirectory() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or non-private value is ignored, so callers fall back to the temporary directory.
  if (!runtime || runtime[0] != '/' || !isPrivateDirectory(runtime))
    return std::nullopt;
  return std::filesystem::path(runtime);
}

} // namespace

// lstat, not stat: a symbolic link is never taken for the folder it names.
bool isPrivateDirectory(const std::filesystem::path &path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::optional<std::filesystem::path> freshPrivateDirectory(const std::filesystem::path &parent,
                                                           std::string_view prefix) {
  std::string pattern = (parent / prefix).string() + "XXXXXX";
  // mkdtemp makes the folder with mode 0700 under a name nobody held.
  if (!::mkdtemp(pattern.data()))
    return std::nullopt;
  // mkdtemp rewrote the six X's of pattern in place, so pattern now names the folder it made.
  return std::filesystem::path(pattern);
}

std::filesystem::path privateRuntimeDirectory() {
  return runtimeDirectory().value_or(userTemporaryDirectory());
}

std::filesystem::path userTemporaryDirectory() {
  const char *tmpdir = std::getenv("TMPDIR");
  if (tmpdir && tmpdir[0] == '/')
    return std::filesystem::path(tmpdir);
  return std::filesystem::path("/tmp");
}

std::optional<std::filesystem::path>
privateWorkingDirectory(const std::filesystem::path &location) {
  std::error_code ignored;
  // Errors are ignored: if the parent is still missing, mkdir fails below and the fallbacks are
  // tried.
  std::filesystem::create_directories(location.parent_path(), ignored);
  if (madePrivate(location))
    return location;
  std::filesystem::path beside = location;
  // For effective user 1000, /tmp/work becomes /tmp/work-1000.
  beside += "-" + std::to_string(::geteuid());
  if (madePrivate(beside))
    return beside;
  if (std::optional<std::filesystem::path> runtime = runtimeDirectory())
    if (std::filesystem::path there = *runtime / location.filename(); madePrivate(there))
      return there;
  return std::nullopt;
}

} // namespace kestrova
