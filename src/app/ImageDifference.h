#pragma once

#include "kit/support/JSONValue.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// How a before and an after picture are compared.
///
/// Colours are compared by their perceived distance in YIQ (the NTSC
/// luma and two chroma axes, weighted by how much each is seen), as a share
/// of the largest distance there is (black against white): 0 is the same
/// colour, 1 as far apart as two colours can be.
struct DifferenceSettings {
  /// The distance from which a single pixel counts as changed. At 0.1 a grey
  /// must move by about 27 levels; JPEG noise and anti-aliasing stay below.
  double colourThreshold = 0.1;
  /// The sensitive tier: a smaller distance (at 0.02, six levels of grey)
  /// that counts only where it covers an area of `subtleArea` pixels or
  /// more together, all the same way (a card's background made a shade
  /// darker, a new hairline divider), never as scattered specks.
  double subtleThreshold = 0.02;
  int subtleArea = 64;
  friend bool operator==(const DifferenceSettings &, const DifferenceSettings &) = default;
};

/// What a region of a difference is.
enum class RegionKind {
  /// Content that is different in the after picture.
  changed,
  /// Content new in the after picture, with what follows it moved along.
  added,
  /// Content gone from the after picture, with what followed it moved up
  /// or left into its place.
  removed,
  /// The same content at another place, by whole pixels (`dx`, `dy`).
  moved,
};

/// "changed", "added", "removed" or "moved".
std::string_view regionKindName(RegionKind kind);
std::optional<RegionKind> regionKindNamed(std::string_view name);

/// A rectangle of the before picture's pixels: `x` and `y` are its top left
/// pixel.
struct PixelRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  RegionKind kind = RegionKind::changed;
  /// Where a moved region's content went: right and down are positive.
  int dx = 0;
  int dy = 0;
  /// Pixels in the region that changed visibly (for a move, the pixels that
  /// the move explains).
  std::uint64_t pixels = 0;
  /// 16 hex digits from the region's kind, size, move and content, not its
  /// place: the same change found again after the page above it grew keeps
  /// its fingerprint.
  std::string fingerprint;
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
  /// Pixels that changed visibly, outside the moved regions.
  std::uint64_t changedPixels = 0;
  /// Pixels that differ but not visibly: anti-aliased or sub-pixel edges
  /// drawn a little differently, compression noise, shades below the
  /// thresholds.
  std::uint64_t noisePixels = 0;
  /// Whether both decode to the very same pixels wherever anything is seen
  /// (each laid over white).
  bool identical = false;
  /// The changes, each a region as a reviewer sees it (a word, a table row,
  /// a moved block), top to bottom, then left to right.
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
  /// Whether there is a visible change.
  bool changed() const { return !regions.empty(); }
  friend bool operator==(const ImageDifference &, const ImageDifference &) = default;
};

/// A comparison and the picture that shows it, a PNG: the after picture
/// dimmed outside the regions and as it is inside them, each region
/// outlined, and inside changed regions the pixels added in one colour and
/// those removed in another (see `differenceLegend`).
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
std::optional<ImageDifference> imageDifference(const std::filesystem::path &before,
                                               const std::filesystem::path &after,
                                               const DifferenceSettings &settings,
                                               std::stop_token cancellation = {});
/// The same with its picture.
std::optional<DifferencePicture> differencePicture(const std::filesystem::path &before,
                                                   const std::filesystem::path &after,
                                                   const DifferenceSettings &settings,
                                                   std::stop_token cancellation = {});

/// The colours of a difference picture. Outlines keep at least 3:1 contrast
/// against the dimmed picture around them, whether the screenshot is light
/// or dark.
struct DifferenceColour {
  std::uint8_t red, green, blue;
  friend bool operator==(const DifferenceColour &, const DifferenceColour &) = default;
};
inline constexpr DifferenceColour changeOutline{180, 0, 110};
inline constexpr DifferenceColour moveOutline{0, 106, 106};
/// Pixels added and removed inside a changed region, on a light and on a
/// dark background.
inline constexpr DifferenceColour addedOnLight{0, 87, 217};
inline constexpr DifferenceColour removedOnLight{247, 160, 190};
inline constexpr DifferenceColour addedOnDark{110, 170, 255};
inline constexpr DifferenceColour removedOnDark{120, 20, 60};
/// The lightest and darkest grey the picture outside the regions is dimmed
/// to.
inline constexpr int dimmedDarkest = 200;

/// What the colours of a difference picture mean, in one line.
inline constexpr std::string_view differenceLegend =
    "Outside the outlines dimmed; inside, the after picture: added pixels blue, removed pixels "
    "pink; moved blocks outlined in teal, changes in magenta.";

/// "No visible change", "No visible change: differs only by anti-aliasing /
/// compression", or the changes counted: "3 changes: 1,204 pixels changed,
/// 1 block moved down 2 px". Counts are exact.
std::string changeSentence(const ImageDifference &difference);

/// "Compared at a reduced size: 4096×4096 of 16384×16384"; empty when
/// compared at full size.
std::string reductionSentence(const ImageDifference &difference);

/// "Sizes differ: 2880×1800 and 1440×900" (before, then after); empty when
/// the sizes are the same.
std::string sizesSentence(const ImageDifference &difference);

/// The difference as scripts read it (`kestrova diff --json`) and as it is
/// kept: `changed`, `changedPixels`, `width`, `height`, `regions` (each `x`,
/// `y`, `width`, `height`, `kind`, a move's `dx` and `dy`), and more.
JSONValue toJSON(const ImageDifference &difference);
bool fromJSON(const JSONValue &json, ImageDifference &difference);

/// 1,204: digits grouped by three.
std::string groupedNumber(std::uint64_t number);

} // namespace kestrova
