#pragma once

#include "kit/model/EvidenceEnumerations.h"

#include <cstddef>
#include <iterator>
#include <string_view>

namespace kestrova {

/// A format a case can store, by its file extension. The store accepts
/// these and no others, the review app serves and shows them by this table,
/// and a pull request's media are prepared by it.
struct MediaFormat {
  /// Lower case, without the dot.
  std::string_view extension;
  EvidenceKind kind;
  /// The format's own media type.
  std::string_view mimeType;
  /// The type a browser is sent. QuickTime movies are ISO base media files
  /// like MP4; browsers that would refuse video/quicktime play the same
  /// H.264 bytes labelled as MP4.
  std::string_view servedType;
  /// Whether browsers draw the image as it is; others are shown as JPEG
  /// renditions. Videos are played as they are.
  bool drawnByBrowsers;
  /// Whether a still image is decoded and re-encoded when prepared for a
  /// pull request; the rest pass through.
  bool reencoded;
};

inline constexpr MediaFormat mediaFormats[] = {
    {"png", EvidenceKind::image, "image/png", "image/png", true, true},
    {"jpg", EvidenceKind::image, "image/jpeg", "image/jpeg", true, true},
    {"jpeg", EvidenceKind::image, "image/jpeg", "image/jpeg", true, true},
    {"heic", EvidenceKind::image, "image/heic", "image/heic", false, true},
    {"heif", EvidenceKind::image, "image/heif", "image/heic", false, true},
    {"gif", EvidenceKind::image, "image/gif", "image/gif", true, false},
    {"webp", EvidenceKind::image, "image/webp", "image/webp", true, false},
    {"tif", EvidenceKind::image, "image/tiff", "image/tiff", false, true},
    {"tiff", EvidenceKind::image, "image/tiff", "image/tiff", false, true},
    {"bmp", EvidenceKind::image, "image/bmp", "image/bmp", false, true},
    {"mp4", EvidenceKind::video, "video/mp4", "video/mp4", true, false},
    {"mov", EvidenceKind::video, "video/quicktime", "video/mp4", true, false},
};

/// Each extension once, in lower case: a second entry would never be found.
constexpr bool hasDistinctExtensions(const MediaFormat (&formats)[std::size(mediaFormats)]) {
  for (std::size_t i = 0; i < std::size(formats); ++i) {
    for (char c : formats[i].extension)
      if (c >= 'A' && c <= 'Z')
        return false;
    for (std::size_t j = 0; j < i; ++j)
      if (formats[i].extension == formats[j].extension)
        return false;
  }
  return true;
}
static_assert(hasDistinctExtensions(mediaFormats));

/// The format of a lower-case extension, or null for one a case cannot
/// store.
constexpr const MediaFormat *mediaFormat(std::string_view extension) {
  for (const MediaFormat &format : mediaFormats)
    if (format.extension == extension)
      return &format;
  return nullptr;
}

} // namespace kestrova
