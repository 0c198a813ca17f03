/*
 * Exercises the comparison of two picture files and what is built on it. differencePicture and
 * imageDifference find changed, moved, added and removed regions with pixel counts and
 * fingerprints, plus a PNG that shows them. changeSentence and sizesSentence word the result, and
 * toJSON and fromJSON carry it. DifferenceCache keys results by the two files' digests, and
 * ReviewRoutes serve them on the case page, as the difference picture and as a summary the page's
 * script polls. Synthetic pictures are painted in memory, then written under the fixture's
 * temporary folder before each comparison.
 */
#include "app/ImageDifference.h"

#include "app/DifferenceCache.h"
#include "app/ReviewRoutes.h"
#include "kit/support/Cancellation.h"
#include "support/TestImages.h"

#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "AppFixtures.h"

namespace kestrova::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A box in pixels: x and y give the top-left corner, and the box spans x..x+width-1 by
// y..y+height-1. boxOf turns a found region into one so boxes compare in one expression.
struct Rectangle {
  int x, y, width, height;
};

/// A flat picture with one rectangle of another colour.
TestImage withRectangle(int width, int height, Rectangle box,
                        std::vector<std::uint8_t> background = {236, 240, 245},
                        std::vector<std::uint8_t> colour = {45, 108, 223}) {
  // The colour vector is read by band index, so it needs one entry for each band of the image.
  TestImage image = TestImage::filled(width, height, std::move(background));
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x)
      for (int band = 0; band < image.bands; ++band)
        image.at(x, y, band) = colour[static_cast<std::size_t>(band)];
  return image;
}

// Fills the box in every band with the given colour, the same way withRectangle paints its
// rectangle.
void paint(TestImage &image, Rectangle box, std::vector<std::uint8_t> colour) {
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x)
      for (int band = 0; band < image.bands; ++band)
        image.at(x, y, band) = colour[static_cast<std::size_t>(band)];
}

/// A page-like picture: lines of "text" (dark bars of varying lengths with
/// gaps, like words) on white, `rows` of them from `top`, 24 pixels apart.
void writeLines(TestImage &image, int top, int rows, int seed) {
  for (int row = 0; row < rows; ++row) {
    int x = 20;
    for (int word = 0; x < image.width - 60; ++word) {
      // Word widths run from 12 to 51 pixels and depend only on seed, row and word. The same seed
      // and row therefore draw the same line at any height, which is what lets the tests move
      // blocks of lines. For seed 1, row 0, word 0: 12 + 7 % 40 = 19.
      const int length = 12 + (seed * 7 + row * 13 + word * 29) % 40;
      paint(image, {x, top + row * 24, length, 10}, {30, 30, 40});
      x += length + 8;
    }
  }
}

