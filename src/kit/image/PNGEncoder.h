#pragma once

#include "kit/image/PNGDecoder.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {

/// A picture of at most 256 colours: one index into `palette` per pixel,
/// row by row.
struct IndexedImage {
  int width = 0;
  int height = 0;
  std::vector<std::array<std::uint8_t, 3>> palette;
  PixelBytes indices;
};

/// `image` as a PNG file with a palette, four bits a pixel when it has at
/// most 16 colours. Pictures made by this program are written this way
/// because a few colours over large flat areas compress well with the
/// fastest deflate settings; a large picture is compressed in up to four
/// parts side by side. A 2880 × 1800 picture takes about five milliseconds,
/// where an RGB PNG writer takes a hundred.
std::string encodedPNG(const IndexedImage &image);

} // namespace kestrova
