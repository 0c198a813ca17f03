#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova {

// Every picture this system decodes is first judged by what its header
// declares, before a single pixel is read: a file of a few kilobytes can
// declare billions of samples of 32 bits each. The judgement is pure
// arithmetic on the declared figures, so that it can be tested and fuzzed
// without any decoder.

/// What a header declares about the first image of a file.
struct DeclaredImage {
  /// As stored, before any orientation is applied.
  std::int64_t width = 0;
  std::int64_t height = 0;
  /// Samples per pixel (1 grey, 3 RGB, 4 RGBA, 5 CMYK with alpha, ...).
  std::int64_t bands = 0;
  /// Bytes per sample: 1 for 8 bits, 2 for 16, 4 for 32-bit integers and
  /// floats, 8 for doubles.
  std::int64_t bytesPerSample = 0;
  /// The stored EXIF orientation, 1 (upright) to 8; anything else counts
  /// as upright.
  std::int64_t orientation = 1;
};

/// The bytes the image takes decoded as declared: width × height × bands ×
/// bytes per sample. Absent when a figure is below 1 or the product does
/// not fit in 64 bits.
std::optional<std::uint64_t> declaredBytes(const DeclaredImage &image);

/// Whether an orientation swaps the two sides (5 to 8: a quarter turn).
bool orientationSwapsSides(std::int64_t orientation);

/// What may be done with an image under a byte budget.
enum class DecodeVerdict {
  /// Decoded: strip by strip where it is read in order, whole in memory
  /// (never in a temporary file) where it must be turned.
  withinBudget,
  /// Declares more bytes than the budget: not decoded at all.
  tooLarge,
  /// Declares no pixels, or figures out of every range.
  malformed,
};

DecodeVerdict decodeVerdict(const DeclaredImage &image, std::uint64_t budgetBytes);

/// A picture's size as drawn.
struct DrawnSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const DrawnSize &, const DrawnSize &) = default;
};

/// The size at which a picture drawn at `size` is compared when no more
/// than `maximumPixels` may be: `size` itself when it fits, else the same
/// shape scaled down, each side at least 1 and neither larger than its own.
DrawnSize comparedSize(DrawnSize size, std::uint64_t maximumPixels);

/// A comparison holds this many bytes for each pixel it compares, with
/// room to spare (both pictures as 8-bit RGBA, then as packed colours, what
/// it marks, the picture it draws, and the decoders' strips: about 22 in
/// all, measured), so the pixels it compares are the budget divided by
/// this: 8.4 megapixels for the default budget, a 4K screen.
inline constexpr std::uint64_t comparisonBytesPerPixel = 32;

/// The budget when nothing else is set: 256 MiB, an 8192 × 8192 RGBA
/// picture, or a 48-megapixel photo with room to spare.
inline constexpr std::uint64_t defaultImageBudgetBytes = std::uint64_t{256} << 20;

/// The environment variable that sets the budget, in MiB.
inline constexpr std::string_view imageBudgetVariable = "KESTROVA_IMAGE_BUDGET_MIB";

/// The budget `text` (the variable's value, in MiB) sets: a whole number
/// from 1 to 1048576 (1 TiB). Absent for anything else, which leaves the
/// default in force.
std::optional<std::uint64_t> parsedImageBudget(std::string_view text);

/// The budget of this process, read from the environment once.
std::uint64_t imageBudgetBytes();

} // namespace kestrova