Rectangle boxOf(const PixelRegion &region) {
  return {region.x, region.y, region.width, region.height};
}
bool operator==(const Rectangle &a, const Rectangle &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
std::ostream &operator<<(std::ostream &out, const Rectangle &r) {
  return out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}

// Only the first three bands are compared, so alpha plays no part.
bool isColour(const TestImage &picture, int x, int y, DifferenceColour colour) {
  return picture.at(x, y, 0) == colour.red && picture.at(x, y, 1) == colour.green &&
         picture.at(x, y, 2) == colour.blue;
}

class ImageDifferenceTest : public AppTest {
protected:
  std::filesystem::path picture(std::string_view name, const TestImage &image,
                                const TestImageOptions &options = {}) {
    // A fixed name overwrites the previous file, so each compare call replaces before.png and
    // after.png.
    std::filesystem::path path = folder.path() / "pictures" / name;
    writeTestImage(path, image, options);
    return path;
  }
  std::optional<DifferencePicture> compare(const TestImage &before, const TestImage &after,
                                           DifferenceSettings settings = {}) {
    return differencePicture(picture("before.png", before), picture("after.png", after), settings);
  }
  /// The difference picture as pixels.
  TestImage decoded(const DifferencePicture &difference) {
    std::filesystem::path path = folder.path() / "difference.png";
    writeFile(path, difference.png);
    std::optional<TestImage> image = readTestImage(path);
    EXPECT_TRUE(image);
    return image.value_or(TestImage{});
  }
};

TEST_F(ImageDifferenceTest, IdenticalPicturesHaveNoVisibleChange) {
  // With identical pixels the identical flag is set and no changed pixel is counted. The sizes
  // sentence is empty for equal sizes, and no pixel anywhere may carry the outline colour.
  TestImage image = TestImage::noise(64, 48, 4, 7);
  std::optional<DifferencePicture> difference = compare(image, image);
  ASSERT_TRUE(difference);
  EXPECT_TRUE(difference->difference.identical);
  EXPECT_FALSE(difference->difference.changed());
  EXPECT_EQ(difference->difference.changedPixels, 0u);
  EXPECT_EQ(changeSentence(difference->difference), "No visible change");
  EXPECT_EQ(sizesSentence(difference->difference), "");
  TestImage shown = decoded(*difference);
  ASSERT_EQ(shown.width, 64);
  ASSERT_EQ(shown.height, 48);
  for (int y = 0; y < shown.height; ++y)
    for (int x = 0; x < shown.width; ++x)
      ASSERT_FALSE(isColour(shown, x, y, changeOutline)) << x << "," << y;
}

/// One kind of change each, on a small synthetic page: what is found, of
/// which kind, where, and what the sentence says.
TEST_F(ImageDifferenceTest, EachKindOfChangeIsFoundOnceWhereItIs) {
  struct Case {
    std::string_view name;
    // Draws the change on white 400×260 copies, the before one first, since after is copied from
    // before before make runs.
    std::function<void(TestImage &before, TestImage &after)> make;
    /// Kinds of the regions, top to bottom; empty for no visible change.
    std::vector<RegionKind> kinds;
    // The first region's box; a width of 0 means only its y is checked, for regions whose width
    // depends on the drawn words.
    std::optional<Rectangle> first;
    std::string_view sentence;
  };
  const std::vector<std::uint8_t> white = {255, 255, 255};
  // Pixel counts follow from the boxes: 100×40 = 4,000, 160×90 = 14,400, and a 300×1 hairline
  // gives 300. Four levels off white over a large area counts only as noise, while a #999999 to
  // #cccccc border is a change. Two 30×10 cells on one row merge into one region from x 30 to 330,
  // width 300 and 600 pixels.
  const Case cases[] = {
      {"a rectangle painted",
       [](TestImage &, TestImage &after) {
         paint(after, {120, 60, 100, 40}, {45, 108, 223});
       },
       {RegionKind::changed},
       Rectangle{120, 60, 100, 40},
       "1 change: 4,000 pixels changed"},
      {"a card background a shade darker (#ffffff to #f3f4f6)",
       [](TestImage &, TestImage &after) {
         paint(after, {200, 100, 160, 90}, {243, 244, 246});
       },
       {RegionKind::changed},
       Rectangle{200, 100, 160, 90},
       "1 change: 14,400 pixels changed"},
      {"four levels darker over a large area",
       [](TestImage &, TestImage &after) {
         paint(after, {200, 100, 160, 90}, {251, 251, 251});
       },
       {},
       std::nullopt,
       "No visible change: differs only by anti-aliasing / compression"},
      {"a new hairline divider (#e5e7eb)",
       [](TestImage &, TestImage &after) {
         paint(after, {40, 150, 300, 1}, {229, 231, 235});
       },
       {RegionKind::changed},
       Rectangle{40, 150, 300, 1},
       "1 change: 300 pixels changed"},
      {"a border drawn lighter (#999999 to #cccccc)",
       [](TestImage &before, TestImage &after) {
         paint(before, {40, 150, 300, 1}, {153, 153, 153});
         paint(after, {40, 150, 300, 1}, {204, 204, 204});
       },
       {RegionKind::changed},
       Rectangle{40, 150, 300, 1},
       "1 change: 300 pixels changed"},
      {"two cells of one table row",
       [](TestImage &, TestImage &after) {
         paint(after, {30, 100, 30, 10}, {30, 30, 40});
         paint(after, {300, 100, 30, 10}, {30, 30, 40});
       },
       {RegionKind::changed},
       Rectangle{30, 100, 300, 10},
       "1 change: 600 pixels changed"},
      {"a line taken out, the lines below moved up",
       [](TestImage &before, TestImage &after) {
         // Before has lines at 40 and 64 (seed 1), one at 88 (seed 5) and four from 112 (seed 2).
         // After drops the seed-5 line and draws the seed-2 lines from 88, 24 pixels higher. The
         // sentence lists the removal before the move, although the regions come in the other
         // order.
         writeLines(before, 40, 2, 1);
         writeLines(before, 88, 1, 5);
         writeLines(before, 112, 4, 2);
         writeLines(after, 40, 2, 1);
         writeLines(after, 88, 4, 2);
       },
       {RegionKind::moved, RegionKind::removed},
       std::nullopt,
       "2 changes: 1 block removed, 1 block moved up 24 px"},
      {"a block of lines moved down 2 px",
       [](TestImage &before, TestImage &after) {
         writeLines(before, 40, 4, 1);
         writeLines(after, 42, 4, 1);
       },
       {RegionKind::moved},
       std::nullopt,
       "1 change: 1 block moved down 2 px"},
      {"a line inserted, the lines below moved down",
       [](TestImage &before, TestImage &after) {
         writeLines(before, 40, 2, 1);
         writeLines(before, 88, 4, 2);
         // After gains a seed-5 line at 88 and pushes the seed-2 lines from 88 down to 112, a
         // shift of 24.
         writeLines(after, 40, 2, 1);
         writeLines(after, 88, 1, 5);
         writeLines(after, 112, 4, 2);
       },
       {RegionKind::added, RegionKind::moved},
       Rectangle{20, 88, 0, 10},
       "2 changes: 1 block added, 1 block moved down 24 px"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestImage before = TestImage::filled(400, 260, white), after = before;
    c.make(before, after);
    std::optional<DifferencePicture> difference = compare(before, after);
    ASSERT_TRUE(difference);
    const ImageDifference &found = difference->difference;
    std::vector<RegionKind> kinds;
    for (const PixelRegion &region : found.regions)
      kinds.push_back(region.kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(found.changed(), !c.kinds.empty());
    EXPECT_EQ(changeSentence(found), c.sentence);
    if (c.first && !found.regions.empty()) {
      if (c.first->width > 0) {
        EXPECT_EQ(boxOf(found.regions.front()), *c.first);
      } else {
        EXPECT_EQ(found.regions.front().y, c.first->y);
      }
    }
    for (const PixelRegion &region : found.regions) {
      // Every region's fingerprint is 16 characters, and a moved region must carry a non-zero
      // shift.
      EXPECT_EQ(region.fingerprint.size(), 16u);
      if (region.kind == RegionKind::moved) {
        EXPECT_TRUE(region.dx != 0 || region.dy != 0);
      }
    }
  }
}

TEST_F(ImageDifferenceTest, AnEdgeMovedByAFractionOfAPixelIsNotAChange) {
  // A dark bar whose right edge covers 0.2, then 0.7 of the pixel column
  // at x = 140: anti-aliasing drawn at two sub-pixel positions. Its left
  // edge, a whole new column, is a change.
  const std::vector<std::uint8_t> white = {255, 255, 255};
  TestImage before = TestImage::filled(200, 100, white), after = before;
  auto bar = [](TestImage &image, double cover) {
    paint(image, {60, 20, 80, 60}, {20, 20, 20});
    // Covering 0.2 of the column gives 255 - 235 × 0.2 = 208. Covering 0.7 gives 255 - 164.5 =
    // 90.5, truncated to 90. The 60 pixels of that column differ only as noise.
    const auto edge = std::uint8_t(255 - (255 - 20) * cover);
    paint(image, {140, 20, 1, 60}, {edge, edge, edge});
  };
  bar(before, 0.2);
  bar(after, 0.7);
  std::optional<DifferencePicture> moved = compare(before, after);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->difference.identical);
  EXPECT_FALSE(moved->difference.changed());
  EXPECT_EQ(moved->difference.noisePixels, 60u);
  EXPECT_EQ(changeSentence(moved->difference),
            "No visible change: differs only by anti-aliasing / compression");

  // A line as dark as the bar's edge, drawn where there was nothing: a change.
  TestImage lined = before;
  // Drawn on plain white, away from any edge, the same kind of grey line is a change of exactly
  // its 1×60 box.
  paint(lined, {170, 20, 1, 60}, {200, 200, 200});
  std::optional<DifferencePicture> line = compare(before, lined);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->difference.regions.size(), 1u);
  EXPECT_EQ(boxOf(line->difference.regions[0]), (Rectangle{170, 20, 1, 60}));
}

// The fingerprint follows what changed, not where. One red bar at two places gives equal
// fingerprints, while a blue bar at the first place gives a different one.
TEST_F(ImageDifferenceTest, AChangeKeepsItsFingerprintWhereverItIs) {
  const std::vector<std::uint8_t> white = {255, 255, 255};
  TestImage before = TestImage::filled(300, 300, white);
  TestImage high = before, low = before, other = before;
  paint(high, {30, 40, 50, 12}, {200, 30, 30});
  paint(low, {130, 220, 50, 12}, {200, 30, 30});
  paint(other, {30, 40, 50, 12}, {30, 30, 200});
  std::optional<DifferencePicture> a = compare(before, high), b = compare(before, low),
                                   c = compare(before, other);
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(a->difference.regions.size(), 1u);
  ASSERT_EQ(b->difference.regions.size(), 1u);
  ASSERT_EQ(c->difference.regions.size(), 1u);
  EXPECT_EQ(a->difference.regions[0].fingerprint, b->difference.regions[0].fingerprint);
  EXPECT_NE(a->difference.regions[0].fingerprint, c->difference.regions[0].fingerprint);
}

TEST_F(ImageDifferenceTest, ThePictureShowsTheAfterPictureInsideTheOutlineAndDimsTheRest) {
  const std::vector<std::uint8_t> white = {255, 255, 255};
  // The same layout is checked on a white and on a near-black ground, since added and removed
  // colours are chosen per ground.
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const std::vector<std::uint8_t> ground = dark ? std::vector<std::uint8_t>{24, 24, 27} : white;
    TestImage before = TestImage::filled(300, 200, ground), after = before;
    // The removed bar (x 100..139) and the added bar (x 160..199) share rows 80..99 and come out
    // as one region covering both.
    paint(before, {100, 80, 40, 20}, {200, 30, 30}); // gone in after
    paint(after, {160, 80, 40, 20}, {30, 160, 30});  // new in after
    std::optional<DifferencePicture> difference = compare(before, after);
    ASSERT_TRUE(difference);
    ASSERT_EQ(difference->difference.regions.size(), 1u);
    TestImage shown = decoded(*difference);
    EXPECT_TRUE(isColour(shown, 170, 90, dark ? addedOnDark : addedOnLight));
    EXPECT_TRUE(isColour(shown, 110, 90, dark ? removedOnDark : removedOnLight));
    // The outline, two pixels out with a gap of two, on the dimmed grey.
    const PixelRegion &region = difference->difference.regions[0];
    // With a gap of two pixels, x - 1 and x - 2 stay clear and x - 3 lies on the outline. Outside
    // the region, the dimmed red band must be at least dimmedDarkest.
    EXPECT_TRUE(isColour(shown, region.x - 3, region.y + 5, changeOutline));
    const int outside = shown.at(10, 10, 0);
    EXPECT_GE(outside, dimmedDarkest);
  }
}

