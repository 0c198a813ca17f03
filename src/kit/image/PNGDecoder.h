#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

/// Allocates without initialising: pixel buffers are overwritten whole right
/// after they are sized, and zeroing tens of megabytes first costs as much as
/// inflating them.
template <typename T> struct UninitializedAllocator : std::allocator<T> {
  template <typename U> struct rebind { using other = UninitializedAllocator<U>; };
  UninitializedAllocator() = default;
  template <typename U> UninitializedAllocator(const UninitializedAllocator<U> &) {}
  template <typename U> void construct(U *place) { ::new (static_cast<void *>(place)) U; }
  template <typename U, typename... Arguments> void construct(U *place, Arguments &&...arguments) {
    ::new (static_cast<void *>(place)) U(std::forward<Arguments>(arguments)...);
  }
};
using PixelBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

/// Sizes a buffer that is about to be overwritten whole. A buffer that must
/// grow gives up its old contents first instead of copying them over, so the
/// old and the new allocation are never held at once.
inline void resizeForOverwrite(PixelBytes &bytes, std::size_t size) {
  if (bytes.capacity() < size)
    PixelBytes().swap(bytes);
  bytes.resize(size);
}

/// Gives the memory pages beyond the buffer's size back to the system while
/// keeping its capacity: a kept buffer that once held a larger image then
/// costs no more than the image it holds now, and growing again costs only
/// page faults. The bytes beyond the size are lost.
void releaseUnusedCapacity(PixelBytes &bytes);

/// An 8-bit RGB picture, row by row, with any transparency already flattened
/// onto white. Decoders fill one in place so that its buffer can serve image
/// after image without being allocated (and faulted in) again.
struct FlatRGBImage {
  int width = 0;
  int height = 0;
  PixelBytes samples;
  friend bool operator==(const FlatRGBImage &, const FlatRGBImage &) = default;
};

/// 8-bit sRGB pixels as stored, row by row: three samples a pixel (RGB, every
/// pixel opaque) or four (RGBA, straight alpha).
struct PixelImage {
  int width = 0;
  int height = 0;
  int channels = 0;
  PixelBytes samples;
  friend bool operator==(const PixelImage &, const PixelImage &) = default;
};

/// Screenshots are PNG files of 8-bit RGB or RGBA pixels, and decoding them is
/// most of the cost of preparing them. This decodes exactly that kind of PNG
/// (non-interlaced, no colour key) in one pass over the whole compressed
/// stream, which is several times faster than a streaming zlib inflate.
/// False for every other PNG and for damaged data, leaving those to
/// `referenceFlatPNG`. Images above `maximumBytes` of RGB are not decoded.
/// `image` is filled in; its contents are unspecified when this fails.
bool fastFlatPNG(std::string_view file, std::uint64_t maximumBytes, FlatRGBImage &image);

/// The same kind of PNG as `fastFlatPNG` takes, with its pixels exactly as
/// stored: an RGB file gives three channels, an RGBA file four, transparency
/// kept. False for every other PNG, for damaged data and above `maximumBytes`
/// of samples.
bool fastPNGPixels(std::string_view file, std::uint64_t maximumBytes, PixelImage &image);

/// Any non-interlaced PNG, decoded with libspng: as RGB when it has no
/// transparency, else as RGBA. False when it is damaged, interlaced or above
/// `maximumBytes` of samples.
bool referencePNGPixels(std::string_view file, std::uint64_t maximumBytes, PixelImage &image);

/// Any non-interlaced PNG, decoded with libspng. False when it is damaged,
/// interlaced or above `maximumBytes` of RGB.
bool referenceFlatPNG(std::string_view file, std::uint64_t maximumBytes, FlatRGBImage &image);

} // namespace kestrova
