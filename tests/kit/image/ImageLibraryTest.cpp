#include "kit/image/ImageLibrary.h"

#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::test {
namespace {

TEST(ImageLibraryTest, TellsFormatsFromLeadingBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::optional<ImageFormat> format;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n...."s, ImageFormat::png},
      {"\xff\xd8\xff\xe0"s, ImageFormat::jpeg},
      {"GIF89a"s, ImageFormat::gif},
      {"GIF87a"s, ImageFormat::gif},
      {"RIFF\x10\0\0\0WEBPVP8 "s, ImageFormat::webp},
      {"RIFF\x10\0\0\0AVI LIST"s, std::nullopt},
      {"II*\0\x08\0\0\0"s, ImageFormat::tiff},
      {"MM\0*\0\0\0\x08"s, ImageFormat::tiff},
      {"\0\0\0\x18"
       "ftypheic\0\0\0\0"s,
       ImageFormat::heif},
      {"\0\0\0\x18"
       "ftypmif1\0\0\0\0"s,
       ImageFormat::heif},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0"s,
       std::nullopt},
      {"BM\x9a\x0e"s, ImageFormat::bmp},
      {"%PDF-1.7"s, std::nullopt},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"s, std::nullopt},
      {"\x89PN"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(sniffedImageFormat(c.bytes), c.format);
  }
}

TEST(ImageLibraryTest, DecodesEveryStillImageFormat) {
  ScopedTemporaryFolder folder;
  for (const char *name : {"a.png", "a.jpg", "a.gif", "a.webp", "a.tiff", "a.HEIC", "a.bmp"}) {
    SCOPED_TRACE(name);
    const auto file = folder.path() / name;
    writeTestImage(file, TestImage::noise(40, 30));
    EXPECT_EQ(imagePageCount(file), 1);
    EXPECT_TRUE(decodesThumbnail(file, 32));
    std::optional<DecodedImage> image = decodedImage(file, /*preservesOrientation=*/false);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 40);
    EXPECT_EQ(image->height(), 30);
  }
}

TEST(ImageLibraryTest, CountsTheFramesOfAnAnimation) {
  ScopedTemporaryFolder folder;
  const auto file = folder.path() / "two.gif";
  writeTestImage(file, TestImage::noise(8, 16), {.frames = 2});
  EXPECT_EQ(imagePageCount(file), 2);
}

/// A PNG chunk with its checksum.
std::string pngChunk(std::string_view type, std::string_view body) {
  auto bigEndian = [](std::uint32_t value) {
    return std::string{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
  };
  std::string typed = std::string(type) + std::string(body);
  std::uint32_t crc = 0xffffffff;
  for (unsigned char byte : typed) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return bigEndian(static_cast<std::uint32_t>(body.size())) + typed + bigEndian(~crc);
}

TEST(ImageLibraryTest, CountsTheFramesOfAnAnimatedPNG) {
  ScopedTemporaryFolder folder;
  const auto still = folder.path() / "still.png";
  writeTestImage(still, TestImage::noise(8, 8));
  const std::string bytes = readFile(still);
  // Signature and header chunk: 8 + 25 bytes. Then the animation control
  // chunk: 3 frames, played once.
  const auto animated = folder.path() / "animated.png";
  writeFile(animated, bytes.substr(0, 33) + pngChunk("acTL", std::string("\0\0\0\3\0\0\0\1", 8)) +
                          bytes.substr(33));
  EXPECT_EQ(imagePageCount(still), 1);
  EXPECT_EQ(imagePageCount(animated), 3);
}

TEST(ImageLibraryTest, RefusesWhatIsNotADecodableImage) {
  ScopedTemporaryFolder folder;
  const auto pdf = folder.path() / "doc.png";
  writeFile(pdf,
            "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
  const auto svg = folder.path() / "drawing.bmp";
  writeFile(svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)");
  const auto text = folder.path() / "notes.jpg";
  writeFile(text, "just some words");
  // A file that announces BMP but is not one reaches the BMP reader and fails
  // there; it is never read as anything else.
  const auto fakeBitmap = folder.path() / "fake.bmp";
  writeFile(fakeBitmap, "BM%PDF-1.4\n");
  const auto truncated = folder.path() / "cut.png";
  writeTestImage(truncated, TestImage::noise(64, 64));
  std::string bytes = readFile(truncated);
  writeFile(truncated, bytes.substr(0, bytes.size() / 2));
  const auto missing = folder.path() / "missing.png";

  for (const auto &file : {pdf, svg, text, fakeBitmap, truncated, missing}) {
    SCOPED_TRACE(file.string());
    EXPECT_FALSE(decodesThumbnail(file, 32));
  }
  for (const auto &file : {pdf, svg, text, fakeBitmap, missing}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(imagePageCount(file), std::nullopt);
    EXPECT_FALSE(decodedImage(file, /*preservesOrientation=*/true));
  }
}

TEST(ImageLibraryTest, AppliesTheStoredOrientationOnlyWhenAsked) {
  ScopedTemporaryFolder folder;
  const auto file = folder.path() / "turned.jpg";
  writeTestImage(file, TestImage::noise(40, 20), {.orientation = 6});
  std::optional<DecodedImage> kept = decodedImage(file, /*preservesOrientation=*/false);
  std::optional<DecodedImage> turned = decodedImage(file, /*preservesOrientation=*/true);
  ASSERT_TRUE(kept && turned);
  EXPECT_EQ(kept->width(), 40);
  EXPECT_EQ(kept->height(), 20);
  EXPECT_EQ(turned->width(), 20);
  EXPECT_EQ(turned->height(), 40);
}

} // namespace
} // namespace kestrova::test
