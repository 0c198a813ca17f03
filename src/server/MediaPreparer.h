#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace kestrova {

/// One media file ready for upload: the input itself when it passed through,
/// else the JPEG written for it.
struct PreparedMediaFile {
  /// The input as passed in.
  std::filesystem::path source;
  /// The file to upload.
  std::filesystem::path url;
  std::int64_t originalByteCount = 0;
  /// Size of the file at `url`; equal to `originalByteCount` when passed through.
  std::int64_t byteCount = 0;
  friend bool operator==(const PreparedMediaFile &, const PreparedMediaFile &) = default;
};

/// Turns local media files into the files to upload: still images are scaled
/// down to a maximum width and re-encoded as JPEG when that helps, animations
/// and videos pass through, and anything GitHub would not accept is refused.
class MediaPreparer {
public:
  /// The still-image formats that are decoded and re-encoded (lower case).
  static constexpr std::array<std::string_view, 8> compressibleExtensions = {
      "png", "jpg", "jpeg", "heic", "heif", "tif", "tiff", "bmp"};

  struct Settings {
    /// When false, PNG and JPEG files pass through; formats GitHub does not
    /// accept (HEIC, TIFF, BMP) are converted regardless.
    bool compress = true;
    /// Widest image in pixels; images are never enlarged.
    int maxWidth = 1200;
    /// JPEG quality, 0.1 … 1.
    double quality = 0.8;
    /// Where JPEGs are written; created only when one is.
    std::filesystem::path directory;
    /// Whether a stored orientation is applied to the pixels.
    bool preservesOrientation = false;
    /// Told the zero-based position of each file before it is prepared.
    std::function<void(size_t)> willPrepare{};
  };

  /// One result per file, in order. The first failure (a MediaToolError with
  /// the sentence for the agent) ends the whole operation; JPEGs already
  /// written for earlier files stay on disk.
  std::vector<PreparedMediaFile> prepared(const std::vector<std::filesystem::path> &files,
                                          const Settings &settings) const;
};

} // namespace kestrova
