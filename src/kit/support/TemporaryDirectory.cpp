#include "kit/support/TemporaryDirectory.h"

#include <cstdlib>

namespace kestrova {

std::filesystem::path userTemporaryDirectory() {
  const char *tmpdir = std::getenv("TMPDIR");
  if (tmpdir && tmpdir[0] == '/')
    return std::filesystem::path(tmpdir);
  return std::filesystem::path("/tmp");
}

} // namespace kestrova
