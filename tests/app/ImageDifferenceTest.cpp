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

/// A flat picture with one rectangle of another colour.
TestImage withRectangle(int width, int height, PixelRegion box,
                        std::vector<std::uint8_t> background = {236, 240, 245},
                        std::vector<std::uint8_t> colour = {45, 108, 223}) {
  TestImage image = TestImage::filled(width, height, std::move(background));
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x)
      for (int band = 0; band < image.bands; ++band)
        image.at(x, y, band) = colour[static_cast<std::size_t>(band)];
  return image;
}

bool isHighlight(const TestImage &picture, int x, int y) {
  return picture.at(x, y, 0) == differenceHighlight[0] &&
         picture.at(x, y, 1) == differenceHighlight[1] &&
         picture.at(x, y, 2) == differenceHighlight[2];
}

class ImageDifferenceTest : public AppTest {
protected:
  std::filesystem::path picture(std::string_view name, const TestImage &image,
                                const TestImageOptions &options = {}) {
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

TEST_F(ImageDifferenceTest, IdenticalPicturesHaveNoChangedPixel) {
  TestImage image = TestImage::noise(64, 48, 4, 7);
  std::optional<DifferencePicture> difference = compare(image, image);
  ASSERT_TRUE(difference);
  EXPECT_TRUE(difference->difference.identical);
  EXPECT_EQ(difference->difference.changedPixels, 0u);
  EXPECT_TRUE(difference->difference.regions.empty());
  EXPECT_EQ(changeSentence(difference->difference), "No pixel changed");
  EXPECT_EQ(sizesSentence(difference->difference), "");
  TestImage shown = decoded(*difference);
  ASSERT_EQ(shown.width, 64);
  ASSERT_EQ(shown.height, 48);
  for (int y = 0; y < shown.height; ++y)
    for (int x = 0; x < shown.width; ++x)
      ASSERT_FALSE(isHighlight(shown, x, y)) << x << "," << y;
}

TEST_F(ImageDifferenceTest, OneChangedRectangleIsOutlinedWhereItIs) {
  struct Case {
    std::string_view name;
    PixelRegion box;
    std::string_view sentence;
  };
  // 400 × 200 = 80,000 pixels.
  const Case cases[] = {
      {"inside", {120, 60, 100, 40}, "5.0 % of pixels changed"},
      {"top left corner", {0, 0, 30, 20}, "0.8 % of pixels changed"},
      {"bottom right corner", {390, 190, 10, 10}, "0.1 % of pixels changed"},
      {"one pixel", {200, 100, 1, 1}, "under 0.1 % of pixels changed"},
      {"everything", {0, 0, 400, 200}, "100.0 % of pixels changed"},
  };
  const TestImage before = TestImage::filled(400, 200, {236, 240, 245});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DifferencePicture> difference = compare(before, withRectangle(400, 200, c.box));
    ASSERT_TRUE(difference);
    const ImageDifference &found = difference->difference;
    EXPECT_FALSE(found.identical);
    EXPECT_EQ(found.changedPixels, std::uint64_t(c.box.width) * std::uint64_t(c.box.height));
    EXPECT_EQ(found.regions, std::vector<PixelRegion>{c.box});
    EXPECT_EQ(changeSentence(found), c.sentence);

    // Changed pixels are highlighted, the outline runs around the rectangle
    // a gap away from it, and the rest is grey.
    TestImage shown = decoded(*difference);
    EXPECT_TRUE(isHighlight(shown, c.box.x, c.box.y));
    EXPECT_TRUE(isHighlight(shown, c.box.x + c.box.width - 1, c.box.y + c.box.height - 1));
    const int gap = 2, stroke = 2; // for a picture this small
    const int left = c.box.x - gap - 1, right = c.box.x + c.box.width + gap;
    const int top = c.box.y - gap - 1;
    const int middleY = c.box.y + c.box.height / 2;
    if (left >= 0) {
      EXPECT_TRUE(isHighlight(shown, left, middleY));
      EXPECT_TRUE(isHighlight(shown, left - stroke + 1, middleY));
      EXPECT_FALSE(isHighlight(shown, left + 1, middleY)); // the gap
      EXPECT_FALSE(isHighlight(shown, left - stroke, middleY));
    }
    if (right < 400) {
      EXPECT_TRUE(isHighlight(shown, right, middleY));
    }
    if (top >= 0) {
      EXPECT_TRUE(isHighlight(shown, c.box.x + c.box.width / 2, top));
    }
    if (c.box.width < 400) {
      EXPECT_FALSE(isHighlight(shown, c.box.x > 200 ? 50 : 350, 100));
    }
  }
}

TEST_F(ImageDifferenceTest, SeparateChangesAreSeparateRegionsAndCloseOnesOne) {
  TestImage after = withRectangle(400, 200, {20, 20, 30, 10});
  for (int x = 300; x < 340; ++x)
    after.at(x, 150, 0) = 0; // a line far away
  // Two letters of a word, a few pixels apart: one region.
  for (int y = 100; y < 110; ++y)
    for (int x : {150, 151, 155, 156})
      after.at(x, y, 1) = 0;
  std::optional<DifferencePicture> difference =
      compare(TestImage::filled(400, 200, {236, 240, 245}), after);
  ASSERT_TRUE(difference);
  EXPECT_EQ(difference->difference.regions,
            (std::vector<PixelRegion>{{20, 20, 30, 10}, {150, 100, 7, 10}, {300, 150, 40, 1}}));
  EXPECT_EQ(difference->difference.changedPixels, 300u + 40u + 40u);
}

TEST_F(ImageDifferenceTest, ChangesWithinTheToleranceAreNotCounted) {
  TestImage before = TestImage::filled(100, 100, {100, 100, 100});
  TestImage after = before;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x)
      after.at(x, y, 2) = 105; // JPEG-noise sized
  after.at(70, 80, 0) = 200;   // a real change

