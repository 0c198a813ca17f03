#pragma once

#include "kit/image/ImageLibrary.h"

#include <optional>
#include <string>

namespace kestrova {

/// How an image is to be sized before it is encoded.
struct ImageResizeTarget {
  enum class Kind {
    /// Scale so that the width is at most `value` pixels; never enlarge.
    maxWidth,
    /// Multiply both sides by `value`, clamped to 0.01 … 1.
    scale,
  };
  Kind kind = Kind::maxWidth;
  double value = 0;

  static ImageResizeTarget maxWidth(double width) { return {Kind::maxWidth, width}; }
  static ImageResizeTarget scale(double factor) { return {Kind::scale, factor}; }
  friend bool operator==(const ImageResizeTarget &, const ImageResizeTarget &) = default;
};

/// A pixel size.
struct ImageSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const ImageSize &, const ImageSize &) = default;
};

/// Turns decoded images into compact JPEG files for pull requests.
struct JPEGImageEncoder {
  /// The size an image of `width` × `height` pixels is drawn at: both sides
  /// times one factor, each rounded to the nearest integer (halves away from
  /// zero) and at least 1. Absent when a side is 0 or less.
  static std::optional<ImageSize> targetSize(int width, int height, ImageResizeTarget resize);

  /// The image scaled to its target size in one high-quality pass and
  /// encoded in memory as an RGB JPEG at `quality` (0.1 … 1, stored as
  /// round(quality × 100)), with no metadata. Absent when the image is empty,
  /// its pixels do not decode or the encoder fails. `threads` threads at most
  /// work on the one image; the bytes do not depend on how many, nor on
  /// `buffers` (see `DecodingBuffers`).
  static std::optional<std::string> data(const DecodedImage &image, ImageResizeTarget resize,
                                         double quality, int threads = 1,
                                         DecodingBuffers buffers = DecodingBuffers::trimmed);
};

} // namespace kestrova