/// WCAG contrast of two sRGB colours.
double contrast(DifferenceColour a, DifferenceColour b) {
  // WCAG relative luminance linearises each sRGB channel and weights red, green and blue 0.2126,
  // 0.7152 and 0.0722. The ratio (lighter + 0.05) / (darker + 0.05) runs from 1 to 21.
  auto luminance = [](DifferenceColour c) {
    auto linear = [](int v) {
      const double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
  };
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST(DifferenceColoursTest, OutlinesKeepThreeToOneAgainstEveryDimmedGrey) {
  // Every grey the dimming can produce, from dimmedDarkest to white, is checked against both
  // outline colours.
  for (int grey = dimmedDarkest; grey <= 255; ++grey) {
    const DifferenceColour dimmed{std::uint8_t(grey), std::uint8_t(grey), std::uint8_t(grey)};
    EXPECT_GE(contrast(changeOutline, dimmed), 3.0) << grey;
    EXPECT_GE(contrast(moveOutline, dimmed), 3.0) << grey;
  }
  // Added pixels stand out of a light and a dark page alike.
  EXPECT_GE(contrast(addedOnLight, {255, 255, 255}), 3.0);
  EXPECT_GE(contrast(addedOnDark, {24, 24, 27}), 3.0);
}

TEST_F(ImageDifferenceTest, DifferentSizesAreComparedAtTheBeforeSize) {
  // Both pictures are one flat colour, so scaling the 100×50 picture up to the before size shows
  // no change. The reported width is 200, and the sentence uses the × sign.
  std::optional<DifferencePicture> rescaled =
      compare(TestImage::filled(200, 100, {30, 60, 90}), TestImage::filled(100, 50, {30, 60, 90}));
  ASSERT_TRUE(rescaled);
  EXPECT_FALSE(rescaled->difference.changed());
  EXPECT_EQ(rescaled->difference.width, 200);
  EXPECT_EQ(sizesSentence(rescaled->difference), "Sizes differ: 200\u00d7100 and 100\u00d750");
}

TEST_F(ImageDifferenceTest, TransparencyCountsAsItIsSeenOverWhite) {
  // Fully transparent everywhere, with different colours underneath: the
  // same picture.
  std::optional<DifferencePicture> hidden =
      compare(TestImage::filled(40, 40, {255, 0, 0, 0}), TestImage::filled(40, 40, {0, 0, 255, 0}));
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->difference.identical);
  // Half transparent blue made opaque in one square: changed there only.
  TestImage opaque = TestImage::filled(40, 40, {0, 0, 255, 128});
  TestImage partly = opaque;
  for (int y = 10; y < 20; ++y)
    for (int x = 10; x < 20; ++x)
      partly.at(x, y, 3) = 255;
  std::optional<DifferencePicture> shown = compare(opaque, partly);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->difference.changedPixels, 100u);
  ASSERT_EQ(shown->difference.regions.size(), 1u);
  EXPECT_EQ(boxOf(shown->difference.regions[0]), (Rectangle{10, 10, 10, 10}));
}

