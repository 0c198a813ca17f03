#pragma once

#include <filesystem>
#include <sys/types.h>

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
/// program that shares the folder (the review app and `kestrova` included) must
/// take its claims the same way.
///
/// Claims do not nest: a thread that holds a claim on the folder and asks for
/// another, when either of them is a writing claim, would wait for itself
/// forever, so that is refused with EDEADLK. (Reading claims may overlap.)
class FolderClaim {
public:
  enum class Mode { reading, writing };
  /// The folder as the file system knows it, whatever path named it.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity &, const Identity &) = default;
  };

  /// Blocks until the claim is granted. Failing to open the folder or to lock
  /// it, or a nested claim, is thrown as std::filesystem::filesystem_error
  /// with the system's error number.
  FolderClaim(const std::filesystem::path &folder, Mode mode);
  ~FolderClaim();
  FolderClaim(const FolderClaim &) = delete;
  FolderClaim &operator=(const FolderClaim &) = delete;

private:
  int descriptor_ = -1;
  Identity identity_;
};

} // namespace kestrova