  std::optional<DifferencePicture> tolerant = compare(before, after, {.channelTolerance = 8});
  ASSERT_TRUE(tolerant);
  EXPECT_EQ(tolerant->difference.changedPixels, 1u);
  EXPECT_EQ(tolerant->difference.regions, (std::vector<PixelRegion>{{70, 80, 1, 1}}));

  std::optional<DifferencePicture> exact = compare(before, after, {.channelTolerance = 0});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->difference.changedPixels, 5001u);

  after.at(70, 80, 0) = 100;
  std::optional<DifferencePicture> noiseOnly = compare(before, after);
  ASSERT_TRUE(noiseOnly);
  EXPECT_FALSE(noiseOnly->difference.identical);
  EXPECT_EQ(noiseOnly->difference.changedPixels, 0u);
  EXPECT_EQ(changeSentence(noiseOnly->difference), "No pixel changed beyond the tolerance");
}

TEST_F(ImageDifferenceTest, DifferentSizesAreComparedAtTheBeforeSize) {
  // The same screen captured at twice the density, with the box moved.
  TestImage before = withRectangle(200, 100, {20, 20, 40, 20});
  TestImage after = withRectangle(100, 50, {60, 10, 20, 10});
  std::optional<DifferencePicture> difference = compare(before, after);
  ASSERT_TRUE(difference);
  const ImageDifference &found = difference->difference;
  EXPECT_EQ(found.width, 200);
  EXPECT_EQ(found.height, 100);
  EXPECT_EQ(found.afterWidth, 100);
  EXPECT_EQ(found.afterHeight, 50);
  EXPECT_EQ(sizesSentence(found), "Sizes differ: 200\u00d7100 and 100\u00d750");
  TestImage shown = decoded(*difference);
  EXPECT_EQ(shown.width, 200);
  // Where the box was and where it went, scaled up: the old place entirely,
  // the new one give or take the scaler's soft edge.
  EXPECT_TRUE(isHighlight(shown, 40, 30));
  EXPECT_TRUE(isHighlight(shown, 140, 30));
  EXPECT_FALSE(isHighlight(shown, 100, 80));
  ASSERT_EQ(found.regions.size(), 2u);
  int left = 200, right = 0;
  for (const PixelRegion &region : found.regions) {
    left = std::min(left, region.x);
    right = std::max(right, region.x + region.width);
  }
  EXPECT_EQ(left, 20);
  EXPECT_NEAR(right, 160, 4); // Lanczos reaches three source pixels out
  EXPECT_NEAR(double(found.changedPixels), 800.0 + 800.0, 200.0);

  // The same picture at another size changes next to nothing.
  std::optional<DifferencePicture> rescaled =
      compare(TestImage::filled(200, 100, {30, 60, 90}), TestImage::filled(100, 50, {30, 60, 90}));
  ASSERT_TRUE(rescaled);
  EXPECT_EQ(rescaled->difference.changedPixels, 0u);
  EXPECT_EQ(sizesSentence(rescaled->difference), "Sizes differ: 200\u00d7100 and 100\u00d750");
}

