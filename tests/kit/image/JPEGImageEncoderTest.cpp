#include "kit/image/JPEGImageEncoder.h"

#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestrova::test {
namespace {

TEST(JPEGImageEncoderTest, TargetSizeScalesOnceAndNeverEnlarges) {
  using Target = ImageResizeTarget;
  struct Case {
    int width, height;
    Target resize;
    std::optional<ImageSize> size;
  };
  const Case cases[] = {
      {2400, 1600, Target::maxWidth(1200), ImageSize{1200, 800}},
      {1000, 700, Target::maxWidth(1200), ImageSize{1000, 700}},
      {1200, 5, Target::maxWidth(1200), ImageSize{1200, 5}},
      {3, 1, Target::maxWidth(1), ImageSize{1, 1}},
      {2880, 1800, Target::maxWidth(1200), ImageSize{1200, 750}},
      {2880, 1801, Target::maxWidth(1200), ImageSize{1200, 750}},
      {1000, 1001, Target::maxWidth(500), ImageSize{500, 501}}, // 500.5 rounds up
      {5, 3, Target::scale(0.5), ImageSize{3, 2}},              // 2.5 and 1.5 round up
      {400, 300, Target::scale(2), ImageSize{400, 300}},
      {400, 300, Target::scale(0.001), ImageSize{4, 3}},
      {400, 300, Target::scale(0.25), ImageSize{100, 75}},
      {0, 300, Target::maxWidth(100), std::nullopt},
      {300, 0, Target::scale(1), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(JPEGImageEncoder::targetSize(c.width, c.height, c.resize), c.size);
  }
}

/// Encodes the file as the media preparation does and decodes the result.
std::optional<TestImage> encoded(const std::filesystem::path &file, ImageResizeTarget resize,
                                 bool preservesOrientation = false, double quality = 0.8,
                                 std::string *bytes = nullptr) {
  std::optional<DecodedImage> image = decodedImage(file, preservesOrientation);
  if (!image)
    return std::nullopt;
  std::optional<std::string> jpeg = JPEGImageEncoder::data(*image, resize, quality);
  if (!jpeg)
    return std::nullopt;
  if (bytes)
    *bytes = *jpeg;
  const auto output = file.parent_path() / (file.stem().string() + "-out.jpg");
  writeFile(output, *jpeg);
  return readTestImage(output);
}

TEST(JPEGImageEncoderTest, WritesTheTargetSizeInRGB) {
  ScopedTemporaryFolder folder;
  struct Case {
    std::string name;
    TestImage image;
    TestImageOptions options;
    ImageResizeTarget resize;
    int width, height;
  };
  const Case cases[] = {
      {"wide.png", TestImage::noise(2400, 1600), {}, ImageResizeTarget::maxWidth(1200), 1200, 800},
      {"narrow.png", TestImage::noise(3, 1), {}, ImageResizeTarget::maxWidth(1), 1, 1},
      {"grey.png", TestImage::noise(64, 32, 1), {}, ImageResizeTarget::maxWidth(32), 32, 16},
      {"grey-alpha.png", TestImage::noise(64, 32, 2), {}, ImageResizeTarget::scale(1), 64, 32},
      {"photo.jpg", TestImage::noise(640, 480), {}, ImageResizeTarget::maxWidth(100), 100, 75},
      {"inks.jpg",
       TestImage::filled(40, 20, {0, 0, 0, 0}),
       {.cmyk = true},
       ImageResizeTarget::scale(1),
       40,
       20},
      {"scan.tiff", TestImage::noise(50, 40), {}, ImageResizeTarget::scale(0.5), 25, 20},
      {"phone.HEIC", TestImage::noise(64, 48), {}, ImageResizeTarget::maxWidth(32), 32, 24},
      {"paint.bmp", TestImage::noise(30, 20), {}, ImageResizeTarget::maxWidth(1200), 30, 20},
      {"still.gif", TestImage::noise(30, 20), {}, ImageResizeTarget::maxWidth(15), 15, 10},
      {"still.webp", TestImage::noise(30, 20, 4), {}, ImageResizeTarget::maxWidth(15), 15, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeTestImage(folder.path() / c.name, c.image, c.options);
    std::optional<TestImage> jpeg = encoded(folder.path() / c.name, c.resize);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, c.width);
    EXPECT_EQ(jpeg->height, c.height);
    EXPECT_EQ(jpeg->bands, 3);
  }
  // Blank CMYK paper is white once converted.
  std::optional<TestImage> paper = readTestImage(folder.path() / "inks-out.jpg");
  ASSERT_TRUE(paper);
  for (int band = 0; band < 3; ++band)
    EXPECT_GE(paper->at(20, 10, band), 240);
}

TEST(JPEGImageEncoderTest, TransparentCornersOfAScreenshotComeOutWhite) {
  ScopedTemporaryFolder folder;
  // A dark window whose rounded corners and margin are fully transparent,
  // with a half-transparent shadow line.
  TestImage window = TestImage::filled(200, 100, {30, 40, 50, 255});
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) {
      const bool margin = x < 20 || x >= 180 || y < 20 || y >= 80;
      if (margin)
        window.at(x, y, 3) = 0;
      if (y == 80 && !(x < 20 || x >= 180)) {
        window.at(x, y, 0) = window.at(x, y, 1) = window.at(x, y, 2) = 0;
        window.at(x, y, 3) = 128;
      }
    }
  writeTestImage(folder.path() / "window.png", window);
  writeTestImage(folder.path() / "window.webp", window);
  for (const char *name : {"window.png", "window.webp"}) {
    SCOPED_TRACE(name);
    std::optional<TestImage> jpeg = encoded(folder.path() / name, ImageResizeTarget::maxWidth(100));
    ASSERT_TRUE(jpeg);
    ASSERT_EQ(jpeg->width, 100);
    ASSERT_EQ(jpeg->height, 50);
    for (auto [x, y] : {std::pair{0, 0}, {99, 0}, {0, 49}, {99, 49}, {50, 2}})
      for (int band = 0; band < 3; ++band)
        EXPECT_GE(jpeg->at(x, y, band), 245) << x << "," << y;
    // The window itself keeps its colour.
    EXPECT_NEAR(jpeg->at(50, 25, 0), 30, 8);
    EXPECT_NEAR(jpeg->at(50, 25, 2), 50, 8);
  }
}

TEST(JPEGImageEncoderTest, OrientationIsAppliedOnlyWhenPreserved) {
  ScopedTemporaryFolder folder;
  // Left half black, right half white, stored sideways: orientation 6 turns
  // it clockwise for display, so the black half ends up on top.
  TestImage halves = TestImage::filled(40, 20, {0, 0, 0});
  for (int y = 0; y < 20; ++y)
    for (int x = 20; x < 40; ++x)
      for (int band = 0; band < 3; ++band)
        halves.at(x, y, band) = 255;
  const auto file = folder.path() / "turned.jpg";
  writeTestImage(file, halves, {.orientation = 6});

  std::string bytes;
  std::optional<TestImage> upright =
      encoded(file, ImageResizeTarget::scale(1), /*preservesOrientation=*/true, 0.8, &bytes);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->width, 20);
  EXPECT_EQ(upright->height, 40);
  EXPECT_LT(upright->at(10, 5, 0), 40);
  EXPECT_GT(upright->at(10, 35, 0), 215);
  // No metadata: nothing would turn the picture again.
  EXPECT_EQ(bytes.find("Exif"), std::string::npos);

