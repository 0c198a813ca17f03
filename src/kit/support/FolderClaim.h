#pragma once

#include <filesystem>

namespace kestrova {

/// A folder-wide coordination claim, held from construction until the object
/// goes away (on every path out of the scope that holds it).
///
/// A reading claim is shared: many readers hold one at once. A writing claim
/// is exclusive: it waits until no other claim is held and then keeps every
/// other claim out. The claim is an advisory flock(2) on a descriptor opened on
/// the folder itself, so nothing is ever created inside the folder, and
/// because such locks belong to the open descriptor, two claims taken by two
/// threads of one process exclude each other just as two processes do. Every
/// program that shares the folder (the desktop application included) must
/// take its claims the same way.
class FolderClaim {
public:
  enum class Mode { reading, writing };

  /// Blocks until the claim is granted. Failing to open the folder or to lock
  /// it is thrown as std::filesystem::filesystem_error with the system's
  /// error number.
  FolderClaim(const std::filesystem::path &folder, Mode mode);
  ~FolderClaim();
  FolderClaim(const FolderClaim &) = delete;
  FolderClaim &operator=(const FolderClaim &) = delete;

private:
  int descriptor_ = -1;
};

} // namespace kestrova
