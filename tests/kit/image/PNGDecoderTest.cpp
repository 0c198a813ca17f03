#include "kit/image/PNGDecoder.h"

#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrova::test {
namespace {

constexpr std::uint64_t limit = 64u << 20;

TEST(PNGDecoderTest, BothDecodersFlattenTransparencyOntoWhiteAlike) {
  ScopedTemporaryFolder folder;
  TestImage image = TestImage::filled(3, 1, {10, 20, 30, 0});
  image.at(1, 0, 3) = 255;
  image.at(2, 0, 3) = 128;
  writeTestImage(folder.path() / "a.png", image);
  const std::string bytes = readFile(folder.path() / "a.png");
  FlatRGBImage fast, reference;
  ASSERT_TRUE(fastFlatPNG(bytes, limit, fast));
  ASSERT_TRUE(referenceFlatPNG(bytes, limit, reference));
  const PixelBytes expected = {255, 255, 255, 10, 20, 30, 132, 137, 142};
  EXPECT_EQ(fast.samples, expected);
  EXPECT_EQ(fast, reference);
}

TEST(PNGDecoderTest, FastPathTakesOnlyPlainTrueColour) {
  // Both forms the fast decoder gives, laid over white and exactly as
  // stored, against libspng's.
  ScopedTemporaryFolder folder;
  struct Case {
    std::string name;
    TestImage image;
    bool fast;
  };
  const Case cases[] = {
      {"rgb.png", TestImage::noise(301, 200, 3), true},
      {"rgba.png", TestImage::noise(301, 200, 4), true},
      {"grey.png", TestImage::noise(30, 20, 1), false},
      {"grey-alpha.png", TestImage::noise(30, 20, 2), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeTestImage(folder.path() / c.name, c.image);
    const std::string bytes = readFile(folder.path() / c.name);
    FlatRGBImage fast, reference;
    PixelImage exact, exactReference;
    EXPECT_EQ(fastFlatPNG(bytes, limit, fast), c.fast);
    EXPECT_EQ(fastPNGPixels(bytes, limit, exact), c.fast);
    ASSERT_TRUE(referenceFlatPNG(bytes, limit, reference));
    ASSERT_TRUE(referencePNGPixels(bytes, limit, exactReference));
    EXPECT_EQ(reference.width, c.image.width);
    EXPECT_EQ(reference.height, c.image.height);
    if (c.fast) {
      EXPECT_EQ(fast, reference);
      // Every sample as written, alpha included: nothing laid over white.
      EXPECT_EQ(exact, exactReference);
      EXPECT_EQ(exact.channels, c.image.bands);
      EXPECT_TRUE(std::equal(exact.samples.begin(), exact.samples.end(), c.image.samples.begin(),
                             c.image.samples.end()));
      // The limit counts the samples handed back: four a pixel with alpha.
      EXPECT_TRUE(fastPNGPixels(bytes, exact.samples.size(), exact));
      EXPECT_FALSE(fastPNGPixels(bytes, exact.samples.size() - 1, exact));
    }
    // Damage in the pixel stream is caught by its checksums.
    std::string damaged = bytes;
    damaged[damaged.size() / 2] ^= 0x5a;
    EXPECT_FALSE(fastFlatPNG(damaged, limit, fast));
    EXPECT_FALSE(fastPNGPixels(damaged, limit, exact));
    // Above the size limit nothing is decoded.
    EXPECT_FALSE(fastFlatPNG(bytes, 100, fast));
    EXPECT_FALSE(fastPNGPixels(bytes, 100, exact));
    EXPECT_FALSE(referenceFlatPNG(bytes, 100, reference));
  }
}

TEST(PNGDecoderTest, AKeptBufferServesImageAfterImage) {
  // A worker decodes image after image into one buffer, giving back the pages
  // a smaller image does not use: every picture comes out as from a fresh one.
  ScopedTemporaryFolder folder;
  writeTestImage(folder.path() / "large.png", TestImage::noise(1001, 701, /*bands=*/4));
  writeTestImage(folder.path() / "small.png", TestImage::noise(333, 77, /*bands=*/3, 2));
  FlatRGBImage kept;
  for (const char *name : {"large.png", "small.png", "large.png", "small.png"}) {
    SCOPED_TRACE(name);
    const std::string bytes = readFile(folder.path() / name);
    FlatRGBImage fresh;
    ASSERT_TRUE(fastFlatPNG(bytes, limit, fresh));
    ASSERT_TRUE(fastFlatPNG(bytes, limit, kept));
    const size_t capacity = kept.samples.capacity();
    releaseUnusedCapacity(kept.samples);
    EXPECT_EQ(kept.samples.capacity(), capacity);
    EXPECT_EQ(kept, fresh);
  }
}

} // namespace
} // namespace kestrova::test