TEST_F(ImageDifferenceTest, StoredOrientationIsApplied) {
  // Turning 90° clockwise maps (x, y) of a 48×24 picture to (23 - y, x), so the top-left square
  // lands at x 16..23, y 0..7. This assumes orientation 6 is shown turned clockwise, as the EXIF
  // rule has it.
  TestImage stored = withRectangle(48, 24, {0, 0, 8, 8}, {240, 240, 240}, {20, 20, 20});
  TestImage upright = withRectangle(24, 48, {16, 0, 8, 8}, {240, 240, 240}, {20, 20, 20});
  std::filesystem::path sideways =
      picture("sideways.jpg", stored, {.orientation = 6, .quality = 100});
  std::optional<DifferencePicture> difference =
      differencePicture(sideways, picture("upright.png", upright), DifferenceSettings{});
  ASSERT_TRUE(difference);
  EXPECT_EQ(difference->difference.width, 24);
  EXPECT_EQ(difference->difference.height, 48);
  EXPECT_FALSE(difference->difference.changed());
  // At x 0, y 40 is where a counter-clockwise turn would put the square, so applying the
  // orientation the wrong way must show a change.
  TestImage wrongWay = withRectangle(24, 48, {0, 40, 8, 8}, {240, 240, 240}, {20, 20, 20});
  std::optional<DifferencePicture> turned =
      differencePicture(sideways, picture("wrong.png", wrongWay), DifferenceSettings{});
  ASSERT_TRUE(turned);
  EXPECT_TRUE(turned->difference.changed());
}

TEST_F(ImageDifferenceTest, FormatsTheBrowserCannotShowAreComparedToo) {
  const TestImage before = withRectangle(64, 32, {8, 8, 16, 8}, {200, 200, 200}, {0, 90, 200});
  const TestImage after = withRectangle(64, 32, {8, 8, 16, 8}, {200, 200, 200}, {220, 40, 40});
  std::filesystem::path png = picture("after.png", after);
  for (std::string_view name : {"before.tif", "before.bmp", "before.heic"}) {
    SCOPED_TRACE(name);
    // TIFF, BMP and HEIC inputs are decoded for comparison too. The region's x may be off by two
    // pixels to allow for how each format encodes the edges.
    std::optional<ImageDifference> difference =
        imageDifference(picture(name, before, {.quality = 100}), png, DifferenceSettings{});
    ASSERT_TRUE(difference);
    EXPECT_EQ(difference->width, 64);
    ASSERT_EQ(difference->regions.size(), 1u);
    EXPECT_NEAR(difference->regions[0].x, 8, 2);
  }
}

TEST_F(ImageDifferenceTest, AFileThatIsNotAPictureHasNoDifference) {
  std::filesystem::path good = picture("good.png", TestImage::filled(10, 10, {1, 2, 3}));
  std::filesystem::path text = folder.path() / "pictures" / "notes.png";
  writeFile(text, "not a picture");
  // Bytes that do not decode, and a file that does not exist, both give an empty result rather
  // than an exception.
  EXPECT_FALSE(differencePicture(good, text, DifferenceSettings{}));
  EXPECT_FALSE(imageDifference(folder.path() / "missing.png", good, DifferenceSettings{}));
}

TEST_F(ImageDifferenceTest, StopsWhenAskedTo) {
  std::stop_source stop;
  stop.request_stop();
  // A stop already requested makes the comparison throw CancellationError instead of returning.
  EXPECT_THROW(differencePicture(picture("before.png", TestImage::filled(64, 64, {1, 2, 3})),
                                 picture("after.png", TestImage::filled(64, 64, {3, 2, 1})),
                                 DifferenceSettings{}, stop.get_token()),
               CancellationError);
}

PixelRegion region(RegionKind kind, std::uint64_t pixels, int dx = 0, int dy = 0) {
  // Only kind, pixel count and shift vary. The fixed 10×10 box and fingerprint serve tests that
  // look at sentences or JSON.
  return {.x = 0,
          .y = 0,
          .width = 10,
          .height = 10,
          .kind = kind,
          .dx = dx,
          .dy = dy,
          .pixels = pixels,
          .fingerprint = "0123456789abcdef"};
}

// Only region pixels are summed in the sentence: changedPixels is 0 here, yet 1000 + 204 gives
// "1,204 pixels changed". Counts of one take the singular. A positive dy reads "down" and a
// negative dx "left". With both axes, the vertical part comes first ("up 1 px and right 3 px"),
// and the moves are not listed in input order.
TEST(ImageDifferenceSentenceTest, CountsExactly) {
  struct Case {
    bool identical;
    std::vector<PixelRegion> regions;
    std::string_view sentence;
  };
  const Case cases[] = {
      {true, {}, "No visible change"},
      {false, {}, "No visible change: differs only by anti-aliasing / compression"},
      {false, {region(RegionKind::changed, 1)}, "1 change: 1 pixel changed"},
      {false,
       {region(RegionKind::changed, 1000), region(RegionKind::changed, 204),
        region(RegionKind::moved, 50, 0, 2)},
       "3 changes: 1,204 pixels changed, 1 block moved down 2 px"},
      {false,
       {region(RegionKind::added, 10), region(RegionKind::moved, 50, 0, 24)},
       "2 changes: 1 block added, 1 block moved down 24 px"},
      {false,
       {region(RegionKind::removed, 10), region(RegionKind::moved, 9, -4, 0),
        region(RegionKind::moved, 9, 3, -1)},
       "3 changes: 1 block removed, 1 block moved up 1 px and right 3 px, 1 block moved left 4 px"},
      {false, {region(RegionKind::changed, 1234567)}, "1 change: 1,234,567 pixels changed"},
  };
  for (const Case &c : cases) {
    ImageDifference difference{.width = 1000,
                               .height = 1000,
                               .afterWidth = 1000,
                               .afterHeight = 1000,
                               .changedPixels = 0,
                               .noisePixels = c.identical ? 0u : 5u,
                               .identical = c.identical,
                               .regions = c.regions};
    EXPECT_EQ(changeSentence(difference), c.sentence);
  }
}