TEST_F(ImageDifferenceTest, TransparencyCountsWhereItIsSeen) {
  // Fully transparent everywhere, with different colours underneath: the
  // same picture.
  TestImage clearRed = TestImage::filled(40, 40, {255, 0, 0, 0});
  TestImage clearBlue = TestImage::filled(40, 40, {0, 0, 255, 0});
  std::optional<DifferencePicture> hidden = compare(clearRed, clearBlue);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->difference.identical);
  EXPECT_EQ(changeSentence(hidden->difference), "No pixel changed");

  // The same colour, now opaque in one square: changed there only.
  TestImage opaque = TestImage::filled(40, 40, {0, 0, 255, 128});
  TestImage partly = opaque;
  for (int y = 10; y < 20; ++y)
    for (int x = 10; x < 20; ++x)
      partly.at(x, y, 3) = 255;
  std::optional<DifferencePicture> shown = compare(opaque, partly);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->difference.changedPixels, 100u);
  EXPECT_EQ(shown->difference.regions, (std::vector<PixelRegion>{{10, 10, 10, 10}}));

  // A transparent picture against an opaque one of the same colours, either
  // way round; a picture with an alpha channel that is opaque throughout is
  // the same as one without.
  TestImage blue = TestImage::filled(40, 40, {0, 0, 255});
  for (auto [first, second] : {std::pair{blue, opaque}, std::pair{opaque, blue}}) {
    std::optional<DifferencePicture> againstOpaque = compare(first, second);
    ASSERT_TRUE(againstOpaque);
    EXPECT_EQ(againstOpaque->difference.changedPixels, 1600u);
  }
  TestImage solidBlue = TestImage::filled(40, 40, {0, 0, 255, 255});
  solidBlue.at(5, 7, 2) = 0;
  for (auto [first, second] : {std::pair{blue, solidBlue}, std::pair{solidBlue, blue}}) {
    std::optional<DifferencePicture> solid = compare(first, second);
    ASSERT_TRUE(solid);
    EXPECT_EQ(solid->difference.changedPixels, 1u);
    EXPECT_EQ(solid->difference.regions, (std::vector<PixelRegion>{{5, 7, 1, 1}}));
  }
}

TEST_F(ImageDifferenceTest, StoredOrientationIsApplied) {
  // Stored 48 × 24 with orientation 6 (turn a quarter clockwise to show):
  // shown 24 × 48, with the stored top left square at the top right.
  TestImage stored = withRectangle(48, 24, {0, 0, 8, 8}, {240, 240, 240}, {20, 20, 20});
  TestImage upright = withRectangle(24, 48, {16, 0, 8, 8}, {240, 240, 240}, {20, 20, 20});
  std::filesystem::path sideways =
      picture("sideways.jpg", stored, {.orientation = 6, .quality = 100});
  std::optional<DifferencePicture> difference =
      differencePicture(sideways, picture("upright.png", upright), DifferenceSettings{});
  ASSERT_TRUE(difference);
  EXPECT_EQ(difference->difference.width, 24);
  EXPECT_EQ(difference->difference.height, 48);
  EXPECT_FALSE(difference->difference.sizesDiffer());
  EXPECT_EQ(difference->difference.changedPixels, 0u);

  // Turned the other way, the square is elsewhere.
  TestImage wrongWay = withRectangle(24, 48, {0, 40, 8, 8}, {240, 240, 240}, {20, 20, 20});
  std::optional<DifferencePicture> turned =
      differencePicture(sideways, picture("wrong.png", wrongWay), DifferenceSettings{});
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->difference.regions.size(), 2u);
}

