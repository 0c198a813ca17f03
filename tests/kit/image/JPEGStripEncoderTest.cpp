#include "kit/image/JPEGStripEncoder.h"

#include "support/TestImages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace kestrova::test {
namespace {

/// A reader opener that hands out rows of `image`.
RGBRowReaderOpener rowsOf(const TestImage &image) {
  return [&image]() -> RGBRowReader {
    return [&image](int top, int count, std::vector<const std::uint8_t *> &rows) {
      for (int y = top; y < top + count; ++y)
        rows.push_back(image.samples.data() + std::size_t(y) * std::size_t(image.width) * 3);
      return true;
    };
  };
}

/// A screenshot-like picture: flat areas crossed by thin lines, whose blocks
/// have long runs of zeros before a last high-frequency coefficient.
TestImage lines(int width, int height) {
  TestImage image = TestImage::filled(width, height, {236, 240, 244});
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (x % 29 == 7 || y % 23 == 5 || (x + 2 * y) % 97 == 0)
        for (int band = 0; band < 3; ++band)
          image.at(x, y, band) = static_cast<std::uint8_t>(30 + 70 * band + x % 5);
  return image;
}

TEST(JPEGStripEncoderTest, WritesTheFileLibvipsWritesForAnyNumberOfThreads) {
  struct Case {
    const char *name;
    TestImage image;
    int quality;
  };
  // Sides that end in part of a block and part of an MCU, both chroma
  // layouts (halved below quality 90), pictures shorter than one strip per
  // thread or taller than strips are allowed to be, and the extremes of
  // quality.
  const Case cases[] = {
      {"one pixel", TestImage::noise(1, 1), 80},
      {"odd sides", TestImage::noise(37, 41), 80},
      {"thin lines", lines(301, 97), 80},
      {"thin lines, fine", lines(301, 97), 95},
      {"noise, lowest", TestImage::noise(120, 66), 1},
      {"noise, highest", TestImage::noise(120, 66), 100},
      {"tall", lines(40, 700), 60},
      {"taller than the tallest strip", lines(24, 2000), 75},
      {"wide and short", lines(1200, 17), 90},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = libvipsJPEG(c.image, c.quality);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      const std::optional<std::string> jpeg =
          encodedJPEGInStrips(c.image.width, c.image.height, c.quality, threads, rowsOf(c.image));
      ASSERT_TRUE(jpeg);
      // Compared whole, not printed: a difference would fill the log.
      EXPECT_TRUE(*jpeg == expected) << jpeg->size() << " bytes against " << expected.size();
    }
  }
}

TEST(JPEGStripEncoderTest, AFailingReaderFailsThePictureAndEachReaderEndsOnItsThread) {
  const TestImage image = lines(200, 400);
  for (int threads : {1, 4, 8}) {
    SCOPED_TRACE(threads);
    for (const bool short_ : {false, true}) {
      SCOPED_TRACE(short_ ? "too few rows" : "refused");
      std::mutex mutex;
      std::set<std::thread::id> opened;
      std::atomic<int> mismatched{0};
      std::atomic<int> open{0};
      const RGBRowReaderOpener opener = [&]() -> RGBRowReader {
        {
          const std::lock_guard lock(mutex);
          opened.insert(std::this_thread::get_id());
        }
        ++open;
        // Dropped on the thread that opened it, as a libvips region must be.
        std::shared_ptr<void> guard(nullptr, [&, owner = std::this_thread::get_id()](void *) {
          if (std::this_thread::get_id() != owner)
            ++mismatched;
          --open;
        });
        return
            [&image, guard, short_](int top, int count, std::vector<const std::uint8_t *> &rows) {
              if (top + count > 300) {
                if (!short_)
                  return false;
                rows.push_back(image.samples.data()); // one row where more were asked for
                return true;
              }
              for (int y = top; y < top + count; ++y)
                rows.push_back(image.samples.data() + std::size_t(y) * 200 * 3);
              return true;
            };
      };
      EXPECT_FALSE(encodedJPEGInStrips(200, 400, 80, threads, opener));
      EXPECT_EQ(open, 0);
      EXPECT_EQ(mismatched, 0);
      EXPECT_GE(static_cast<int>(opened.size()), 1);
      EXPECT_LE(static_cast<int>(opened.size()), threads);
    }
  }
}

} // namespace
} // namespace kestrova::test
