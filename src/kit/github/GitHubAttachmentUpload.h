#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrova {

/// One publication request: a pull request, the local media files to attach
/// and the Markdown that shows them. Its static rules decide what GitHub
/// accepts as attachments.
struct GitHubAttachmentUpload {
  static constexpr int maximumFileCount = 50;
  static constexpr std::int64_t bytesPerMiB = 1048576;
  /// Lower-case extensions; compare a lower-cased extension against them.
  static constexpr std::array<std::string_view, 5> imageExtensions = {"png", "jpg", "jpeg", "gif",
                                                                      "webp"};
  static constexpr std::array<std::string_view, 3> videoExtensions = {"mp4", "mov", "webm"};

  /// Whether `extension` (any letter case, without the dot) is a video or an
  /// image attachment type.
  static bool isVideoExtension(std::string_view extension);
  static bool isImageExtension(std::string_view extension);
  static bool isAcceptedExtension(std::string_view extension) {
    return isImageExtension(extension) || isVideoExtension(extension);
  }
};

} // namespace kestrova