TEST_F(ImageDifferenceTest, FormatsTheBrowserCannotShowAreComparedToo) {
  const TestImage before = withRectangle(64, 32, {8, 8, 16, 8}, {200, 200, 200}, {0, 90, 200});
  const TestImage after = withRectangle(64, 32, {40, 8, 16, 8}, {200, 200, 200}, {0, 90, 200});
  std::filesystem::path png = picture("after.png", after);
  for (std::string_view name : {"before.tif", "before.bmp", "before.heic"}) {
    SCOPED_TRACE(name);
    std::optional<DifferencePicture> difference =
        differencePicture(picture(name, before, {.quality = 100}), png, {.channelTolerance = 24});
    ASSERT_TRUE(difference);
    EXPECT_EQ(difference->difference.width, 64);
    ASSERT_EQ(difference->difference.regions.size(), 2u);
    EXPECT_NEAR(difference->difference.regions[0].x, 8, 2);
    EXPECT_NEAR(difference->difference.regions[1].x, 40, 2);
  }
}

TEST_F(ImageDifferenceTest, AFileThatIsNotAPictureHasNoDifference) {
  std::filesystem::path good = picture("good.png", TestImage::filled(10, 10, {1, 2, 3}));
  std::filesystem::path text = folder.path() / "pictures" / "notes.png";
  writeFile(text, "not a picture");
  EXPECT_FALSE(differencePicture(good, text, DifferenceSettings{}));
  EXPECT_FALSE(differencePicture(folder.path() / "missing.png", good, DifferenceSettings{}));
}

TEST_F(ImageDifferenceTest, StopsWhenAskedTo) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(differencePicture(picture("before.png", TestImage::filled(64, 64, {1, 2, 3})),
                                 picture("after.png", TestImage::filled(64, 64, {3, 2, 1})),
                                 DifferenceSettings{}, stop.get_token()),
               CancellationError);
}