TEST(ImageDifferenceJSONTest, ReadsBackWhatItWritesAndRefusesWhatCannotBe) {
  ImageDifference difference{
      .width = 200,
      .height = 100,
      .afterWidth = 100,
      .afterHeight = 50,
      .changedPixels = 600,
      .noisePixels = 7,
      .identical = false,
      .regions = {region(RegionKind::changed, 60), region(RegionKind::moved, 8, -3, 2)}};
  // The JSON gains a derived "changed" flag. A moved region carries dx and dy, and reading it back
  // gives an equal value.
  JSONValue json = toJSON(difference);
  EXPECT_EQ(*json["changed"], JSONValue(true));
  EXPECT_EQ(*(*json["regions"]->arrayValue())[1]["kind"], JSONValue("moved"));
  EXPECT_EQ(*(*json["regions"]->arrayValue())[1]["dy"], JSONValue(2));
  ImageDifference read;
  ASSERT_TRUE(fromJSON(json, read));
  EXPECT_EQ(read, difference);

  const std::string base = R"("width":200,"height":100,"afterWidth":100,"afterHeight":50,)";
  const std::string region =
      R"({"x":1,"y":1,"width":5,"height":5,"pixels":3,"fingerprint":"0123456789abcdef",)";
  // Each text decodes as JSON but must be refused by fromJSON. changedPixels 20001 exceeds 200 ×
  // 100 = 20000. A region at x 190 with width 11 reaches past width 200. "sideways" is an unknown
  // kind. A "moved" region lacks dx and dy. 1.5 is not a whole count. An identical pair lists a
  // region.
  const std::string refused[] = {
      "{" + base + R"("changedPixels":20001,"noisePixels":0,"identical":false,"regions":[]})",
      "{" + base + R"("changedPixels":1,"noisePixels":0,"identical":false,"regions":[)" +
          R"({"x":190,"y":0,"width":11,"height":1,"kind":"changed","pixels":1,"fingerprint":"0123456789abcdef"}]})",
      "{" + base + R"("changedPixels":1,"noisePixels":0,"identical":false,"regions":[)" + region +
          R"("kind":"sideways"}]})",
      "{" + base + R"("changedPixels":1,"noisePixels":0,"identical":false,"regions":[)" + region +
          R"("kind":"moved"}]})",
      "{" + base + R"("changedPixels":1.5,"noisePixels":0,"identical":false,"regions":[]})",
      "{" + base + R"("changedPixels":0,"noisePixels":0,"identical":true,"regions":[)" + region +
          R"("kind":"changed"}]})",
  };
  for (const std::string &text : refused) {
    SCOPED_TRACE(text);
    std::optional<JSONValue> refusedJSON = JSONValue::decode(text);
    ASSERT_TRUE(refusedJSON);
    EXPECT_FALSE(fromJSON(*refusedJSON, read));
  }
}

class DifferenceCacheTest : public ImageDifferenceTest {
protected:
  std::filesystem::path cacheFolder() const { return folder.path() / "renditions"; }
  // Digests are taken when the pair is built, so they record the bytes at that moment; later
  // changes to the files are checked against them.
  DifferenceCache::Pair pair(const std::filesystem::path &before,
                             const std::filesystem::path &after) {
    return {.before = before,
            .beforeDigest = EvidenceCaseStore::digest(before),
            .after = after,
            .afterDigest = EvidenceCaseStore::digest(after)};
  }
};

TEST_F(DifferenceCacheTest, ComputesOncePerPairAndKeepsItUnderTheDigests) {
  std::filesystem::path before = picture("before.png", TestImage::filled(50, 50, {236, 240, 245}));
  std::filesystem::path after = picture("after.png", withRectangle(50, 50, {5, 5, 5, 5}));
  DifferenceCache::Pair files = pair(before, after);
  {
    // The first cache computes the pair and writes a .png and a .json whose name holds both
    // digests joined by "-".
    DifferenceCache cache(RenditionCache{cacheFolder()});
    std::optional<ImageDifference> difference = cache.difference(files);
    ASSERT_TRUE(difference);
    ASSERT_EQ(difference->regions.size(), 1u);
    EXPECT_EQ(boxOf(difference->regions[0]), (Rectangle{5, 5, 5, 5}));
    std::optional<std::string> name = cache.name(files);
    ASSERT_TRUE(name);
    EXPECT_THAT(*name, HasSubstr(files.beforeDigest + "-" + files.afterDigest));
    EXPECT_TRUE(std::filesystem::exists(cacheFolder() / (*name + ".png")));
    EXPECT_TRUE(std::filesystem::exists(cacheFolder() / (*name + ".json")));
  }
  // A new process finds both on disk without the files they came from.
  std::filesystem::remove(before);
  std::filesystem::remove(after);
  // A second cache over the same folder answers from those files alone. 25 is the 5×5 painted
  // square.
  DifferenceCache later(RenditionCache{cacheFolder()});
  std::optional<ImageDifference> difference = later.difference(files);
  ASSERT_TRUE(difference);
  EXPECT_EQ(difference->changedPixels, 25u);
  std::optional<std::string> png = later.picture(files);
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG"));
}

TEST_F(DifferenceCacheTest, ComparesOnlyTheRecordedBytesAndKeepsNothingOfOthersOrOfForgedDigests) {
  std::filesystem::path before = picture("before.png", TestImage::filled(20, 20, {9, 9, 9}));
  std::filesystem::path after = picture("after.png", TestImage::filled(20, 20, {9, 9, 90}));
  DifferenceCache cache(RenditionCache{cacheFolder()});
  DifferenceCache::Pair files = pair(before, after);
  // Keeps the recorded after bytes so the file can be restored once the swaps are done.
  const std::string recordedAfter = readFile(after);
  // Swapped for other bytes (here the before picture, which would make the
  // pair "identical"), a link to the recorded bytes, or a FIFO: nothing is
  // compared, kept or shown, and a FIFO does not hold the caller.
  auto swaps = std::vector<std::pair<std::string, std::function<void()>>>{
      {"other bytes", [&] { std::filesystem::copy_file(before, after); }},
      {"link",
       [&] {
         writeFile(folder.path() / "recorded.png", recordedAfter);
         std::filesystem::create_symlink(folder.path() / "recorded.png", after);
       }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(after.c_str(), 0600), 0); }},
  };
  for (auto &[name, swap] : swaps) {
    SCOPED_TRACE(name);
    std::filesystem::remove(after);
    swap();
    // In each swap nothing is computed, shown or remembered, and no JSON is written under the
    // pair's name.
    EXPECT_FALSE(cache.difference(files));
    EXPECT_FALSE(cache.picture(files));
    DifferenceCache::Known known = cache.known(files);
    EXPECT_FALSE(known.difference);
    EXPECT_FALSE(known.undecodable);
    EXPECT_FALSE(std::filesystem::exists(cacheFolder() / (*cache.name(files) + ".json")));
  }
  // Back to the recorded bytes, the pair is compared as it was recorded.
  std::filesystem::remove(after);
  writeFile(after, recordedAfter);
  // With the recorded bytes back, the comparison runs: every one of the 20×20 = 400 pixels
  // differs.
  std::optional<ImageDifference> difference = cache.difference(files);
  ASSERT_TRUE(difference);
  EXPECT_FALSE(difference->identical);
  EXPECT_EQ(difference->changedPixels, 400u);
  EXPECT_TRUE(std::filesystem::exists(cacheFolder() / (*cache.name(files) + ".json")));

  DifferenceCache::Pair forged = files;
  // Dropping six characters and prefixing "../../" keeps the digest's length while adding a path
  // step. The name is refused, and so is the difference.
  forged.afterDigest = "../../" + files.afterDigest.substr(6);
  EXPECT_FALSE(cache.difference(forged));
  EXPECT_FALSE(cache.picture(forged));
  EXPECT_FALSE(cache.name(forged));
  // A digest of 64 uppercase letters is refused as well.
  forged.afterDigest = std::string(64, 'A');
  EXPECT_FALSE(cache.difference(forged));
}

