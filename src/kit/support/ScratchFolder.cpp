#include "kit/support/ScratchFolder.h"

#include "kit/support/FileDescriptor.h"
#include "kit/support/RetryAfterSignal.h"
#include "kit/support/Uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrova {

namespace {

/// An upper-case UUID, as held folders carry it after their prefix.
constexpr std::size_t uuidLength = 36;

/// "-" and an upper-case UUID, after the owner in a name of `ownedName`.
constexpr std::size_t uuidSuffixLength = uuidLength + 1;

/// Whether `name` is `prefix` followed by an upper-case UUID and nothing
/// else: the name of a held folder.
bool isHeldName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + uuidLength)
    return false;
  const std::string_view text = name.substr(prefix.size());
  const std::optional<Uuid> id = Uuid::parse(text);
  return id && id->uppercased() == text;
}

void creationStep(int step, const std::filesystem::path &hidden) {
  if (ScratchFolder::creationStepForTesting)
    ScratchFolder::creationStepForTesting(step, hidden);
}

int openFolder(const std::filesystem::path &path, int flags = 0) {
  return retryAfterSignal(-1, ::open, path.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | flags);
}

/// How often a held folder is made again after a cleaner removed it before
/// it was locked; each time takes a cleaner's whole pass to lose.
constexpr int creationAttempts = 64;

} // namespace

ScratchFolder::ScratchFolder(const std::filesystem::path &parent, std::string_view prefix,
                             Holding holding)
    : kept_(keptForInspection()) {
  std::filesystem::create_directories(parent);
  if (holding == Holding::none) {
    std::filesystem::path path = parent / (std::string(prefix) + Uuid::random().uppercased());
    if (::mkdir(path.c_str(), 0700) != 0)
      throwSystemError("scratch folder", path);
    path_ = std::move(path);
    return;
  }
  // Until it is locked, the folder has a name no cleaner takes for a
  // holder's, except to remove it when it can take its lock: a live maker
  // then finds it gone (open or rename fails with ENOENT) and starts again.
  for (int attempt = 1;; ++attempt) {
    const std::string name = std::string(prefix) + Uuid::random().uppercased();
    const std::filesystem::path hidden = parent / ("." + name);
    if (::mkdir(hidden.c_str(), 0700) != 0)
      throwSystemError("scratch folder", hidden);
    creationStep(0, hidden);
    FileDescriptor lock(openFolder(hidden));
    if (!lock) {
      if (errno == ENOENT && attempt < creationAttempts)
        continue;
      throwSystemError("scratch folder", hidden);
    }
    creationStep(1, hidden);
    const int locked = retryAfterSignal(-1, ::flock, lock.get(), LOCK_EX);
    if (locked != 0) {
      const int error = errno;
      ::rmdir(hidden.c_str());
      throwSystemError("scratch folder", hidden, error);
    }
    creationStep(2, hidden);
    std::filesystem::path path = parent / name;
    if (::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      if (error == ENOENT && attempt < creationAttempts)
        continue;
      ::rmdir(hidden.c_str());
      throwSystemError("scratch folder", path, error);
    }
    creationStep(3, hidden);
    path_ = std::move(path);
    lock_ = std::move(lock);
    return;
  }
}

ScratchFolder::~ScratchFolder() { remove(); }

ScratchFolder::ScratchFolder(ScratchFolder &&other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)), kept_(other.kept_) {}

ScratchFolder &ScratchFolder::operator=(ScratchFolder &&other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
    kept_ = other.kept_;
  }
  return *this;
}

bool ScratchFolder::keptForInspection() {
  const char *value = std::getenv("KESTROVA_KEEP_SCRATCH");
  return value && std::string_view(value) == "1";
}

std::string ScratchFolder::ownedName(std::string_view prefix) {
  return std::string(prefix) + ProcessRun::current().name() + "-" + Uuid::random().uppercased();
}

std::optional<ProcessRun> ScratchFolder::owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() < prefix.size() + uuidSuffixLength)
    return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  const std::string_view suffix = rest.substr(rest.size() - uuidSuffixLength);
  const std::optional<Uuid> id = Uuid::parse(suffix.substr(1));
  if (suffix[0] != '-' || !id || id->uppercased() != suffix.substr(1))
    return std::nullopt;
  return ProcessRun::named(rest.substr(0, rest.size() - uuidSuffixLength));
}

void ScratchFolder::removeAbandoned(const std::filesystem::path &parent, std::string_view prefix) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const bool held =
        isHeldName(name, prefix) ||
        (name.starts_with('.') && isHeldName(std::string_view(name).substr(1), prefix));
    if (!held) {
      // Earlier versions named their folders after their owner and held no
      // lock: theirs go once that process run has ended.
      const std::optional<ProcessRun> run = owner(name, prefix);
      if (!run || run->isRunning())
        continue;
    }
    // A symbolic link planted under such a name is not followed, and a
    // folder whose lock someone holds is not ours to remove.
    const FileDescriptor folder(openFolder(it->path(), O_NONBLOCK));
    if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    struct stat opened {
    }, named{};
    if (::fstat(folder.get(), &opened) != 0 || ::lstat(it->path().c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
      continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

void ScratchFolder::remove() noexcept {
  if (path_.empty() || kept_)
    return;
  std::error_code ignored;
  // Removed while still locked: a cleaner never sees it unlocked by name.
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
  lock_.reset();
}

} // namespace kestrova
