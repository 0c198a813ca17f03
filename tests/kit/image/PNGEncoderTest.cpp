#include "kit/image/PNGEncoder.h"

#include <gtest/gtest.h>

namespace kestrova::test {
namespace {

/// A picture whose indices change along both sides, with long flat runs in
/// between, as the pictures this program writes have.
IndexedImage stripes(int width, int height, int colours) {
  IndexedImage image{.width = width, .height = height, .palette = {}, .indices = {}};
  for (int colour = 0; colour < colours; ++colour)
    image.palette.push_back({static_cast<std::uint8_t>(colour * 7),
                             static_cast<std::uint8_t>(255 - colour),
                             static_cast<std::uint8_t>(colour * 13 % 256)});
  image.indices.resize(std::size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.indices[std::size_t(y) * width + x] =
          static_cast<std::uint8_t>((x / 37 + y / 11 + (x * y % 97 == 0 ? 5 : 0)) % colours);
  return image;
}

TEST(PNGEncoderTest, WritesEveryPixelAsItsPaletteColour) {
  struct Case {
    const char *name;
    int width, height, colours;
  };
  // Small pictures are written in one piece; large ones in parts side by
  // side, whose joins and checksum a decoder must accept. Odd widths leave
  // half a byte at the end of each four-bit row.
  const Case cases[] = {
      {"one pixel", 1, 1, 1},
      {"small, four bits, odd width", 37, 21, 16},
      {"large, four bits, odd width", 2001, 1203, 16},
      {"large, eight bits", 1500, 1100, 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const IndexedImage image = stripes(c.width, c.height, c.colours);
    const std::string png = encodedPNG(image);
    PixelImage decoded;
    ASSERT_TRUE(referencePNGPixels(png, 64u << 20, decoded));
    ASSERT_EQ(decoded.width, c.width);
    ASSERT_EQ(decoded.height, c.height);
    ASSERT_EQ(decoded.channels, 3);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < image.indices.size(); ++i)
      for (std::size_t band = 0; band < 3; ++band)
        wrong += decoded.samples[i * 3 + band] != image.palette[image.indices[i]][band];
    EXPECT_EQ(wrong, 0u);
    // The checksum covers the whole stream: a changed byte inside it is
    // refused, not decoded into other pixels.
    std::string damaged = png;
    damaged[damaged.size() - 20] ^= 0x01;
    EXPECT_FALSE(referencePNGPixels(damaged, 64u << 20, decoded));
  }
}

} // namespace
} // namespace kestrova::test
