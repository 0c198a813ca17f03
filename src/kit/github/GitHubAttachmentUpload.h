#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

  /// The attachment size limit in MiB for a file name extension (any letter
  /// case): 100 for videos, 10 for everything else.
  static int fileSizeLimitMiB(std::string_view extension);

  /// The local reference of each file, in order: "./media/N-SLUG.EXT" with N
  /// the 1-based position, SLUG made of the ASCII letters and digits of the
  /// file name (at most 40 characters, leading numbers dropped, left out
  /// when empty) and EXT the lower-cased extension. The Markdown uses these
  /// until the files are attached; the number keeps them unique.
  static std::vector<std::string> paths(const std::vector<std::filesystem::path> &files);
};

} // namespace kestrova
