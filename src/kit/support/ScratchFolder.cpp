#include "kit/support/ScratchFolder.h"

#include "kit/support/FileDescriptor.h"
#include "kit/support/Uuid.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace kestrova {

namespace {

/// "-" and an upper-case UUID, after the owner in an owner-named folder.
constexpr std::size_t uuidSuffixLength = 37;

} // namespace

ScratchFolder::ScratchFolder(const std::filesystem::path &parent, std::string_view prefix,
                             Naming naming)
    : kept_(keptForInspection()) {
  std::filesystem::create_directories(parent);
  std::filesystem::path path =
      parent / (naming == Naming::owner ? ownedName(prefix)
                                        : std::string(prefix) + Uuid::random().uppercased());
  if (::mkdir(path.c_str(), 0700) != 0)
    throwSystemError("scratch folder", path);
  path_ = std::move(path);
}

ScratchFolder::~ScratchFolder() { remove(); }

ScratchFolder::ScratchFolder(ScratchFolder &&other) noexcept
    : path_(std::exchange(other.path_, {})), kept_(other.kept_) {}

ScratchFolder &ScratchFolder::operator=(ScratchFolder &&other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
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
    const std::optional<ProcessRun> run = owner(it->path().filename().string(), prefix);
    // A folder is only ever ours to remove once its owner has gone; a
    // symbolic link planted under such a name is not followed.
    std::error_code kind;
    if (!run || run->isRunning() || it->is_symlink(kind) || !it->is_directory(kind))
      continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

void ScratchFolder::remove() noexcept {
  if (path_.empty() || kept_)
    return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

} // namespace kestrova