  std::optional<TestImage> stored = encoded(file, ImageResizeTarget::scale(1));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->width, 40);
  EXPECT_EQ(stored->height, 20);
  EXPECT_LT(stored->at(5, 10, 0), 40);
  EXPECT_GT(stored->at(35, 10, 0), 215);
}

TEST(JPEGImageEncoderTest, LowerQualityGivesFewerBytes) {
  ScopedTemporaryFolder folder;
  const auto file = folder.path() / "photo.png";
  writeTestImage(file, TestImage::noise(300, 200));
  std::string low, high;
  ASSERT_TRUE(encoded(file, ImageResizeTarget::scale(1), false, 0.1, &low));
  ASSERT_TRUE(encoded(file, ImageResizeTarget::scale(1), false, 1.0, &high));
  EXPECT_LT(low.size() * 3, high.size());
}

TEST(JPEGImageEncoderTest, ScalesAndEncodesExactlyAsLibvipsResizeDoes) {
  // The scaler, the PNG decoder and, for screenshots of a megapixel or more
  // given threads, the encoder's transform are our own, for speed: the JPEG
  // must still be the one libvips makes from the same file.
  ScopedTemporaryFolder folder;
  struct Case {
    std::string name;
    TestImage image;
    int maxWidth;
    int quality = 80;
  };
  const Case cases[] = {
      {"screenshot.png", TestImage::noise(2880, 90), 1200},
      {"publication.png", TestImage::noise(2880, 60), 1600},
      {"phone.png", TestImage::noise(1170, 300), 1000},
      {"tall.png", TestImage::noise(600, 2000), 250},
      {"small.png", TestImage::noise(37, 41), 16},
      {"photo.jpg", TestImage::noise(1300, 700), 1200},
      // Coded in strips: 417 rows end in half a row of blocks, 1000
      // columns of chroma in half a block; at quality 90 and more chroma
      // keeps its full resolution; a picture that is not scaled is only
      // coded; a very thin one leaves each thread a single strip or none.
      {"wide.png", TestImage::noise(2880, 1000), 1200},
      {"odd.png", TestImage::noise(2001, 1001), 1001},
      {"fine.png", TestImage::noise(1500, 900), 1300, 95},
      {"unscaled.png", TestImage::noise(1100, 1003), 1200},
      {"ribbon.png", TestImage::noise(16000, 70), 4000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = folder.path() / c.name;
    writeTestImage(file, c.image);
    std::optional<DecodedImage> image = decodedImage(file, false);
    ASSERT_TRUE(image);
    const std::optional<ImageSize> size = JPEGImageEncoder::targetSize(
        c.image.width, c.image.height, ImageResizeTarget::maxWidth(c.maxWidth));
    ASSERT_TRUE(size);
    const std::string expected = libvipsScaledJPEG(file, size->width, size->height, c.quality);
    for (int threads : {1, 4, 8}) {
      SCOPED_TRACE(threads);
      const std::optional<std::string> jpeg = JPEGImageEncoder::data(
          *image, ImageResizeTarget::maxWidth(c.maxWidth), c.quality / 100.0, threads);
      ASSERT_TRUE(jpeg);
      EXPECT_TRUE(*jpeg == expected) << jpeg->size() << " bytes against " << expected.size();
    }
  }
}

TEST(JPEGImageEncoderTest, AnyNumberOfThreadsGivesTheSameBytes) {
  ScopedTemporaryFolder folder;
  using Target = ImageResizeTarget;
  struct Case {
    std::string name;
    TestImage image;
    TestImageOptions options;
    Target resize;
    bool preservesOrientation;
  };
  // A megapixel or more, so that threads are offered, and tall enough for
  // many strips, so that they do take different ones.
  const Case cases[] = {
      {"shadow.png", TestImage::noise(1600, 1000, /*bands=*/4), {}, Target::maxWidth(1200), false},
      {"narrow.png", TestImage::noise(800, 1400), {}, Target::maxWidth(1200), false},
      {"turned.jpg", TestImage::noise(1400, 900), {.orientation = 6}, Target::maxWidth(500), true},
      {"photo.jpg", TestImage::noise(1300, 1100), {}, Target::maxWidth(600), false},
      {"scan.tiff", TestImage::noise(1000, 800, /*bands=*/4), {}, Target::scale(0.3), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = folder.path() / c.name;
    writeTestImage(file, c.image, c.options);
    std::optional<DecodedImage> image = decodedImage(file, c.preservesOrientation);
    ASSERT_TRUE(image);
    const std::optional<std::string> alone = JPEGImageEncoder::data(*image, c.resize, 0.8, 1);
    ASSERT_TRUE(alone);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      const std::optional<std::string> shared =
          JPEGImageEncoder::data(*image, c.resize, 0.8, threads);
      ASSERT_TRUE(shared);
      // Compared whole, not printed: a difference would fill the log.
      EXPECT_TRUE(*shared == *alone) << shared->size() << " bytes against " << alone->size();
    }
  }
  // A damaged file fails however many threads are offered, every time.
  const auto damaged = folder.path() / "damaged.png";
  writeTestImage(damaged, TestImage::noise(600, 900));
  const std::string whole = readFile(damaged);
  writeFile(damaged, whole.substr(0, whole.size() - 300));
  std::optional<DecodedImage> image = decodedImage(damaged, false);
  ASSERT_TRUE(image) << "the header is intact";
  for (int attempt = 0; attempt < 20; ++attempt)
    for (int threads : {1, 8})
      EXPECT_FALSE(JPEGImageEncoder::data(*image, Target::maxWidth(300), 0.8, threads))
          << threads << " threads, attempt " << attempt;
}

} // namespace
} // namespace kestrova::test
