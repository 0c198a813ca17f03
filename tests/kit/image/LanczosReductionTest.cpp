#include "kit/image/LanczosReduction.h"

#include "support/TestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace kestrova::test {
namespace {

/// Black and white stripes of `period` pixels: the kernel's negative lobes
/// overshoot at every edge, so the results are clamped at 0 and 255.
TestImage stripes(int width, int height, int period) {
  TestImage image{width, height, 3, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int band = 0; band < 3; ++band)
        image.samples.push_back((x / period + y + band) % 2 ? 255 : 0);
  return image;
}

/// The ways a LanczosReduction can be asked for the same pixels.
enum class Way { vectorised, inPairs, portably };
constexpr Way ways[] = {Way::vectorised, Way::inPairs, Way::portably};

/// Each row of `image` reduced by `reduction`, whole, one way or another.
TestImage reducedRows(const TestImage &image, const LanczosReduction &reduction, Way way) {
  TestImage reduced{reduction.outputSize(), image.height, 3, {}};
  reduced.samples.resize(static_cast<size_t>(reduced.width * reduced.height * 3));
  auto row = [&](int y) { return image.samples.data() + static_cast<size_t>(y * image.width * 3); };
  auto out = [&](int y) {
    return reduced.samples.data() + static_cast<size_t>(y * reduced.width * 3);
  };
  int y = 0;
  if (way == Way::inPairs)
    for (; y + 1 < image.height; y += 2)
      reduction.reduceRowPair(row(y), row(y + 1), 0, reduced.width, out(y), out(y + 1));
  for (; y < image.height; ++y) {
    if (way == Way::portably)
      reduction.reduceRowPortably(row(y), 0, reduced.width, out(y));
    else
      reduction.reduceRow(row(y), 0, reduced.width, out(y));
  }
  return reduced;
}

/// Each column of `image` reduced by `reduction`, one way or the other.
TestImage reducedColumns(const TestImage &image, const LanczosReduction &reduction, Way way) {
  TestImage reduced{image.width, reduction.outputSize(), 3, {}};
  const int rowBytes = image.width * 3;
  reduced.samples.resize(static_cast<size_t>(rowBytes * reduced.height));
  std::vector<LanczosReduction::Sample> samples;
  reduction.place(0, reduced.height, samples);
  std::vector<const std::uint8_t *> rows(static_cast<size_t>(reduction.taps()));
  for (int y = 0; y < reduced.height; ++y) {
    const LanczosReduction::Sample sample = samples[static_cast<size_t>(y)];
    for (int tap = 0; tap < reduction.taps(); ++tap)
      rows[static_cast<size_t>(tap)] =
          image.samples.data() +
          static_cast<size_t>(std::clamp(sample.start + tap, 0, image.height - 1) * rowBytes);
    std::uint8_t *out = reduced.samples.data() + static_cast<size_t>(y * rowBytes);
    if (way == Way::portably)
      reduction.reduceColumnsPortably(rows.data(), sample, rowBytes, out);
    else
      reduction.reduceColumns(rows.data(), sample, rowBytes, out);
  }
  return reduced;
}

/// The same picture with rows and columns swapped.
TestImage transposed(const TestImage &image) {
  TestImage turned{image.height, image.width, 3, {}};
  turned.samples.resize(image.samples.size());
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      for (int band = 0; band < 3; ++band)
        turned.at(y, x, band) = image.at(x, y, band);
  return turned;
}

TEST(LanczosReductionTest, GivesLibvipsReductionsByteForByte) {
  struct Case {
    std::string name;
    TestImage image;
    double shrink;
  };
  const Case cases[] = {
      // A Retina screenshot to 1200 pixels, and to the publication width.
      // Heights of 17 and 11 pixels put the columns of the pictures turned
      // on their side through every width of vector and the scalar tail.
      {"screenshot", TestImage::noise(2880, 17), 2880.0 / 1200},
      {"publication", TestImage::noise(2880, 11), 2880.0 / 1600},
      {"phone", TestImage::noise(1170, 6), 1170.0 / 1000},
      {"stripes", stripes(997, 12, 3), 2.5},
      {"fine stripes", stripes(640, 3, 1), 3.3},
      {"barely", TestImage::noise(300, 2), 1.0001},
      {"widest kernel", TestImage::noise(400, 2), 3.9},
      // Rows narrower than the kernel: every tap is at an edge.
      {"one pixel", TestImage::noise(1, 3), 1.2},
      {"two pixels", TestImage::noise(2, 3), 1.9},
      {"seven pixels", stripes(7, 3, 1), 2.2},
      {"odd", TestImage::noise(123, 5, 3, 7), 123.0 / 37},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LanczosReduction> reduction =
        LanczosReduction::make(c.image.width, c.shrink);
    ASSERT_TRUE(reduction);
    const TestImage narrower = libvipsReducedHorizontally(c.image, c.shrink);
    ASSERT_EQ(reduction->outputSize(), narrower.width);
    // The same pictures on their side, shortened: libvips' vertical pass
    // rounds otherwise.
    const TestImage standing = transposed(c.image);
    const TestImage shorter = libvipsReducedVertically(standing, c.shrink);
    ASSERT_EQ(reduction->outputSize(), shorter.height);
    for (Way way : ways) {
      SCOPED_TRACE(static_cast<int>(way));
      EXPECT_TRUE(reducedRows(c.image, *reduction, way).samples == narrower.samples);
      EXPECT_TRUE(reducedColumns(standing, *reduction, way).samples == shorter.samples);
    }
  }
}

TEST(LanczosReductionTest, EveryShrinkItTakesMatchesLibvipsAndBoxFilteredOnesAreLeft) {
  // libvips narrows by a whole factor first when the input is four times as
  // wide as the output or more: those are refused, all others must match it.
  const TestImage image = TestImage::noise(500, 2, 3, 3);
  int taken = 0;
  for (double shrink = 1.05; shrink < 7; shrink += 0.173) {
    SCOPED_TRACE(shrink);
    const std::optional<LanczosReduction> reduction = LanczosReduction::make(image.width, shrink);
    const double outputWidth = std::round(image.width / shrink);
    EXPECT_EQ(reduction.has_value(), image.width / outputWidth < 4);
    if (!reduction)
      continue;
    ++taken;
    EXPECT_TRUE(reducedRows(image, *reduction, Way::inPairs).samples ==
                libvipsReducedHorizontally(image, shrink).samples);
    EXPECT_TRUE(reducedColumns(transposed(image), *reduction, Way::vectorised).samples ==
                libvipsReducedVertically(transposed(image), shrink).samples);
  }
  EXPECT_GT(taken, 10);
  EXPECT_FALSE(LanczosReduction::make(500, 1.0)) << "nothing to reduce";
}

} // namespace
} // namespace kestrova::test
