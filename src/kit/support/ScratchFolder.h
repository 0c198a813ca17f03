#pragma once

#include <filesystem>
#include <string_view>

namespace kestrova {

/// A folder for one piece of work: made fresh under a random name, readable
/// by this user alone (its files may be screenshots, tokens or pull request
/// text), and removed with everything in it on every way out. Setting
/// KESTROVA_KEEP_SCRATCH=1 in the environment keeps every scratch folder for
/// inspection instead.
class ScratchFolder {
public:
  /// Makes `parent/<prefix><UUID>` with mode 0700, creating `parent` when it
  /// is missing. The name is new: mkdir(2) fails on an entry planted under
  /// it, so nothing is ever written into a folder someone else made. Throws
  /// std::filesystem::filesystem_error when the folder cannot be made.
  ScratchFolder(const std::filesystem::path &parent, std::string_view prefix);
  ~ScratchFolder();
  ScratchFolder(ScratchFolder &&other) noexcept;
  ScratchFolder &operator=(ScratchFolder &&other) noexcept;
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;

  const std::filesystem::path &path() const { return path_; }

  /// Leaves the folder in place when this object goes away.
  void keep() { kept_ = true; }

  /// Whether the environment asks for scratch folders to be kept.
  static bool keptForInspection();

private:
  void remove() noexcept;

  std::filesystem::path path_;
  bool kept_ = false;
};

} // namespace kestrova
