#pragma once

#include "kit/support/FileDescriptor.h"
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
  /// Whether the folder is held for its whole life, so that a cleaner in
  /// another process can tell it from the leftover of an owner that died.
  enum class Holding {
    /// Not held: only this object ever removes the folder.
    none,
    /// An exclusive flock(2) on the folder's own descriptor is taken before
    /// the folder has its name and kept until it is removed; the kernel lets
    /// go of it when the process ends, however it ends (SIGKILL leaves no
    /// other way out), and `removeAbandoned` removes only folders whose lock
    /// it can take.
    lock,
  };

  /// Makes `parent/<prefix><UUID>` (upper-case UUID) with mode 0700,
  /// creating `parent` when it is missing. The name is new: mkdir(2) fails
  /// on an entry planted under it, so nothing is ever written into a folder
  /// someone else made. A held folder is made under a hidden name
  /// (".<prefix><UUID>"), locked, and only then renamed, so a cleaner never
  /// sees it by its name unlocked. Throws std::filesystem::filesystem_error
  /// when the folder cannot be made.
  ScratchFolder(const std::filesystem::path &parent, std::string_view prefix,
                Holding holding = Holding::none);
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

  /// A fresh name "<prefix><pid>-<start time>-<UUID>" for a scratch entry of
  /// this process run that `owner` can later tell the owner of.
  static std::string ownedName(std::string_view prefix);
  /// The process run that owns `name`, a name `ownedName` gave with
  /// `prefix`; absent for any other name.
  static std::optional<ProcessRun> owner(std::string_view name, std::string_view prefix);
  /// Removes the folders in `parent` that holders named with `prefix` left
  /// behind when they died: a folder named "<prefix><UUID>" or its hidden
  /// form whose lock can be taken without waiting, and a folder of earlier
  /// versions named by `ownedName` whose owner no longer runs. A live
  /// holder's folder is never touched, at any moment of its life; anything
  /// else, and every failure, is left alone.
  static void removeAbandoned(const std::filesystem::path &parent, std::string_view prefix);

  /// Called between the steps of making a held folder (0: made under its
  /// hidden name, 1: opened, 2: locked, 3: renamed), with the hidden path;
  /// lets tests run a cleaner at each of those moments. Null in use.
  static inline void (*creationStepForTesting)(int step,
                                               const std::filesystem::path &hidden) = nullptr;

private:
  void remove() noexcept;

  std::filesystem::path path_;
  FileDescriptor lock_;
  bool kept_ = false;
};

} // namespace kestrova
