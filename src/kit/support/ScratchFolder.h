#pragma once

#include "kit/support/ProcessRun.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// A folder for one piece of work: made fresh under a random name, readable
/// by this user alone (its files may be screenshots, tokens or pull request
/// text), and removed with everything in it on every way out. Setting
/// KESTROVA_KEEP_SCRATCH=1 in the environment keeps every scratch folder for
/// inspection instead.
class ScratchFolder {
public:
  /// How the folder is named after its prefix.
  enum class Naming {
    /// A random UUID alone.
    random,
    /// This process run ("<pid>-<start time>-") before the UUID, so that
    /// `removeAbandoned` can remove the folder once its owner has died
    /// without removing it (SIGKILL leaves no way out).
    owner,
  };

  /// Makes `parent/<prefix><UUID>` with mode 0700, creating `parent` when it
  /// is missing. The name is new: mkdir(2) fails on an entry planted under
  /// it, so nothing is ever written into a folder someone else made. Throws
  /// std::filesystem::filesystem_error when the folder cannot be made.
  ScratchFolder(const std::filesystem::path &parent, std::string_view prefix,
                Naming naming = Naming::random);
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

  /// A fresh name of the Naming::owner kind, for a scratch file of this
  /// process run that `owner` can later tell the owner of.
  static std::string ownedName(std::string_view prefix);
  /// The process run that owns `name`, a name that Naming::owner (or
  /// `ownedName`) gave with `prefix`; absent for any other name.
  static std::optional<ProcessRun> owner(std::string_view name, std::string_view prefix);
  /// Removes the folders in `parent` named with `prefix` and Naming::owner
  /// whose owner no longer runs: what publications of servers that were
  /// killed left. Anything else, and every failure, is left alone.
  static void removeAbandoned(const std::filesystem::path &parent, std::string_view prefix);

private:
  void remove() noexcept;

  std::filesystem::path path_;
  bool kept_ = false;
};

} // namespace kestrova
