#include "kit/image/ImageBudget.h"

#include "kit/image/ImageLibrary.h"
#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>

namespace kestrova::test {
namespace {

constexpr std::uint64_t mib = 1u << 20;

TEST(ImageBudgetTest, CountsEveryByteThatAHeaderDeclares) {
  struct Case {
    const char *name;
    DeclaredImage image;
    std::uint64_t budget;
    DecodeVerdict verdict;
  };
  const Case cases[] = {
      {"a screenshot", {2880, 1800, 4, 1, 1}, 256 * mib, DecodeVerdict::withinBudget},
      {"8192 squared RGBA fills the budget",
       {8192, 8192, 4, 1, 1},
       256 * mib,
       DecodeVerdict::withinBudget},
      {"one byte over", {8192, 8192, 4, 1, 1}, 256 * mib - 1, DecodeVerdict::tooLarge},
      {"16-bit samples count twice", {8192, 8192, 4, 2, 1}, 256 * mib, DecodeVerdict::tooLarge},
      {"the float TIFF bomb", {16384, 16384, 4, 4, 6}, 256 * mib, DecodeVerdict::tooLarge},
      {"a PNG of 16384 squared", {16384, 16384, 3, 1, 1}, 256 * mib, DecodeVerdict::tooLarge},
      {"grey turned is held as RGBA", {8192, 8192, 1, 1, 6}, 64 * mib, DecodeVerdict::tooLarge},
      {"grey upright", {8192, 8192, 1, 1, 1}, 64 * mib, DecodeVerdict::withinBudget},
      {"products past 64 bits",
       {1 << 30, 1 << 30, 1 << 30, 8, 1},
       ~std::uint64_t{0},
       DecodeVerdict::tooLarge},
      {"no pixels", {0, 10, 3, 1, 1}, 256 * mib, DecodeVerdict::malformed},
      {"negative bands", {10, 10, -3, 1, 1}, 256 * mib, DecodeVerdict::malformed},
      {"sides past any decoder",
       {std::int64_t{1} << 31, 1, 1, 1, 1},
       ~std::uint64_t{0},
       DecodeVerdict::malformed},
  };
  for (const Case &each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(decodeVerdict(each.image, each.budget), each.verdict);
  }
  EXPECT_EQ(declaredBytes({16384, 16384, 4, 4, 6}), std::uint64_t{4} << 30);
}

TEST(ImageBudgetTest, ComparesLargePicturesReducedToTheirShare) {
  EXPECT_EQ(comparedSize({2880, 1800}, 16 * mib), (DrawnSize{2880, 1800}));
  const DrawnSize reduced = comparedSize({16384, 16384}, 16 * mib);
  EXPECT_EQ(reduced, (DrawnSize{4096, 4096}));
  const DrawnSize tall = comparedSize({1000, 100000}, 1 * mib);
  EXPECT_LE(std::uint64_t(tall.width) * tall.height, 1 * mib);
  EXPECT_NEAR(double(tall.height) / tall.width, 100.0, 1.0);
  EXPECT_EQ(comparedSize({1, 1000000}, 10), (DrawnSize{1, 10}));
}

TEST(ImageBudgetTest, TheBudgetIsAWholeNumberOfMebibytes) {
  EXPECT_EQ(parsedImageBudget("512"), 512 * mib);
  EXPECT_EQ(parsedImageBudget("1"), 1 * mib);
  for (const char *refused : {"", "0", "-5", "1.5", "12MB", "99999999", "2000000"})
    EXPECT_FALSE(parsedImageBudget(refused)) << refused;
}

TEST(ImageBudgetTest, ABombIsMeasuredByItsHeaderAndNeverDecoded) {
  ScopedTemporaryFolder folder;
  const std::filesystem::path bomb = folder.path() / "bomb.tif";
  writeDeclaredFloatTIFF(bomb, 16384, 16384, 6);
  EXPECT_LT(std::filesystem::file_size(bomb), 1u << 20);
  std::optional<ImageHeader> header = imageHeader(bomb);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 16384);
  EXPECT_EQ(header->height, 16384);
  EXPECT_FALSE(header->withinBudget);
  EXPECT_FALSE(decodedImage(bomb, /*preservesOrientation=*/true));
  EXPECT_FALSE(decodesThumbnail(bomb, 32));
  try {
    budgetedImage(bomb, /*preservesOrientation=*/true);
    ADD_FAILURE() << "no ImageTooLargeError";
  } catch (const ImageTooLargeError &error) {
    EXPECT_STREQ(error.what(), "Too large to compare (16384\u00d716384)");
  }
  // Within the budget, the same kind of file decodes, turned.
  const std::filesystem::path small = folder.path() / "small.tif";
  writeDeclaredFloatTIFF(small, 64, 32, 6);
  std::optional<DecodedImage> image = budgetedImage(small, /*preservesOrientation=*/true);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 32);
  EXPECT_EQ(image->height(), 64);
  std::optional<PixelImage> pixels = decodedPixels(*image, 16, 32);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->width, 16);
  EXPECT_EQ(pixels->height, 32);
}

} // namespace
} // namespace kestrova::test