TEST_F(DifferenceCacheTest, WithoutAFolderKeepsPicturesInMemory) {
  std::filesystem::path before = picture("before.png", TestImage::filled(20, 20, {9, 9, 9}));
  std::filesystem::path after = picture("after.png", TestImage::filled(20, 20, {9, 9, 90}));
  // Without a folder, the first picture is kept in memory. It is still returned after the before
  // file is deleted, and no renditions folder is ever created.
  DifferenceCache cache(RenditionCache{std::nullopt});
  DifferenceCache::Pair files = pair(before, after);
  ASSERT_TRUE(cache.picture(files));
  std::filesystem::remove(before);
  std::optional<std::string> again = cache.picture(files);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with("\x89PNG"));
  EXPECT_FALSE(std::filesystem::exists(cacheFolder()));
}

/// The case page and the difference address, through the routes.
class CaseComparisonTest : public ImageDifferenceTest {
protected:
  // The renditions folder sits apart from the cases folder the store shares.
  ReviewRoutes routes{
      {.casesFolder = store.folder(), .renditionFolder = folder.path() / "renditions"}};

  AppResponse get(const std::string &path, std::string ifNoneMatch = {}) {
    return routes.respond({.method = "GET", .path = path, .ifNoneMatch = std::move(ifNoneMatch)});
  }
  // The before picture is added first, so it is evidence[0] and the after picture evidence[1]. The
  // case returned by the second addEvidence holds both.
  EvidenceCase caseOf(const TestImage &before, const TestImage &after) {
    EvidenceCase evidenceCase = newCase();
    store.addEvidence(evidenceCase.id, EvidenceSlot::before, picture("before.png", before),
                      std::nullopt, EvidenceOrigin::agent, std::nullopt);
    return store.addEvidence(evidenceCase.id, EvidenceSlot::after, picture("after.png", after),
                             std::nullopt, EvidenceOrigin::agent, std::nullopt);
  }
  std::string differenceAddress(const EvidenceCase &evidenceCase) {
    auto name = [](const EvidenceItem &item) {
      return item.original.id.lowercased() + "." + item.original.fileExtension;
    };
    // The address is /difference/<case>/<before id>.<ext>/<after id>.<ext>, with lowercase ids.
    return "/difference/" + evidenceCase.id.lowercased() + "/" + name(evidenceCase.evidence[0]) +
           "/" + name(evidenceCase.evidence[1]);
  }
};

TEST_F(CaseComparisonTest, TheCasePageSaysTheShareAndLinksTheDifference) {
  EvidenceCase evidenceCase = caseOf(TestImage::filled(400, 200, {236, 240, 245}),
                                     withRectangle(400, 200, {120, 60, 100, 40}));
  // Asking for the picture computes the pair; the page then knows it.
  AppResponse picture = get(differenceAddress(evidenceCase));
  AppResponse page = get("/cases/" + evidenceCase.id.lowercased());
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr(">1 change: 4,000 pixels changed</p>"));
  // The regions travel as HTML-escaped JSON with keys in alphabetical order, fingerprint first.
  // That is why the next check starts after the fingerprint's closing quote.
  EXPECT_THAT(page.body, HasSubstr("data-difference=\"" + differenceAddress(evidenceCase) +
                                   "\" data-width=\"400\" data-height=\"200\" "
                                   "data-regions=\"[{&quot;fingerprint&quot;:&quot;"));
  // The change itself, as the script reads it, after its fingerprint.
  EXPECT_THAT(page.body, HasSubstr("&quot;,&quot;height&quot;:40,&quot;kind&quot;:&quot;changed"
                                   "&quot;,&quot;pixels&quot;:4000,&quot;width&quot;:100,"
                                   "&quot;x&quot;:120,&quot;y&quot;:60}]\""));
  for (std::string_view mode :
       {">Side by side<", ">Swipe<", ">Overlay<", ">Difference<", ">Fit<", ">Actual size<"})
    EXPECT_THAT(page.body, HasSubstr(mode));
  EXPECT_THAT(page.body, Not(HasSubstr("Sizes differ")));

  ASSERT_EQ(picture.status, 200);
  EXPECT_EQ(picture.contentType, "image/png");
  // Named by both digests: a browser that holds it is told so.
  EXPECT_THAT(picture.entityTag, HasSubstr(evidenceCase.evidence[0].original.sha256 + "-" +
                                           evidenceCase.evidence[1].original.sha256));
  AppResponse held = get(differenceAddress(evidenceCase), picture.entityTag);
  EXPECT_EQ(held.status, 304);
  EXPECT_EQ(held.body, "");
  DifferencePicture shown{.difference = {}, .png = picture.body};
  TestImage pixels = decoded(shown);
  EXPECT_EQ(pixels.width, 400);
  // At 150,80, inside the painted rectangle, the picture shows the added colour; at 20,20 it does
  // not.
  EXPECT_TRUE(isColour(pixels, 150, 80, addedOnLight));
  EXPECT_FALSE(isColour(pixels, 20, 20, addedOnLight));

  // Kept in the private folder, never in the cases folder.
  EXPECT_FALSE(std::filesystem::is_empty(folder.path() / "renditions"));
  // Outside the renditions folder, PNGs may appear only in a media folder, so difference pictures
  // never land among the stored cases.
  for (const auto &entry : std::filesystem::recursive_directory_iterator(store.folder()))
    if (entry.path().extension() == ".png") {
      EXPECT_EQ(entry.path().parent_path().filename(), "media") << entry.path();
    }
}

