#include "kit/support/ScratchFolder.h"

#include "kit/support/FileDescriptor.h"
#include "kit/support/Uuid.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace kestrova {

ScratchFolder::ScratchFolder(const std::filesystem::path &parent, std::string_view prefix)
    : kept_(keptForInspection()) {
  std::filesystem::create_directories(parent);
  std::filesystem::path path = parent / (std::string(prefix) + Uuid::random().uppercased());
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

void ScratchFolder::remove() noexcept {
  if (path_.empty() || kept_)
    return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

} // namespace kestrova
