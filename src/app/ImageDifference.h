#pragma once

#include "kit/support/JSONValue.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kestrova {

/// How a before and an after picture are compared.
struct DifferenceSettings {
  /// The largest difference in any one channel (0 to 255, colour weighted by
  /// its opacity) that still counts as the same pixel. JPEG noise and
  /// antialiasing move channels by a few levels where nothing changed.
  int channelTolerance = 8;
  friend bool operator==(const DifferenceSettings &, const DifferenceSettings &) = default;
};

/// A rectangle of pixels: `x` and `y` are its top left pixel.
struct PixelRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRegion &, const PixelRegion &) = default;
};

/// What comparing a before and an after picture found.
struct ImageDifference {
  /// The size at which the two are compared, and of the picture: the before
  /// picture's as drawn, or less when that was too large (see `reduced`).
  int width = 0;
  int height = 0;
  /// The after picture's own size as drawn; when it differs, the after
  /// picture is scaled to the before's size to be compared.
  int afterWidth = 0;
  int afterHeight = 0;
  /// Pixels that differ by more than the tolerance.
  std::uint64_t changedPixels = 0;
  /// Whether both decode to the very same pixels: the same colours wherever
  /// anything is visible, and the same opacity everywhere. Colours under
  /// fully transparent pixels do not count.
  bool identical = false;
  /// The changed areas: each the smallest rectangle around changed pixels
  /// that lie close together, top to bottom, then left to right.
  std::vector<PixelRegion> regions;

  /// The before picture's own size as drawn when it was too large to
  /// compare as it is, and both were compared reduced to `width` ×
  /// `height`; 0 when compared at full size.
  int drawnWidth = 0;
  int drawnHeight = 0;

  bool reduced() const { return drawnWidth != 0; }
  int beforeWidth() const { return reduced() ? drawnWidth : width; }
  int beforeHeight() const { return reduced() ? drawnHeight : height; }
  bool sizesDiffer() const { return beforeWidth() != afterWidth || beforeHeight() != afterHeight; }
  friend bool operator==(const ImageDifference &, const ImageDifference &) = default;
};

/// A comparison and the picture that shows it, a PNG: the after picture
/// dimmed to grey, changed pixels in a strong highlight colour and every
/// changed region outlined in it.
struct DifferencePicture {
  ImageDifference difference;
  std::string png;
};

/// Compares the pictures of two files, each with its stored orientation
/// applied, at most the byte budget's share of pixels at a time (larger
/// pictures are compared reduced). Absent when either does not decode;
/// throws ImageTooLargeError when either is over the budget. Throws CancellationError
/// when `cancellation` asks to stop (checked between decoding, comparing and
/// encoding, and every few rows while comparing).
std::optional<DifferencePicture> differencePicture(const std::filesystem::path &before,
                                                   const std::filesystem::path &after,
                                                   const DifferenceSettings &settings,
                                                   std::stop_token cancellation = {});

/// The colour of changed pixels and outlines in a difference picture.
inline constexpr std::uint8_t differenceHighlight[3] = {255, 0, 128};

/// "12.5 % of pixels changed", "under 0.1 % of pixels changed", or "No pixel
/// changed" when the two are identical. Changes within the tolerance alone
/// are "No pixel changed beyond the tolerance".
std::string changeSentence(const ImageDifference &difference);

/// "Compared at a reduced size: 4096×4096 of 16384×16384"; empty when
/// compared at full size.
std::string reductionSentence(const ImageDifference &difference);

/// "Sizes differ: 2880×1800 and 1440×900" (before, then after); empty when
/// the sizes are the same.
std::string sizesSentence(const ImageDifference &difference);

JSONValue toJSON(const ImageDifference &difference);
bool fromJSON(const JSONValue &json, ImageDifference &difference);

} // namespace kestrova
