// Removing an empty case folder. A new case appears whole, so a case folder
// without a manifest was made by something else; the store never removes
// one by itself, and a person may remove an empty one.

#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

void EvidenceCaseStore::removeEmptyCaseFolder(const Uuid &caseID) const {
  coordinate(writing, [&](ClaimedCases &) {
    using Code = EvidenceCaseStoreError::Code;
    const std::filesystem::path folder = caseFolder(caseID);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
      if (errno == ENOENT || errno == ENOTDIR)
        throw EvidenceCaseStoreError(Code::caseNotFound);
      throwSystemError("read attributes", folder);
    }
    if (!S_ISDIR(status.st_mode))
      throw EvidenceCaseStoreError(Code::folderNotEmpty);
    // rmdir(2) itself refuses a folder that holds anything, so nothing that
    // appears in it meanwhile is ever lost.
    if (::rmdir(folder.c_str()) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST)
        throw EvidenceCaseStoreError(Code::folderNotEmpty);
      throwSystemError("remove folder", folder);
    }
    const int root = ::open(this->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
      (void)::fsync(root);
      (void)::close(root);
    }
  });
}

bool EvidenceCaseStore::isEmptyCaseFolder(const Uuid &caseID) const {
  const std::filesystem::path folder = caseFolder(caseID);
  std::error_code error;
  return isDirectory(folder) && std::filesystem::is_empty(folder, error) && !error;
}

} // namespace kestrova