TEST_F(CaseComparisonTest, ACaseWithTheSamePictureTwiceSaysNoPixelChanged) {
  TestImage same = TestImage::noise(32, 32, 3, 4);
  EvidenceCase evidenceCase = caseOf(same, same);
  ASSERT_EQ(get(differenceAddress(evidenceCase)).status, 200);
  // An identical pair gets the plain "No visible change", without the noise wording.
  EXPECT_THAT(get("/cases/" + evidenceCase.id.lowercased()).body,
              HasSubstr(">No visible change</p>"));
}

TEST_F(CaseComparisonTest, ThePageNeverWaitsForAComparisonItsScriptAsksUntilDone) {
  EvidenceCase evidenceCase = caseOf(TestImage::filled(400, 200, {236, 240, 245}),
                                     withRectangle(400, 200, {120, 60, 100, 40}));
  std::string summary = differenceAddress(evidenceCase);
  // Both addresses share the same tail, so the summary address is built by swapping the prefix.
  summary.replace(0, std::string_view("/difference/").size(), "/difference-summary/");
  std::string page = get("/cases/" + evidenceCase.id.lowercased()).body;
  // Until the pair is known, the page shows a pending line and names the summary address for its
  // script.
  EXPECT_THAT(page, HasSubstr("<div class=\"comparison\" data-summary=\"" + summary +
                              "\"><p class=\"difference difference-pending\">Comparing the "
                              "pictures\u2026</p><p class=\"difference-key\">"));

  // The page had the pair computed on the cache's thread; this waits for
  // that one computation, however long a loaded machine makes it.
  std::optional<JSONValue> answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    AppResponse response = get(summary);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "application/json");
    answer = JSONValue::decode(response.body);
    // Each answer must be JSON with a string "state"; any state other than "pending" ends the
    // wait.
    ASSERT_TRUE(answer && (*answer)["state"] && (*answer)["state"]->stringValue());
    if (*(*answer)["state"]->stringValue() != "pending")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  // The changes come as the script lists and visits them, each with its
  // kind and fingerprint.
  ASSERT_TRUE((*answer)["regions"] && (*answer)["regions"]->arrayValue());
  ASSERT_EQ((*answer)["regions"]->arrayValue()->size(), 1u);
  const JSONValue &region = (*answer)["regions"]->arrayValue()->front();
  ASSERT_TRUE(region["fingerprint"] && region["fingerprint"]->stringValue());
  const std::string fingerprint(*region["fingerprint"]->stringValue());
  EXPECT_EQ(fingerprint.size(), 16u);
  // Both sides are serialised the same way, so key order cannot make them differ. A changed region
  // carries no dx or dy.
  EXPECT_EQ(answer->serialized(/*pretty=*/false),
            JSONValue::object({{"state", "done"},
                               {"sentence", "1 change: 4,000 pixels changed"},
                               {"sizes", ""},
                               {"changed", true},
                               {"width", 400},
                               {"height", 200},
                               {"regions", JSONValue::array({JSONValue::object({
                                               {"x", 120},
                                               {"y", 60},
                                               {"width", 100},
                                               {"height", 40},
                                               {"kind", "changed"},
                                               {"pixels", 4000},
                                               {"fingerprint", fingerprint},
                                           })})},
                               {"difference", differenceAddress(evidenceCase)}})
                .serialized(/*pretty=*/false));
  // After the summary has finished, the page itself carries the sentence.
  EXPECT_THAT(get("/cases/" + evidenceCase.id.lowercased()).body,
              HasSubstr(">1 change: 4,000 pixels changed</p>"));
}

TEST_F(CaseComparisonTest, APageAndItsSummaryListTheSameChangesAMoveOnce) {
  // A line inserted: the lines below it moved down, one change however
  // many lines moved, told apart from the line added.
  const std::vector<std::uint8_t> white = {255, 255, 255};
  TestImage before = TestImage::filled(400, 260, white), after = before;
  writeLines(before, 40, 2, 1);
  writeLines(before, 88, 4, 2);
  writeLines(after, 40, 2, 1);
  writeLines(after, 88, 1, 5);
  writeLines(after, 112, 4, 2);
  EvidenceCase evidenceCase = caseOf(before, after);
  std::string summary = differenceAddress(evidenceCase);
  summary.replace(0, std::string_view("/difference/").size(), "/difference-summary/");
  ASSERT_EQ(get(differenceAddress(evidenceCase)).status, 200);
  std::optional<JSONValue> answer = JSONValue::decode(get(summary).body);
  ASSERT_TRUE(answer && (*answer)["regions"] && (*answer)["regions"]->arrayValue());
  const std::vector<JSONValue> &regions = *(*answer)["regions"]->arrayValue();
  // The added line and the lines that moved below it make exactly two regions, however many lines
  // moved. Only the moved region has a shift: dx 0, dy 24.
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(*regions[0]["kind"], JSONValue("added"));
  EXPECT_EQ(regions[0]["dy"], nullptr);
  EXPECT_EQ(*regions[1]["kind"], JSONValue("moved"));
  EXPECT_EQ(*regions[1]["dx"], JSONValue(0));
  EXPECT_EQ(*regions[1]["dy"], JSONValue(24));
  EXPECT_NE(*regions[0]["fingerprint"], *regions[1]["fingerprint"]);

  // The page, once the pair is known, carries the very same list.
  std::string page = get("/cases/" + evidenceCase.id.lowercased()).body;
  std::string listed = (*answer)["regions"]->serialized(/*pretty=*/false);
  std::string escaped;
  // Only double quotes are turned into entities, matching how the page escaped this list.
  for (char c : listed)
    escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  EXPECT_THAT(page, HasSubstr("data-regions=\"" + escaped + "\">"));
}

TEST_F(CaseComparisonTest, AMissingFileIsSaidAndThePageStillWorks) {
  EvidenceCase evidenceCase =
      caseOf(TestImage::filled(40, 20, {1, 2, 3}), TestImage::filled(40, 20, {3, 2, 1}));
  // With the after file gone, the page still answers 200 and names the missing side. Neither the
  // picture nor the summary is linked, and both answer 404.
  std::filesystem::remove(storedFile(evidenceCase, evidenceCase.evidence[1].original));
  AppResponse page = get("/cases/" + evidenceCase.id.lowercased());
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("No difference can be shown: the after file is missing.</p>"));
  EXPECT_THAT(page.body, HasSubstr("The stored file is missing."));
  EXPECT_THAT(page.body, Not(HasSubstr("data-difference=")));
  EXPECT_EQ(get(differenceAddress(evidenceCase)).status, 404);
  std::string summary = differenceAddress(evidenceCase);
  summary.replace(0, std::string_view("/difference/").size(), "/difference-summary/");
  EXPECT_EQ(get(summary).status, 404);
}