TEST(ImageDifferenceSentenceTest, SaysTheShareWithOneDecimal) {
  struct Case {
    std::uint64_t changed;
    bool identical;
    std::string_view sentence;
  };
  // Of 1,000,000 pixels.
  const Case cases[] = {
      {0, true, "No pixel changed"},
      {0, false, "No pixel changed beyond the tolerance"},
      {1, false, "under 0.1 % of pixels changed"},
      {999, false, "under 0.1 % of pixels changed"},
      {1000, false, "0.1 % of pixels changed"},
      {125000, false, "12.5 % of pixels changed"},
      {999999, false, "99.9 % of pixels changed"},
      {1000000, false, "100.0 % of pixels changed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.changed);
    ImageDifference difference{.width = 1000,
                               .height = 1000,
                               .afterWidth = 1000,
                               .afterHeight = 1000,
                               .changedPixels = c.changed,
                               .identical = c.identical,
                               .regions = {}};
    EXPECT_EQ(changeSentence(difference), c.sentence);
  }
  EXPECT_EQ(sizesSentence({.width = 2880,
                           .height = 1800,
                           .afterWidth = 1440,
                           .afterHeight = 900,
                           .changedPixels = 0,
                           .identical = false,
                           .regions = {}}),
            "Sizes differ: 2880\u00d71800 and 1440\u00d7900");
}

TEST(ImageDifferenceJSONTest, ReadsBackWhatItWritesAndRefusesWhatCannotBe) {
  ImageDifference difference{.width = 200,
                             .height = 100,
                             .afterWidth = 100,
                             .afterHeight = 50,
                             .changedPixels = 600,
                             .identical = false,
                             .regions = {{30, 40, 30, 20}, {0, 0, 1, 1}}};
  ImageDifference read;
  ASSERT_TRUE(fromJSON(toJSON(difference), read));
  EXPECT_EQ(read, difference);

  const std::string_view refused[] = {
      R"({"width":200,"height":100,"after_width":100,"after_height":50,"changed_pixels":20001,"identical":false,"regions":[]})",
      R"({"width":200,"height":100,"after_width":100,"after_height":50,"changed_pixels":1,"identical":false,"regions":[[190,0,11,1]]})",
      R"({"width":0,"height":100,"after_width":100,"after_height":50,"changed_pixels":0,"identical":true,"regions":[]})",
      R"({"width":200,"height":100,"after_width":100,"after_height":50,"changed_pixels":1.5,"identical":false,"regions":[]})",
      R"({"width":200,"height":100,"after_width":100,"after_height":50,"changed_pixels":1,"identical":"no","regions":[]})",
  };
  for (std::string_view text : refused) {
    SCOPED_TRACE(text);
    std::optional<JSONValue> json = JSONValue::decode(text);
    ASSERT_TRUE(json);
    EXPECT_FALSE(fromJSON(*json, read));
  }
}

class DifferenceCacheTest : public ImageDifferenceTest {
protected:
  std::filesystem::path cacheFolder() const { return folder.path() / "renditions"; }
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
    DifferenceCache cache(RenditionCache{cacheFolder()});
    std::optional<ImageDifference> difference = cache.difference(files);
    ASSERT_TRUE(difference);
    EXPECT_EQ(difference->regions, (std::vector<PixelRegion>{{5, 5, 5, 5}}));
    std::optional<std::string> name = cache.name(files);
    ASSERT_TRUE(name);
    EXPECT_THAT(*name, HasSubstr(files.beforeDigest + "-" + files.afterDigest));
    EXPECT_TRUE(std::filesystem::exists(cacheFolder() / (*name + ".png")));
    EXPECT_TRUE(std::filesystem::exists(cacheFolder() / (*name + ".json")));
  }
  // A new process finds both on disk without the files they came from.
  std::filesystem::remove(before);
  std::filesystem::remove(after);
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
  std::optional<ImageDifference> difference = cache.difference(files);
  ASSERT_TRUE(difference);
  EXPECT_FALSE(difference->identical);
  EXPECT_EQ(difference->changedPixels, 400u);
  EXPECT_TRUE(std::filesystem::exists(cacheFolder() / (*cache.name(files) + ".json")));

  DifferenceCache::Pair forged = files;
  forged.afterDigest = "../../" + files.afterDigest.substr(6);
  EXPECT_FALSE(cache.difference(forged));
  EXPECT_FALSE(cache.picture(forged));
  EXPECT_FALSE(cache.name(forged));
  forged.afterDigest = std::string(64, 'A');
  EXPECT_FALSE(cache.difference(forged));
}

TEST_F(DifferenceCacheTest, WithoutAFolderKeepsPicturesInMemory) {
  std::filesystem::path before = picture("before.png", TestImage::filled(20, 20, {9, 9, 9}));
  std::filesystem::path after = picture("after.png", TestImage::filled(20, 20, {9, 9, 90}));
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
  ReviewRoutes routes{
      {.casesFolder = store.folder(), .renditionFolder = folder.path() / "renditions"}};

  AppResponse get(const std::string &path, std::string ifNoneMatch = {}) {
    return routes.respond({.method = "GET", .path = path, .ifNoneMatch = std::move(ifNoneMatch)});
  }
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
  EXPECT_THAT(page.body, HasSubstr(">5.0 % of pixels changed</p>"));
  EXPECT_THAT(page.body, HasSubstr("data-difference=\"" + differenceAddress(evidenceCase) +
                                   "\" data-width=\"400\" data-height=\"200\" "
                                   "data-regions=\"120,60,100,40\""));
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
  EXPECT_TRUE(isHighlight(pixels, 150, 80));
  EXPECT_FALSE(isHighlight(pixels, 20, 20));

  // Kept in the private folder, never in the cases folder.
  EXPECT_FALSE(std::filesystem::is_empty(folder.path() / "renditions"));
  for (const auto &entry : std::filesystem::recursive_directory_iterator(store.folder()))
    if (entry.path().extension() == ".png") {
      EXPECT_EQ(entry.path().parent_path().filename(), "media") << entry.path();
    }
}

