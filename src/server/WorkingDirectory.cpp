#include "server/WorkingDirectory.h"

#include "kit/support/TemporaryDirectory.h"
#include "server/MediaToolError.h"

#include <optional>

namespace kestrova {

std::filesystem::path usableWorkingDirectory(const std::filesystem::path &workingDirectory) {
  if (std::optional<std::filesystem::path> folder = privateWorkingDirectory(workingDirectory))
    return *folder;
  throw MediaToolError("The working folder " + workingDirectory.string() +
                       " is not a private folder of this user. Remove it, or set TMPDIR to a "
                       "folder of your own.");
}

} // namespace kestrova
