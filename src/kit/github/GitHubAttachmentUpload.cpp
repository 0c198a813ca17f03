#include "kit/github/GitHubAttachmentUpload.h"

#include <algorithm>
#include <string>

namespace kestrova {

namespace {
template <size_t N>
bool containsLowercased(const std::array<std::string_view, N> &set, std::string_view extension) {
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return std::find(set.begin(), set.end(), lower) != set.end();
}
} // namespace

bool GitHubAttachmentUpload::isVideoExtension(std::string_view extension) {
  return containsLowercased(videoExtensions, extension);
}

bool GitHubAttachmentUpload::isImageExtension(std::string_view extension) {
  return containsLowercased(imageExtensions, extension);
}

} // namespace kestrova
