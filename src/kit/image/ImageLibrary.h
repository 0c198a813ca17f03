#pragma once

#include "kit/image/PNGDecoder.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrova {

/// The still-image formats this system decodes. A file's format is told from
/// its first bytes, never from its name, and only these formats are ever
/// handed to a decoder: documents, vector drawings and the like are refused
/// even when their bytes would be understood by some decoder on the system.
enum class ImageFormat { png, jpeg, gif, webp, tiff, heif, bmp };

/// The format that the leading bytes of a file announce, or absent when they
/// announce none of the decodable formats.
std::optional<ImageFormat> sniffedImageFormat(std::string_view leadingBytes);

/// How many images (animation frames, pages, top-level HEIF images) the file
/// holds; absent when it is not a readable image of a decodable format.
std::optional<int> imagePageCount(const std::filesystem::path &file);

/// An image whose declared samples exceed the byte budget, named by its
/// drawn size: "Too large to compare (16384×16384)".
class ImageTooLargeError : public std::runtime_error {
public:
  ImageTooLargeError(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

private:
  int width_, height_;
};

/// What the header of a file's first image declares, read without decoding
/// a pixel.
struct ImageHeader {
  /// The size as drawn, with the stored orientation applied.
  int width = 0;
  int height = 0;
  /// Whether its samples, as declared, fit the byte budget of
  /// ImageBudget.h; nothing decodes an image that does not.
  bool withinBudget = false;
};

/// The header of the first image of `file`; absent when it is not a
/// readable image of a decodable format.
std::optional<ImageHeader> imageHeader(const std::filesystem::path &file);

/// Whether the first image of the file decodes completely into a thumbnail
/// whose sides are at most `maxSize` pixels. Proves that the bytes are an
/// image, not merely that the header looks like one.
bool decodesThumbnail(const std::filesystem::path &file, int maxSize);

/// What becomes of the buffer a PNG screenshot is decoded into, which the
/// thread keeps for its next image. `trimmed`: the part the picture no longer
/// needs once it is laid over white (a quarter, for RGBA) is given back before
/// it is scaled, so that the buffers of images prepared side by side do not
/// add up. `whole`: nothing is given back, for a thread that prepares one
/// image at a time; the next RGBA screenshot then does not fault those pages
/// in again (about 4 ms for a 2880 × 1800 one).
enum class DecodingBuffers { trimmed, whole };

/// The first image of a file, opened for encoding. Only the header has been
/// read; pixels are decoded while encoding, so a large image never sits
/// fully decoded in memory: one to be turned is reduced first and turned in
/// memory at the size it is wanted at.
class DecodedImage {
public:
  /// Pixel size as the image will be drawn: with the orientation applied when
  /// it was asked for, else as stored.
  int width() const;
  int height() const;

  struct State;
  explicit DecodedImage(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  const State &state() const { return *state_; }

private:
  std::shared_ptr<const State> state_;
};

/// Opens the first image of `source`, when its declared samples fit the
/// byte budget (see ImageBudget.h). With `preservesOrientation`, a stored
/// orientation other than upright is applied to the pixels; without it the
/// stored pixel layout is kept (the JPEG written later carries no metadata,
/// so a sideways photo stays sideways). Absent when the file is not a
/// readable image of a decodable format within the budget.
std::optional<DecodedImage> decodedImage(const std::filesystem::path &source,
                                         bool preservesOrientation);

/// As decodedImage, but an image that is readable and over the budget
/// throws ImageTooLargeError instead of being absent.
std::optional<DecodedImage> budgetedImage(const std::filesystem::path &source,
                                          bool preservesOrientation);

/// `image` scaled in one high-quality pass to exactly `width` × `height`
/// (both at least 1) and encoded as a baseline sRGB JPEG at `quality`
/// (1 to 100) with no metadata. Transparent areas come out white. Absent when
/// the pixels cannot be decoded or the encoder fails. Up to `threads` threads
/// scale and feed the encoder at once (strips of the picture side by side);
/// the bytes are the same for any number. `buffers` says what becomes of the
/// memory a PNG screenshot is decoded into.
std::optional<std::string> encodedJPEG(const DecodedImage &image, int width, int height,
                                       int quality, int threads = 1,
                                       DecodingBuffers buffers = DecodingBuffers::trimmed);

/// The pixels of `image` as drawn, scaled to exactly `width` × `height` when
/// that differs from its own size; grey, CMYK and 16-bit images become 8-bit
/// sRGB. An opaque PNG of 8-bit RGB may come back with three channels; every
/// other image has four, with straight alpha. Absent when the pixels cannot
/// be decoded or a side is below 1.
std::optional<PixelImage> decodedPixels(const DecodedImage &image, int width, int height);

} // namespace kestrova
