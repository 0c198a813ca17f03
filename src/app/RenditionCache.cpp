#include "app/RenditionCache.h"

#include "kit/support/AtomicFile.h"
#include "kit/support/FileContents.h"
#include "kit/support/TemporaryDirectory.h"

#include <cassert>
#include <sys/stat.h>

namespace kestrova {

RenditionCache::RenditionCache(std::optional<std::filesystem::path> folder)
    : folder_(std::move(folder)) {}

RenditionCache RenditionCache::inWorkingFolder() {
  std::optional<std::filesystem::path> working =
      privateWorkingDirectory(userTemporaryDirectory() / "kestrova-mcp");
  if (!working)
    return RenditionCache(std::nullopt);
  return RenditionCache(*working / "renditions");
}

bool RenditionCache::isKey(std::string_view key) {
  if (key.empty() || key.size() > 200 || key.front() == '.')
    return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

std::optional<std::filesystem::path> RenditionCache::kept(std::string_view key) const {
  assert(isKey(key));
  if (!folder_)
    return std::nullopt;
  std::filesystem::path file = *folder_ / std::string(key);
  // lstat: a link planted in the folder is not a kept file.
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  return file;
}

std::optional<std::string> RenditionCache::obtain(std::string_view key, const Maker &make) const {
  if (std::optional<std::filesystem::path> file = kept(key))
    if (std::optional<std::string> bytes = fileContents(*file); bytes && !bytes->empty())
      return bytes;
  std::optional<std::string> made = make();
  if (!made || !folder_)
    return made;
  // The folder is inside the private working folder, which was checked to be
  // this user's alone; a failure to keep the file only costs making it again.
  // Nothing is flushed to the disk first: a request waiting on two flushes
  // of a busy disk would wait for something that can be made again.
  std::error_code ignored;
  std::filesystem::create_directory(*folder_, ignored);
  try {
    writeFileAtomically(*folder_ / std::string(key), *made, WriteDurability::remakeable);
  } catch (const std::filesystem::filesystem_error &) {
  }
  return made;
}

} // namespace kestrova
