/*
 * Resolves the folder that tools write scratch files below, and fails with a message telling the
 * user what to do when it cannot. Once per process, it clears the staging folders that ended
 * servers left there and the gh capture folders they left in the temporary folder.
 */
#include "server/WorkingDirectory.h"

#include "kit/github/GitHubAttachmentUploader.h"
#include "kit/publication/CasePublication.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/TemporaryDirectory.h"
#include "server/MediaToolError.h"
#include "server/ProcessGitHubCommandRunner.h"

#include <mutex>
#include <optional>

namespace kestrova {

std::filesystem::path usableWorkingDirectory(const std::filesystem::path &workingDirectory) {
  if (std::optional<std::filesystem::path> folder = privateWorkingDirectory(workingDirectory))
    return *folder;
  throw MediaToolError("The working folder " + workingDirectory.string() +
                       " is not a private folder of this user. Remove it, or set TMPDIR to a "
                       "folder of your own.");
}

void removeAbandonedPublicationFolders(const std::filesystem::path &working) {
  static std::once_flag once;
  // If the cleanup throws, call_once leaves the flag unset and the next call tries again. After a
  // success, later calls do nothing, even for a different working folder.
  std::call_once(once, [&] {
    ScratchFolder::removeAbandoned(working, CasePublication::stagingPrefix);
    ScratchFolder::removeAbandoned(working, GitHubAttachmentUploader::stagingPrefix);
    ScratchFolder::removeAbandoned(userTemporaryDirectory(),
                                   ProcessGitHubCommandRunner::captureFolderPrefix);
  });
}

} // namespace kestrova
