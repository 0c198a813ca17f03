#include "app/ImageDifference.h"

#include "kit/image/ImageBudget.h"
#include "kit/image/ImageLibrary.h"
#include "kit/image/PNGEncoder.h"
#include "kit/support/Cancellation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <type_traits>

namespace kestrova {

namespace {

/// Palette of a difference picture: 15 dimmed greys, then the highlight;
/// sixteen colours are written at four bits a pixel, twice as fast as eight.
constexpr int greyLevels = 15;
constexpr std::uint8_t highlightIndex = greyLevels;

std::vector<std::array<std::uint8_t, 3>> differencePalette() {
  std::vector<std::array<std::uint8_t, 3>> palette;
  for (int level = 0; level < greyLevels; ++level) {
    // Dimmed: the picture keeps its shapes at a third of its contrast,
    // towards white, so that the highlight is what the eye finds first.
    const int luminance = level * 255 / (greyLevels - 1);
    const auto grey = static_cast<std::uint8_t>(255 - (255 - luminance) * 35 / 100);
    palette.push_back({grey, grey, grey});
  }
  palette.push_back({differenceHighlight[0], differenceHighlight[1], differenceHighlight[2]});
  return palette;
}

/// Changed pixels are grouped on a grid of square cells: cells that hold
/// one and touch (sides or corners) form one region, so that the letters
/// of a changed word make one region and not one each.
constexpr int cellSize = 8;
/// Beyond this many regions the grid is made coarser: outlines around
/// hundreds of specks say less than a few around the areas they fall in.
constexpr std::size_t maximumRegions = 64;

struct Bounds {
  int left = std::numeric_limits<int>::max(), top = std::numeric_limits<int>::max();
  int right = -1, bottom = -1; // inclusive
  bool empty() const { return right < 0; }
  void add(const Bounds &other) {
    left = std::min(left, other.left);
    top = std::min(top, other.top);
    right = std::max(right, other.right);
    bottom = std::max(bottom, other.bottom);
  }
};

/// Exact bounds of the changed pixels in each cell of a grid.
struct CellGrid {
  int size = cellSize;
  int columns = 0, rows = 0;
  std::vector<Bounds> cells;
  Bounds &at(int column, int row) { return cells[std::size_t(row) * columns + column]; }
};

CellGrid coarser(CellGrid &grid, int factor) {
  CellGrid result{.size = grid.size * factor,
                  .columns = (grid.columns + factor - 1) / factor,
                  .rows = (grid.rows + factor - 1) / factor,
                  .cells = {}};
  result.cells.resize(std::size_t(result.columns) * result.rows);
  for (int row = 0; row < grid.rows; ++row)
    for (int column = 0; column < grid.columns; ++column)
      if (!grid.at(column, row).empty())
        result.at(column / factor, row / factor).add(grid.at(column, row));
  return result;
}

/// The bounds of each group of touching non-empty cells.
std::vector<Bounds> groups(CellGrid &grid) {
  std::vector<Bounds> found;
  std::vector<std::uint8_t> seen(grid.cells.size(), 0);
  std::vector<std::pair<int, int>> pending;
  for (int row = 0; row < grid.rows; ++row)
    for (int column = 0; column < grid.columns; ++column) {
      std::size_t index = std::size_t(row) * grid.columns + column;
      if (seen[index] || grid.cells[index].empty())
        continue;
      Bounds bounds;
      seen[index] = 1;
      pending.assign(1, {column, row});
      while (!pending.empty()) {
        auto [c, r] = pending.back();
        pending.pop_back();
        bounds.add(grid.at(c, r));
        for (int dr = -1; dr <= 1; ++dr)
          for (int dc = -1; dc <= 1; ++dc) {
            int nc = c + dc, nr = r + dr;
            if (nc < 0 || nr < 0 || nc >= grid.columns || nr >= grid.rows)
              continue;
            std::size_t next = std::size_t(nr) * grid.columns + nc;
            if (!seen[next] && !grid.cells[next].empty()) {
              seen[next] = 1;
              pending.emplace_back(nc, nr);
            }
          }
      }
      found.push_back(bounds);
    }
  return found;
}

/// Outlines are drawn around a region, `gap` pixels away from it, `stroke`
/// pixels wide; both grow with the picture so that an outline stays
/// visible when a large screenshot is shown small.
struct OutlineSize {
  int gap, stroke;
};
OutlineSize outlineSize(int width, int height) {
  int stroke = std::max(2, (std::max(width, height) + 599) / 600);
  return {stroke, stroke};
}

/// Regions whose outlines would touch are joined, so that outlines never
/// cross each other or another region.
std::vector<Bounds> joined(std::vector<Bounds> regions, int margin) {
  bool merged = true;
  while (merged) {
    merged = false;
    for (std::size_t i = 0; i < regions.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < regions.size(); ++j) {
        const Bounds &a = regions[i], &b = regions[j];
        if (a.left - margin <= b.right + margin && b.left - margin <= a.right + margin &&
            a.top - margin <= b.bottom + margin && b.top - margin <= a.bottom + margin) {
          regions[i].add(b);
          regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
          break;
        }
      }
  }
  return regions;
}

void drawOutline(IndexedImage &picture, const Bounds &region, OutlineSize size) {
  const int outer = size.gap + size.stroke;
  const int left = std::max(0, region.left - outer),
            right = std::min(picture.width - 1, region.right + outer);
  const int top = std::max(0, region.top - outer),
            bottom = std::min(picture.height - 1, region.bottom + outer);
  for (int y = top; y <= bottom; ++y) {
    std::uint8_t *row = picture.indices.data() + std::size_t(y) * picture.width;
    const bool inBand = y < region.top - size.gap || y > region.bottom + size.gap;
    for (int x = left; x <= right; ++x)
      if (inBand || x < region.left - size.gap || x > region.right + size.gap)
        row[x] = highlightIndex;
  }
}

struct PixelCounts {
  std::uint64_t changed = 0;
  /// Pixels that differ at all, within the tolerance or not.
  std::uint64_t differing = 0;
};

constexpr int comparingThreads = 4;

/// Dimmed grey levels by luminance over white.
struct GreyLevels {
  std::uint8_t of[256];
  constexpr GreyLevels() : of() {
    for (int luminance = 0; luminance < 256; ++luminance)
      of[luminance] = static_cast<std::uint8_t>((luminance * (greyLevels - 1) + 127) / 255);
  }
};
constexpr GreyLevels greyLevel;

/// Compares rows `top` to `bottom` (exclusive), writing their pixels of the
/// picture and the bounds of their cells. A picture of three channels is
/// opaque throughout.
template <int BeforeChannels, int AfterChannels>
PixelCounts comparedRows(const PixelImage &before, const PixelImage &after, int top, int bottom,
                         const DifferenceSettings &settings, IndexedImage &picture, CellGrid &grid,
                         const std::stop_token &cancellation) {
  const int width = before.width;
  // Colours are compared weighted by their opacity (premultiplied), so the
  // colour under a fully transparent pixel never counts; a tolerance of t
  // levels is t × 255 in those units.
  const int tolerance = std::clamp(settings.channelTolerance, 0, 255);
  const int weightedTolerance = tolerance * 255;
  auto alpha = [](const std::uint8_t *pixel, auto channels) -> int {
    if constexpr (decltype(channels)::value == 4)
      return pixel[3];
    else
      return 255;
  };
  using BeforeCount = std::integral_constant<int, BeforeChannels>;
  using AfterCount = std::integral_constant<int, AfterChannels>;
  PixelCounts counts;
  for (int y = top; y < bottom; ++y) {
    if (y % 64 == 0)
      throwIfCancelled(cancellation);
    const std::uint8_t *a = before.samples.data() + std::size_t(y) * width * BeforeChannels;
    const std::uint8_t *b = after.samples.data() + std::size_t(y) * width * AfterChannels;
    std::uint8_t *out = picture.indices.data() + std::size_t(y) * width;
    // Most rows of two screenshots of one screen are the same: those only
    // need the after picture dimmed.
    const bool sameRow = BeforeChannels == AfterChannels &&
                         std::memcmp(a, b, std::size_t(width) * AfterChannels) == 0;
    for (int x = 0; x < width; ++x, a += BeforeChannels, b += AfterChannels) {
      const int alphaA = alpha(a, BeforeCount{}), alphaB = alpha(b, AfterCount{});
      if (!sameRow && (a[0] != b[0] || a[1] != b[1] || a[2] != b[2] || alphaA != alphaB)) {
        const int alphaDifference = std::abs(alphaA - alphaB);
        int largest = 0;
        for (int c = 0; c < 3; ++c)
          largest = std::max(largest, std::abs(int(a[c]) * alphaA - int(b[c]) * alphaB));
        if (largest != 0 || alphaDifference != 0) {
          ++counts.differing;
          if (largest > weightedTolerance || alphaDifference > tolerance) {
            ++counts.changed;
            out[x] = highlightIndex;
            grid.at(x / cellSize, y / cellSize).add({x, y, x, y});
            continue;
          }
        }
      }
      // The after picture's luminance over white, dimmed by the palette.
      const unsigned luminance = (77u * b[0] + 150u * b[1] + 29u * b[2]) >> 8;
      const unsigned seen =
          alphaB == 255
              ? luminance
              : (luminance * unsigned(alphaB) + 255u * (255u - unsigned(alphaB)) + 127u) / 255u;
      out[x] = greyLevel.of[seen];
    }
  }
  return counts;
}

/// `comparedRows` for the channels the two pictures have.
PixelCounts comparedRowsOf(const PixelImage &before, const PixelImage &after, int top, int bottom,
                           const DifferenceSettings &settings, IndexedImage &picture,
                           CellGrid &grid, const std::stop_token &cancellation) {
  if (before.channels == 3 && after.channels == 3)
    return comparedRows<3, 3>(before, after, top, bottom, settings, picture, grid, cancellation);
  if (before.channels == 3)
    return comparedRows<3, 4>(before, after, top, bottom, settings, picture, grid, cancellation);
  if (after.channels == 3)
    return comparedRows<4, 3>(before, after, top, bottom, settings, picture, grid, cancellation);
  return comparedRows<4, 4>(before, after, top, bottom, settings, picture, grid, cancellation);
}

DifferencePicture compared(const PixelImage &before, const PixelImage &after,
                           const DifferenceSettings &settings,
                           const std::stop_token &cancellation) {
  const int width = before.width, height = before.height;
  DifferencePicture result;
  result.difference.width = width;
  result.difference.height = height;
  IndexedImage picture{
      .width = width, .height = height, .palette = differencePalette(), .indices = {}};
  resizeForOverwrite(picture.indices, std::size_t(width) * height);

  CellGrid grid{.size = cellSize,
                .columns = (width + cellSize - 1) / cellSize,
                .rows = (height + cellSize - 1) / cellSize,
                .cells = {}};
  grid.cells.resize(std::size_t(grid.columns) * grid.rows);

  // Rows are compared in bands side by side; a band covers whole rows of
  // cells, so each writes only its own cells.
  const int cellRowsPerBand = (grid.rows + comparingThreads - 1) / comparingThreads;
  std::vector<std::future<PixelCounts>> bands;
  for (int firstCellRow = 0; firstCellRow < grid.rows; firstCellRow += cellRowsPerBand) {
    const int top = firstCellRow * cellSize;
    const int bottom = std::min(height, (firstCellRow + cellRowsPerBand) * cellSize);
    bands.push_back(std::async(
        firstCellRow == 0 ? std::launch::deferred : std::launch::async, [&, top, bottom] {
          return comparedRowsOf(before, after, top, bottom, settings, picture, grid, cancellation);
        }));
  }
  PixelCounts counts;
  for (std::future<PixelCounts> &band : bands) {
    PixelCounts part = band.get();
    counts.changed += part.changed;
    counts.differing += part.differing;
  }
  const std::uint64_t changed = counts.changed, differing = counts.differing;
  result.difference.changedPixels = changed;
  result.difference.identical = differing == 0;

  std::vector<Bounds> found = groups(grid);
  while (found.size() > maximumRegions) {
    grid = coarser(grid, 4);
    found = groups(grid);
  }
  const OutlineSize size = outlineSize(width, height);
  found = joined(std::move(found), size.gap + size.stroke);
  std::sort(found.begin(), found.end(), [](const Bounds &a, const Bounds &b) {
    return std::tie(a.top, a.left) < std::tie(b.top, b.left);
  });
  for (const Bounds &region : found) {
    drawOutline(picture, region, size);
    result.difference.regions.push_back({.x = region.left,
                                         .y = region.top,
                                         .width = region.right - region.left + 1,
                                         .height = region.bottom - region.top + 1});
  }
  throwIfCancelled(cancellation);
  result.png = encodedPNG(picture);
  return result;
}

std::string percentText(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", share);
  return text;
}

} // namespace

std::optional<DifferencePicture> differencePicture(const std::filesystem::path &before,
                                                   const std::filesystem::path &after,
                                                   const DifferenceSettings &settings,
                                                   std::stop_token cancellation) {
  // An image over the byte budget throws ImageTooLargeError here, before
  // a pixel is decoded.
  std::optional<DecodedImage> beforeImage = budgetedImage(before, /*preservesOrientation=*/true);
  std::optional<DecodedImage> afterImage = budgetedImage(after, /*preservesOrientation=*/true);
  if (!beforeImage || !afterImage)
    return std::nullopt;
  // Large pictures are compared at a reduced size, both decoded straight to
  // it, so that a comparison holds no more than the budget.
  const DrawnSize drawn{beforeImage->width(), beforeImage->height()};
  const DrawnSize size = comparedSize(drawn, imageBudgetBytes() / comparisonBytesPerPixel);
  const int width = size.width, height = size.height;
  // The two are decoded side by side: decoding is most of the work.
  std::future<std::optional<PixelImage>> afterPixels =
      std::async(std::launch::async, [&] { return decodedPixels(*afterImage, width, height); });
  std::optional<PixelImage> beforePixels = decodedPixels(*beforeImage, width, height);
  std::optional<PixelImage> scaledAfter = afterPixels.get();
  if (!beforePixels || !scaledAfter)
    return std::nullopt;
  throwIfCancelled(cancellation);
  DifferencePicture result = compared(*beforePixels, *scaledAfter, settings, cancellation);
  result.difference.afterWidth = afterImage->width();
  result.difference.afterHeight = afterImage->height();
  if (size != drawn) {
    result.difference.drawnWidth = drawn.width;
    result.difference.drawnHeight = drawn.height;
  }
  return result;
}

std::string changeSentence(const ImageDifference &difference) {
  if (difference.identical)
    return "No pixel changed";
  if (difference.changedPixels == 0)
    return "No pixel changed beyond the tolerance";
  const std::uint64_t total = std::uint64_t(difference.width) * std::uint64_t(difference.height);
  const double share = 100.0 * static_cast<double>(difference.changedPixels) /
                       static_cast<double>(std::max<std::uint64_t>(total, 1));
  if (share < 0.1)
    return "under 0.1 % of pixels changed";
  // Rounding must not claim every pixel while one is left.
  std::string percent = percentText(share);
  if (percent == "100.0" && difference.changedPixels < total)
    percent = "99.9";
  return percent + " % of pixels changed";
}

std::string reductionSentence(const ImageDifference &difference) {
  if (!difference.reduced())
    return {};
  return "Compared at a reduced size: " + std::to_string(difference.width) + "\u00d7" +
         std::to_string(difference.height) + " of " + std::to_string(difference.drawnWidth) +
         "\u00d7" + std::to_string(difference.drawnHeight);
}

std::string sizesSentence(const ImageDifference &difference) {
  if (!difference.sizesDiffer())
    return {};
  return "Sizes differ: " + std::to_string(difference.beforeWidth()) + "\u00d7" +
         std::to_string(difference.beforeHeight()) + " and " +
         std::to_string(difference.afterWidth) + "\u00d7" + std::to_string(difference.afterHeight);
}

JSONValue toJSON(const ImageDifference &difference) {
  JSONValue regions = JSONValue::array();
  for (const PixelRegion &region : difference.regions)
    regions.append(JSONValue::array({region.x, region.y, region.width, region.height}));
  JSONValue json = JSONValue::object({{"width", difference.width},
                                      {"height", difference.height},
                                      {"after_width", difference.afterWidth},
                                      {"after_height", difference.afterHeight},
                                      {"changed_pixels", difference.changedPixels},
                                      {"identical", difference.identical},
                                      {"regions", std::move(regions)}});
  if (difference.reduced()) {
    json.set("drawn_width", difference.drawnWidth);
    json.set("drawn_height", difference.drawnHeight);
  }
  return json;
}

namespace {

/// A whole number from 0 to `largest`.
std::optional<std::int64_t> wholeNumber(const JSONValue *value, double largest) {
  std::optional<double> number = value ? value->numberValue() : std::nullopt;
  if (!number || *number < 0 || *number > largest || std::floor(*number) != *number)
    return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

} // namespace

bool fromJSON(const JSONValue &json, ImageDifference &difference) {
  constexpr double largestSide = 1 << 20;
  ImageDifference read;
  int *sides[] = {&read.width, &read.height, &read.afterWidth, &read.afterHeight};
  const char *names[] = {"width", "height", "after_width", "after_height"};
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<std::int64_t> side = wholeNumber(json[names[i]], largestSide);
    if (!side || *side < 1)
      return false;
    *sides[i] = static_cast<int>(*side);
  }
  // A comparison at a reduced size names the before picture's own size,
  // which is larger.
  if (json["drawn_width"] || json["drawn_height"]) {
    std::optional<std::int64_t> width = wholeNumber(json["drawn_width"], largestSide);
    std::optional<std::int64_t> height = wholeNumber(json["drawn_height"], largestSide);
    if (!width || !height || *width < read.width || *height < read.height ||
        (*width == read.width && *height == read.height))
      return false;
    read.drawnWidth = static_cast<int>(*width);
    read.drawnHeight = static_cast<int>(*height);
  }
  const double pixels = double(read.width) * double(read.height);
  std::optional<std::int64_t> changed = wholeNumber(json["changed_pixels"], pixels);
  const JSONValue *identical = json["identical"];
  const JSONValue *regions = json["regions"];
  if (!changed || !identical || !identical->boolValue() || !regions || !regions->arrayValue())
    return false;
  read.changedPixels = static_cast<std::uint64_t>(*changed);
  read.identical = *identical->boolValue();
  for (const JSONValue &entry : *regions->arrayValue()) {
    const JSONValue::Array *numbers = entry.arrayValue();
    if (!numbers || numbers->size() != 4)
      return false;
    std::optional<std::int64_t> x = wholeNumber(&(*numbers)[0], read.width - 1);
    std::optional<std::int64_t> y = wholeNumber(&(*numbers)[1], read.height - 1);
    std::optional<std::int64_t> w = wholeNumber(&(*numbers)[2], read.width);
    std::optional<std::int64_t> h = wholeNumber(&(*numbers)[3], read.height);
    if (!x || !y || !w || !h || *w < 1 || *h < 1 || *x + *w > read.width || *y + *h > read.height)
      return false;
    read.regions.push_back({.x = int(*x), .y = int(*y), .width = int(*w), .height = int(*h)});
  }
  difference = std::move(read);
  return true;
}

} // namespace kestrova