TEST_F(CaseComparisonTest, ACaseWithTheSamePictureTwiceSaysNoPixelChanged) {
  TestImage same = TestImage::noise(32, 32, 3, 4);
  EvidenceCase evidenceCase = caseOf(same, same);
  ASSERT_EQ(get(differenceAddress(evidenceCase)).status, 200);
  EXPECT_THAT(get("/cases/" + evidenceCase.id.lowercased()).body,
              HasSubstr(">No pixel changed</p>"));
}

TEST_F(CaseComparisonTest, ThePageNeverWaitsForAComparisonItsScriptAsksUntilDone) {
  EvidenceCase evidenceCase = caseOf(TestImage::filled(400, 200, {236, 240, 245}),
                                     withRectangle(400, 200, {120, 60, 100, 40}));
  std::string summary = differenceAddress(evidenceCase);
  summary.replace(0, std::string_view("/difference/").size(), "/difference-summary/");
  std::string page = get("/cases/" + evidenceCase.id.lowercased()).body;
  EXPECT_THAT(page, HasSubstr("<div class=\"comparison\" data-summary=\"" + summary +
                              "\"><p class=\"difference difference-pending\">Comparing the "
                              "pictures\u2026</p></div>"));

  // The page had the pair computed on the cache's thread; this waits for
  // that one computation, however long a loaded machine makes it.
  std::optional<JSONValue> answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    AppResponse response = get(summary);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "application/json");
    answer = JSONValue::decode(response.body);
    ASSERT_TRUE(answer && (*answer)["state"] && (*answer)["state"]->stringValue());
    if (*(*answer)["state"]->stringValue() != "pending")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(answer->serialized(/*pretty=*/false),
            JSONValue::object({{"state", "done"},
                               {"sentence", "5.0 % of pixels changed"},
                               {"sizes", ""},
                               {"changed", true},
                               {"width", 400},
                               {"height", 200},
                               {"regions", "120,60,100,40"},
                               {"difference", differenceAddress(evidenceCase)}})
                .serialized(/*pretty=*/false));
  EXPECT_THAT(get("/cases/" + evidenceCase.id.lowercased()).body,
              HasSubstr(">5.0 % of pixels changed</p>"));
}

TEST_F(CaseComparisonTest, AMissingFileIsSaidAndThePageStillWorks) {
  EvidenceCase evidenceCase =
      caseOf(TestImage::filled(40, 20, {1, 2, 3}), TestImage::filled(40, 20, {3, 2, 1}));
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
    for (std::size_t at = manifest.find(file.sha256); at != std::string::npos;
         at = manifest.find(file.sha256, at))
      manifest.replace(at, file.sha256.size(), digest);
    writeFile(store.manifestPath(evidenceCase.id), manifest);
  }
  evidenceCase = store.evidenceCase(evidenceCase.id);
  const std::string id = evidenceCase.id.lowercased();
  const std::string name = evidenceCase.evidence[0].original.storedName();
  EXPECT_EQ(get("/renditions/" + id + "/800/" + name).status, 404);
  AppResponse original = get("/media/" + id + "/" + name);
  EXPECT_EQ(original.status, 200);
  EXPECT_EQ(get(differenceAddress(evidenceCase)).status, 404);
  AppResponse page = get("/cases/" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Too large to compare (16384\u00d716384)"));
}

} // namespace
} // namespace kestrova::test