TEST_F(CaseComparisonTest, VideoRowsArePlayedTogetherAndLoneSidesAreNotCompared) {
  EvidenceCase evidenceCase = newCase();
  // Two before videos and one after video make one pair; the second before video has no partner.
  for (EvidenceSlot slot : {EvidenceSlot::before, EvidenceSlot::after, EvidenceSlot::before})
    store.addEvidence(evidenceCase.id, slot,
                      slot == EvidenceSlot::after ? media("after.mp4", 2) : media("before.mp4", 1),
                      std::nullopt, EvidenceOrigin::agent, std::nullopt);
  store.addEvidence(evidenceCase.id, EvidenceSlot::before,
                    picture("lone.png", TestImage::filled(4, 4, {1, 2, 3})), std::nullopt,
                    EvidenceOrigin::agent, std::nullopt);
  std::string page = get("/cases/" + evidenceCase.id.lowercased()).body;
  // One pair of videos; a second before video and a lone image have no pair.
  const std::string playBoth = ">Play both</button>";
  EXPECT_THAT(page, HasSubstr(playBoth));
  // The first and the last occurrence being the same means "Play both" appears exactly once.
  EXPECT_EQ(page.find(playBoth), page.rfind(playBoth));
  EXPECT_THAT(page, Not(HasSubstr("class=\"difference")));
  // Nothing to choose between without two pictures.
  EXPECT_THAT(page, Not(HasSubstr("compare-bar")));
}

TEST_F(CaseComparisonTest, DifferenceAddressesNameTwoPicturesOfTheCase) {
  EvidenceCase evidenceCase =
      caseOf(TestImage::filled(40, 20, {1, 2, 3}), TestImage::filled(40, 20, {3, 2, 1}));
  const std::string address = differenceAddress(evidenceCase);
  const std::string caseID = evidenceCase.id.lowercased();
  const std::string before = evidenceCase.evidence[0].original.id.lowercased() + ".png";
  const std::string after = evidenceCase.evidence[1].original.id.lowercased() + ".png";
  EXPECT_EQ(get(address).status, 200);
  // A 404 must answer each of these: an unknown case, an unknown picture id, the right id with the
  // wrong extension, ".." in place of a picture, and a missing after part.
  const std::string refused[] = {
      "/difference/" + Uuid::random().lowercased() + "/" + before + "/" + after,
      "/difference/" + caseID + "/" + Uuid::random().lowercased() + ".png/" + after,
      "/difference/" + caseID + "/" + before + "/" + after.substr(0, after.size() - 3) + "jpg",
      "/difference/" + caseID + "/" + before + "/..",
      "/difference/" + caseID + "/" + before,
  };
  for (const std::string &path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path).status, 404);
  }
}

/// A PNG of a few dozen bytes whose header declares `width` × `height`
/// RGBA pixels (its image data is empty).
std::string declaredPNG(std::uint32_t width, std::uint32_t height) {
  // This is the CRC-32 over type and data that each PNG chunk ends with. 0u - (value & 1u) is all
  // ones when the low bit is set, so the polynomial is applied only then.
  auto crc = [](std::string_view bytes) {
    std::uint32_t value = 0xffffffffu;
    for (unsigned char byte : bytes) {
      value ^= byte;
      for (int bit = 0; bit < 8; ++bit)
        value = (value >> 1) ^ (0xedb88320u & (0u - (value & 1u)));
    }
    return ~value;
  };
  auto bigEndian = [](std::uint32_t value) {
    return std::string{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
  };
  auto chunk = [&](std::string type, std::string data) {
    // A chunk is its data length in big-endian order, the type, the data, and the CRC of type plus
    // data.
    return bigEndian(std::uint32_t(data.size())) + type + data + bigEndian(crc(type + data));
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", bigEndian(width) + bigEndian(height) + std::string("\x08\x06\0\0\0", 5)) +
         chunk("IDAT", "") + chunk("IEND", "");
}

TEST_F(CaseComparisonTest, APictureOverTheBudgetIsNeitherDecodedNorHandedToTheBrowser) {
  EvidenceCase evidenceCase = caseOf(TestImage::filled(40, 20, {236, 240, 245}),
                                     TestImage::filled(40, 20, {236, 240, 245}));
  // Planted in the shared folder with the manifest's digest changed to
  // match: 16384 × 16384 RGBA, 1 GiB decoded, four times the default budget.
  const std::string bomb = declaredPNG(16384, 16384);
  for (std::size_t index : {0u, 1u}) {
    const EvidenceFile &file = evidenceCase.evidence[index].original;
    writeFile(store.mediaURL(file, evidenceCase.id), bomb);
    std::string manifest = readFile(store.manifestPath(evidenceCase.id));
    const std::string digest = EvidenceCaseStore::digest(store.mediaURL(file, evidenceCase.id));
    // Every occurrence of the old digest in the manifest is rewritten, so the planted bytes match
    // what the store has on record.
    for (std::size_t at = manifest.find(file.sha256); at != std::string::npos;
         at = manifest.find(file.sha256, at))
      manifest.replace(at, file.sha256.size(), digest);
    writeFile(store.manifestPath(evidenceCase.id), manifest);
  }
  // The case is reloaded so its evidence carries the rewritten digests that the addresses and
  // cache keys use.
  evidenceCase = store.evidenceCase(evidenceCase.id);
  const std::string id = evidenceCase.id.lowercased();
  const std::string name = evidenceCase.evidence[0].original.storedName();
  EXPECT_EQ(get("/renditions/" + id + "/800/" + name).status, 404);
  // The stored original is still served as it is. Only resized renditions and differences, which
  // would need decoding, are refused.
  AppResponse original = get("/media/" + id + "/" + name);
  EXPECT_EQ(original.status, 200);
  EXPECT_EQ(get(differenceAddress(evidenceCase)).status, 404);
  AppResponse page = get("/cases/" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Too large to compare (16384\u00d716384)"));
}

} // namespace
} // namespace kestrova::test
