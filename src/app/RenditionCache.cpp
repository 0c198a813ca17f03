#include "app/RenditionCache.h"

#include "kit/support/AtomicFile.h"
#include "kit/support/FileContents.h"
#include "kit/support/TemporaryDirectory.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace kestrova {

/// What the copies of one cache know of its folder: the bytes its kept
/// files take (read from the folder on first need, then counted as files
/// are kept, and read again whenever the limit is passed, since other
/// processes keep files there too), and a folder of its own to remove at
/// the end when the user's cache folder could not be used.
struct RenditionCache::Usage {
  std::mutex mutex;
  std::optional<std::uint64_t> keptBytes;
  std::optional<std::filesystem::path> ownFolder;

  ~Usage() {
    if (ownFolder) {
      std::error_code ignored;
      std::filesystem::remove_all(*ownFolder, ignored);
    }
  }
};

namespace {

struct KeptFile {
  std::filesystem::path path;
  std::uint64_t size;
  timespec lastUse;
};

/// The kept files in `folder`: regular files under key names. Links, the
/// scratch folders of files being made and anything else are not counted.
std::vector<KeptFile> keptFiles(const std::filesystem::path &folder) {
  std::vector<KeptFile> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (!RenditionCache::isKey(it->path().filename().string()))
      continue;
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
      files.push_back({it->path(), static_cast<std::uint64_t>(status.st_size), status.st_mtim});
  }
  return files;
}

std::uint64_t totalSize(const std::vector<KeptFile> &files) {
  std::uint64_t total = 0;
  for (const KeptFile &file : files)
    total += file.size;
  return total;
}

std::uint64_t limitFrom(const char *mebibytes) {
  if (!mebibytes)
    return RenditionCache::defaultLimitBytes;
  std::string_view text(mebibytes);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > (std::uint64_t{1} << 40))
    return RenditionCache::defaultLimitBytes;
  return value << 20;
}

} // namespace

RenditionCache::RenditionCache(std::optional<std::filesystem::path> folder,
                               std::uint64_t limitBytes)
    : folder_(std::move(folder)), limitBytes_(limitBytes), usage_(std::make_shared<Usage>()) {}

RenditionCache RenditionCache::forUser(const char *xdgCacheHome, const char *home,
                                       const char *limitMiB) {
  const std::uint64_t limit = limitFrom(limitMiB);
  std::optional<std::filesystem::path> base;
  if (xdgCacheHome && xdgCacheHome[0] == '/')
    base = std::filesystem::path(xdgCacheHome);
  else if (home && home[0] == '/')
    base = std::filesystem::path(home) / ".cache";
  if (base) {
    const std::filesystem::path folder = *base / "kestrova";
    std::error_code ignored;
    std::filesystem::create_directories(*base, ignored);
    ::mkdir(folder.c_str(), S_IRWXU);
    if (isPrivateDirectory(folder))
      return RenditionCache(folder / "renditions", limit);
  }
  // Someone else's folder (or a link) under the cache's name, or no home:
  // a fresh folder of this run's own, never one that another user made.
  std::optional<std::filesystem::path> own =
      freshPrivateDirectory(privateRuntimeDirectory(), "kestrova-cache-");
  if (!own)
    return RenditionCache(std::nullopt, limit);
  RenditionCache cache(*own / "renditions", limit);
  cache.usage_->ownFolder = own;
  return cache;
}

RenditionCache RenditionCache::inUserCache() {
  return forUser(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"),
                 std::getenv(std::string(limitVariable).c_str()));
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
  // Its modification time is its last use: what was used last goes last.
  ::utimensat(AT_FDCWD, file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return file;
}

std::optional<std::string> RenditionCache::obtain(std::string_view key, const Maker &make) const {
  if (std::optional<std::filesystem::path> file = kept(key))
    if (std::optional<std::string> bytes = fileContents(*file); bytes && !bytes->empty())
      return bytes;
  std::optional<std::string> made = make();
  if (made && folder_)
    keep(key, *made);
  return made;
}

void RenditionCache::keep(std::string_view key, const std::string &bytes) const {
  // The folder is this user's alone; a failure to keep the file (a full
  // disk) only costs making it again. Nothing is flushed to the disk first:
  // a request waiting on two flushes of a busy disk would wait for something
  // that can be made again.
  std::error_code ignored;
  std::filesystem::create_directory(*folder_, ignored);
  try {
    writeFileAtomically(*folder_ / std::string(key), bytes, WriteDurability::remakeable);
  } catch (const std::filesystem::filesystem_error &) {
    return;
  }
  std::lock_guard lock(usage_->mutex);
  if (!usage_->keptBytes)
    usage_->keptBytes = totalSize(keptFiles(*folder_));
  else
    *usage_->keptBytes += bytes.size();
  if (*usage_->keptBytes <= limitBytes_)
    return;
  std::vector<KeptFile> files = keptFiles(*folder_);
  std::ranges::sort(files, [](const KeptFile &a, const KeptFile &b) {
    return a.lastUse.tv_sec != b.lastUse.tv_sec ? a.lastUse.tv_sec < b.lastUse.tv_sec
                                                : a.lastUse.tv_nsec < b.lastUse.tv_nsec;
  });
  std::uint64_t total = totalSize(files);
  const std::uint64_t target = limitBytes_ / 10 * 9;
  for (const KeptFile &file : files) {
    if (total <= target)
      break;
    if (std::filesystem::remove(file.path, ignored))
      total -= file.size;
  }
  usage_->keptBytes = total;
}

} // namespace kestrova
