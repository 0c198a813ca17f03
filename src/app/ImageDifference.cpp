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
#include <map>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace kestrova {

namespace {

// How the comparison goes, cheapest first:
//  1. Both pictures are laid over white as one 32-bit word a pixel; rows
//     that are byte for byte the same are skipped whole.
//  2. Each pixel that differs is measured by its perceived distance in YIQ.
//     Below the sensitive threshold it is noise. Above it, a difference
//     that a sub-pixel move of an edge explains is noise too: the after
//     colour lies between the before colours of the pixel and a neighbour
//     (or the other way round), both pictures have an edge there, and a
//     neighbour changed the other way (a moved edge takes ink from one side
//     and gives it to the other; a line drawn in another colour does not).
//     What is left is a change above the threshold, or a subtle one that
//     only counts in a large coherent area.
//  3. Changed pixels are grouped on a grid of cells, wide rather than tall,
//     as a reviewer reads a page: a word, a line, a table row.
//  4. Each group is explained, if it can be, as whole-pixel moves: rows of
//     the group are matched against rows of the before picture (hashes of
//     the group's columns), giving bands moved by dy, bands inserted
//     (added) or taken out (removed) before a band moved by as much; what
//     rows do not explain is tried as one move in both directions (dx,
//     dy) found from column and row hashes.

using Pixel = std::uint32_t; // red, green, blue in the low three bytes

struct Flat {
  int width = 0, height = 0;
  /// Written whole right after it is sized: never zeroed first.
  std::vector<Pixel, UninitializedAllocator<Pixel>> pixels;
  const Pixel *row(int y) const { return pixels.data() + std::size_t(y) * width; }
  Pixel at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

int red(Pixel p) { return int(p & 0xff); }
int green(Pixel p) { return int((p >> 8) & 0xff); }
int blue(Pixel p) { return int((p >> 16) & 0xff); }

int workerCount() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)); }

/// Runs `work(top, bottom)` over bands of rows side by side; each band
/// starts at a multiple of `alignment`.
template <typename Work> void inBands(int height, int alignment, Work &&work) {
  const int workers = workerCount();
  int rows = (height + workers - 1) / workers;
  rows = std::max(alignment, (rows + alignment - 1) / alignment * alignment);
  std::vector<std::future<void>> bands;
  for (int top = rows; top < height; top += rows)
    bands.push_back(
        std::async(std::launch::async, [&, top] { work(top, std::min(height, top + rows)); }));
  std::exception_ptr failure;
  try {
    work(0, std::min(height, rows));
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::future<void> &band : bands) {
    try {
      band.get();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure)
    std::rethrow_exception(failure);
}

Flat flattened(const PixelImage &image, const std::stop_token &cancellation) {
  Flat flat{.width = image.width, .height = image.height, .pixels = {}};
  flat.pixels.resize(std::size_t(image.width) * image.height);
  const int channels = image.channels;
  inBands(image.height, 1, [&](int top, int bottom) {
    for (int y = top; y < bottom; ++y) {
      if (y % 256 == 0)
        throwIfCancelled(cancellation);
      const std::uint8_t *in = image.samples.data() + std::size_t(y) * image.width * channels;
      Pixel *out = flat.pixels.data() + std::size_t(y) * image.width;
      if (channels == 3) {
        for (int x = 0; x < image.width; ++x, in += 3)
          out[x] = Pixel(in[0]) | Pixel(in[1]) << 8 | Pixel(in[2]) << 16;
      } else {
        for (int x = 0; x < image.width; ++x, in += 4) {
          const unsigned alpha = in[3];
          auto over = [&](unsigned sample) {
            return alpha == 255 ? sample : (sample * alpha + 255u * (255u - alpha) + 127u) / 255u;
          };
          out[x] = Pixel(over(in[0])) | Pixel(over(in[1])) << 8 | Pixel(over(in[2])) << 16;
        }
      }
    }
  });
  return flat;
}

/// The perceived distance of two colours in YIQ, weighted as the eye
/// weighs luma and the two chroma axes; 35215 for black against white.
constexpr double largestDistance = 35215.0;
struct Distance {
  double squared;
  /// The luma difference, after minus before: negative when darker.
  double luma;
};
Distance distance(Pixel before, Pixel after) {
  const double dr = red(after) - red(before), dg = green(after) - green(before),
               db = blue(after) - blue(before);
  const double y = 0.29889531 * dr + 0.58662247 * dg + 0.11448223 * db;
  const double i = 0.59597799 * dr - 0.27417610 * dg - 0.32180189 * db;
  const double q = 0.21147017 * dr - 0.52261711 * dg + 0.31114694 * db;
  return {0.5053 * y * y + 0.299 * i * i + 0.1957 * q * q, y};
}

int luma(Pixel p) { return (77 * red(p) + 150 * green(p) + 29 * blue(p)) >> 8; }

/// What became of each pixel.
enum Mark : std::uint8_t {
  same = 0,
  noise = 1,
  subtleLighter = 2,
  subtleDarker = 3,
  strong = 4,
  /// A subtle pixel that is part of a large coherent change.
  subtleCounted = 5,
};
bool counted(std::uint8_t mark) { return mark == strong || mark == subtleCounted; }

/// Levels a sub-pixel edge may stray beyond the colours around it:
/// gamma, hinting and compression keep a resampled edge from being exact.
constexpr int edgeTolerance = 10;

constexpr int neighbourX[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int neighbourY[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

/// The largest luma step between the pixel and its neighbours.
int edgeStrength(const Flat &image, int x, int y) {
  const int centre = luma(image.at(x, y));
  int strongest = 0;
  for (int n = 0; n < 8; ++n) {
    const int nx = x + neighbourX[n], ny = y + neighbourY[n];
    if (nx >= 0 && ny >= 0 && nx < image.width && ny < image.height)
      strongest = std::max(strongest, std::abs(luma(image.at(nx, ny)) - centre));
  }
  return strongest;
}

/// Whether `to` at (x, y) could be `from` with an edge moved by under a
/// pixel in any direction: its colour within the range of `from`'s around
/// the pixel (`fromX`, `fromY`), which a resampled edge never leaves.
bool withinNeighbourhood(const Flat &from, int fromX, int fromY, Pixel target) {
  int low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int nx = fromX + dx, ny = fromY + dy;
      if (nx < 0 || ny < 0 || nx >= from.width || ny >= from.height)
        continue;
      const Pixel p = from.at(nx, ny);
      for (int c = 0; c < 3; ++c) {
        const int sample = int((p >> (8 * c)) & 0xff);
        low[c] = std::min(low[c], sample);
        high[c] = std::max(high[c], sample);
      }
    }
  for (int c = 0; c < 3; ++c) {
    const int sample = int((target >> (8 * c)) & 0xff);
    if (sample < low[c] - edgeTolerance || sample > high[c] + edgeTolerance)
      return false;
  }
  return true;
}

bool betweenNeighbours(const Flat &from, const Flat &to, int x, int y) {
  return withinNeighbourhood(from, x, y, to.at(x, y));
}

/// Whether a neighbour's luma went the other way, by at least a quarter of
/// this pixel's change.
bool compensated(const Flat &before, const Flat &after, int x, int y, int change) {
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const int nx = x + dx, ny = y + dy;
      if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= before.width || ny >= before.height)
        continue;
      const int other = luma(after.at(nx, ny)) - luma(before.at(nx, ny));
      if ((change > 0 && other < 0 && -other * 4 >= change) ||
          (change < 0 && other > 0 && other * 4 >= -change))
        return true;
    }
  return false;
}

/// Whether the pixel is a shade between the lightest and darkest around it,
/// as the partly covered pixels along an anti-aliased edge are; a line's
/// own pixels are the darkest (or lightest) around them.
bool partlyCovered(const Flat &image, int x, int y) {
  const int centre = luma(image.at(x, y));
  int lightest = centre, darkest = centre;
  for (int n = 0; n < 8; ++n) {
    const int nx = x + neighbourX[n], ny = y + neighbourY[n];
    if (nx >= 0 && ny >= 0 && nx < image.width && ny < image.height) {
      const int other = luma(image.at(nx, ny));
      lightest = std::max(lightest, other);
      darkest = std::min(darkest, other);
    }
  }
  return centre > darkest + edgeTolerance && centre < lightest - edgeTolerance;
}

/// Anti-aliasing: an edge drawn a fraction of a pixel away, or with its
/// partial pixels shaded differently.
bool subPixelEdge(const Flat &before, const Flat &after, int x, int y) {
  constexpr int edge = 24;
  if (edgeStrength(before, x, y) < edge && edgeStrength(after, x, y) < edge)
    return false;
  if (!betweenNeighbours(before, after, x, y) && !betweenNeighbours(after, before, x, y))
    return false;
  const int change = luma(after.at(x, y)) - luma(before.at(x, y));
  return change == 0 || partlyCovered(before, x, y) || partlyCovered(after, x, y) ||
         compensated(before, after, x, y, change);
}

struct Counts {
  std::uint64_t differing = 0;
};

/// What is known of a row after marking: whether it differs at all, and
/// whether it holds a subtle pixel.
constexpr std::uint8_t rowDiffers = 1;
constexpr std::uint8_t rowHasSubtle = 2;

void markRows(const Flat &before, const Flat &after, int top, int bottom, double strongSquared,
              double subtleSquared, std::vector<std::uint8_t> &marks,
              std::vector<std::uint8_t> &subtleRows, Counts &counts,
              const std::stop_token &cancellation) {
  const int width = before.width;
  for (int y = top; y < bottom; ++y) {
    if (y % 64 == 0)
      throwIfCancelled(cancellation);
    const Pixel *a = before.row(y), *b = after.row(y);
    std::uint8_t *mark = marks.data() + std::size_t(y) * width;
    if (std::memcmp(a, b, std::size_t(width) * sizeof(Pixel)) == 0)
      continue;
    subtleRows[std::size_t(y)] |= rowDiffers;
    for (int x = 0; x < width; ++x) {
      if (a[x] == b[x])
        continue;
      ++counts.differing;
      const Distance d = distance(a[x], b[x]);
      if (d.squared <= subtleSquared || subPixelEdge(before, after, x, y))
        mark[x] = noise;
      else if (d.squared > strongSquared)
        mark[x] = strong;
      else {
        mark[x] = d.luma < 0 ? subtleDarker : subtleLighter;
        subtleRows[std::size_t(y)] |= rowHasSubtle;
      }
    }
  }
}

/// Subtle pixels count where they make a large area together, all lighter
/// or all darker, filling most of the rectangle around them (a background,
/// a line), unlike compression noise, which is scattered.
void countSubtleAreas(int width, int height, std::vector<std::uint8_t> &marks,
                      const std::vector<std::uint8_t> &subtleRows, int area) {
  std::vector<std::size_t> pending, members;
  for (std::size_t start = 0; start < marks.size(); ++start) {
    if (start % std::size_t(width) == 0 &&
        !(subtleRows[start / std::size_t(width)] & rowHasSubtle)) {
      start += std::size_t(width) - 1;
      continue;
    }
    const std::uint8_t kind = marks[start];
    if (kind != subtleLighter && kind != subtleDarker)
      continue;
    // Visited pixels are marked noise, then those that count are marked so.
    members.clear();
    pending.assign(1, start);
    marks[start] = noise;
    int left = width, right = -1, top = height, bottom = -1;
    while (!pending.empty()) {
      const std::size_t index = pending.back();
      pending.pop_back();
      members.push_back(index);
      const int x = int(index % std::size_t(width)), y = int(index / std::size_t(width));
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
      for (int n = 0; n < 8; ++n) {
        const int nx = x + neighbourX[n], ny = y + neighbourY[n];
        if (nx < 0 || ny < 0 || nx >= width || ny >= height)
          continue;
        const std::size_t next = std::size_t(ny) * width + nx;
        if (marks[next] == kind) {
          marks[next] = noise;
          pending.push_back(next);
        }
      }
    }
    const std::uint64_t box = std::uint64_t(right - left + 1) * std::uint64_t(bottom - top + 1);
    if (members.size() >= std::size_t(area) && members.size() * 2 >= box)
      for (std::size_t index : members)
        marks[index] = subtleCounted;
  }
}

struct Box {
  int left = std::numeric_limits<int>::max(), top = std::numeric_limits<int>::max();
  int right = -1, bottom = -1; // inclusive
  bool empty() const { return right < 0; }
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  void add(const Box &other) {
    left = std::min(left, other.left);
    top = std::min(top, other.top);
    right = std::max(right, other.right);
    bottom = std::max(bottom, other.bottom);
  }
  void add(int x, int y) { add(Box{x, y, x, y}); }
  bool overlaps(const Box &other, int marginX, int marginY) const {
    return left - marginX <= other.right && other.left - marginX <= right &&
           top - marginY <= other.bottom && other.top - marginY <= bottom;
  }
};

/// Changed pixels are grouped on a grid of cells; occupied cells up to
/// `reachX` cells apart across and touching up and down make one group, so
/// that the letters and words of a changed line make one region.
constexpr int cellSize = 8;
constexpr int reachX = 4;
constexpr int reachY = 1;
constexpr std::size_t maximumRegions = 64;

std::vector<Box> changedGroups(int width, int height, const std::vector<std::uint8_t> &marks,
                               const std::vector<std::uint8_t> &rowStates, int cell) {
  const int columns = (width + cell - 1) / cell, rows = (height + cell - 1) / cell;
  std::vector<Box> cells(std::size_t(columns) * rows);
  for (int y = 0; y < height; ++y) {
    if (!(rowStates[std::size_t(y)] & rowDiffers))
      continue;
    const std::uint8_t *mark = marks.data() + std::size_t(y) * width;
    for (int x = 0; x < width; ++x)
      if (counted(mark[x]))
        cells[std::size_t(y / cell) * columns + x / cell].add(x, y);
  }
  std::vector<Box> found;
  std::vector<std::uint8_t> seen(cells.size(), 0);
  std::vector<std::pair<int, int>> pending;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column) {
      const std::size_t index = std::size_t(row) * columns + column;
      if (seen[index] || cells[index].empty())
        continue;
      Box group;
      seen[index] = 1;
      pending.assign(1, {column, row});
      while (!pending.empty()) {
        auto [c, r] = pending.back();
        pending.pop_back();
        group.add(cells[std::size_t(r) * columns + c]);
        for (int dr = -reachY; dr <= reachY; ++dr)
          for (int dc = -reachX; dc <= reachX; ++dc) {
            const int nc = c + dc, nr = r + dr;
            if (nc < 0 || nr < 0 || nc >= columns || nr >= rows)
              continue;
            const std::size_t next = std::size_t(nr) * columns + nc;
            if (!seen[next] && !cells[next].empty()) {
              seen[next] = 1;
              pending.emplace_back(nc, nr);
            }
          }
      }
      found.push_back(group);
    }
  return found;
}

/// Groups that overlap once widened by the margins become one, until none
/// do.
std::vector<Box> joined(std::vector<Box> boxes, int marginX, int marginY) {
  bool merged = true;
  while (merged) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < boxes.size(); ++j)
        if (boxes[i].overlaps(boxes[j], marginX, marginY)) {
          boxes[i].add(boxes[j]);
          boxes.erase(boxes.begin() + std::ptrdiff_t(j));
          merged = true;
          break;
        }
  }
  return boxes;
}

/// Lines of one table row or one line of text: groups mostly at the same
/// height, neither taller than a few lines.
std::vector<Box> rowsJoined(std::vector<Box> boxes) {
  bool merged = true;
  while (merged) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < boxes.size(); ++j) {
        const Box &a = boxes[i], &b = boxes[j];
        const int shared = std::min(a.bottom, b.bottom) - std::max(a.top, b.top) + 1;
        if (a.height() <= 64 && b.height() <= 64 &&
            shared * 2 >= std::min(a.height(), b.height())) {
          boxes[i].add(b);
          boxes.erase(boxes.begin() + std::ptrdiff_t(j));
          merged = true;
          break;
        }
      }
  }
  return boxes;
}

std::uint64_t spanHash(const Pixel *pixels, int count, std::ptrdiff_t stride) {
  std::uint64_t hash = 1469598103934665603ull;
  for (int i = 0; i < count; ++i, pixels += stride) {
    hash ^= *pixels;
    hash *= 1099511628211ull;
    hash ^= hash >> 29;
  }
  return hash;
}

bool uniformSpan(const Pixel *pixels, int count, std::ptrdiff_t stride) {
  for (int i = 1; i < count; ++i)
    if (pixels[i * stride] != pixels[0])
      return false;
  return true;
}

/// A region found, in the after picture's places, before it is put into
/// the before picture's.
struct Found {
  Box box;
  RegionKind kind = RegionKind::changed;
  int dx = 0, dy = 0;
};

/// Offsets by which spans of `after` reappear in `before`, most frequent
/// first: rows (`vertical`) or columns of the box, against those up to
/// `reach` away.
std::vector<int> shiftsFound(const Flat &before, const Flat &after, const Box &box, bool vertical,
                             int reach) {
  const int first = vertical ? box.top : box.left, last = vertical ? box.bottom : box.right;
  const int extent = vertical ? before.height : before.width;
  const int length = vertical ? box.width() : box.height();
  const std::ptrdiff_t stride = vertical ? 1 : before.width;
  auto start = [&](const Flat &image, int line) {
    return vertical ? image.row(line) + box.left : image.row(box.top) + line;
  };
  const int low = std::max(0, first - reach), high = std::min(extent - 1, last + reach);
  std::unordered_multimap<std::uint64_t, int> lines;
  for (int line = low; line <= high; ++line) {
    const Pixel *span = start(before, line);
    if (!uniformSpan(span, length, stride))
      lines.emplace(spanHash(span, length, stride), line);
  }
  std::map<int, int> votes;
  for (int line = first; line <= last; ++line) {
    const Pixel *span = start(after, line);
    if (uniformSpan(span, length, stride))
      continue;
    auto [from, to] = lines.equal_range(spanHash(span, length, stride));
    for (auto match = from; match != to; ++match)
      if (match->second != line)
        ++votes[line - match->second];
  }
  std::vector<std::pair<int, int>> ranked(votes.begin(), votes.end());
  std::sort(ranked.begin(), ranked.end(),
            [](const auto &a, const auto &b) { return a.second > b.second; });
  std::vector<int> shifts;
  for (const auto &[shift, count] : ranked)
    if (shifts.size() < 3)
      shifts.push_back(shift);
  return shifts;
}

bool rowsMatch(const Flat &before, const Flat &after, const Box &box, int afterRow, int shift) {
  const int beforeRow = afterRow - shift;
  if (beforeRow < 0 || beforeRow >= before.height)
    return false;
  if (std::memcmp(before.row(beforeRow) + box.left, after.row(afterRow) + box.left,
                  std::size_t(box.width()) * sizeof(Pixel)) == 0)
    return true;
  if (shift == 0)
    return false;
  // Moved by a height that is not a whole number of pixels, text is drawn
  // again a little differently: the same row, but for its edges.
  const double subtleSquared = largestDistance * 0.02 * 0.02;
  for (int x = box.left; x <= box.right; ++x) {
    const Pixel a = before.at(x, beforeRow), b = after.at(x, afterRow);
    if (a != b && distance(a, b).squared > subtleSquared &&
        !withinNeighbourhood(before, x, beforeRow, b) &&
        !withinNeighbourhood(after, x, afterRow, a))
      return false;
  }
  return true;
}

/// The changed pixels of a box that the move (dx, dy) explains, and those
/// it does not, with the rectangles around each.
struct MoveFit {
  std::uint64_t explained = 0, unexplained = 0;
  Box explainedBox, unexplainedBox;
  /// Whether the move is what happened here: it explains nearly all, and
  /// what it leaves is at most a speck.
  bool whole() const { return explained > 0 && unexplained <= 8 && unexplained * 50 <= explained; }
  /// Whether the move explains most, and what it leaves is a change of its
  /// own (a word rewritten, the rest of its line moved along).
  bool most() const { return explained > 0 && unexplained * 3 <= explained; }
};
MoveFit moveFit(const Flat &before, const Flat &after, const std::vector<std::uint8_t> &marks,
                const Box &box, int dx, int dy, double strongSquared, bool lenient) {
  MoveFit fit;
  for (int y = box.top; y <= box.bottom; ++y)
    for (int x = box.left; x <= box.right; ++x) {
      if (!counted(marks[std::size_t(y) * before.width + x]))
        continue;
      const int sx = x - dx, sy = y - dy;
      if (sx >= 0 && sy >= 0 && sx < before.width && sy < before.height &&
          (distance(before.at(sx, sy), after.at(x, y)).squared <= strongSquared ||
           (lenient && withinNeighbourhood(before, sx, sy, after.at(x, y)) &&
            withinNeighbourhood(after, x, y, before.at(sx, sy))))) {
        ++fit.explained;
        fit.explainedBox.add(x, y);
      } else {
        ++fit.unexplained;
        fit.unexplainedBox.add(x, y);
      }
    }
  return fit;
}

Box tightened(const std::vector<std::uint8_t> &marks, int width, const Box &box) {
  Box tight;
  for (int y = box.top; y <= box.bottom; ++y)
    for (int x = box.left; x <= box.right; ++x)
      if (counted(marks[std::size_t(y) * width + x]))
        tight.add(x, y);
  return tight;
}

/// How far rows and columns are searched for where content went.
constexpr int moveReach = 512;

/// A box of changes that rows did not explain: one move, a change with
/// what follows it moved along, or a change.
std::vector<Found> explainedBox(const Flat &before, const Flat &after,
                                const std::vector<std::uint8_t> &marks, const Box &box,
                                double strongSquared, const std::vector<int> &groupShifts) {
  std::vector<int> dys = shiftsFound(before, after, box, /*vertical=*/true, moveReach);
  dys.insert(dys.end(), groupShifts.begin(), groupShifts.end());
  std::vector<int> dxs = shiftsFound(before, after, box, /*vertical=*/false, moveReach);
  dys.push_back(0);
  dxs.push_back(0);
  std::optional<std::tuple<MoveFit, int, int>> best;
  for (int dy : dys)
    for (int dx : dxs) {
      if (dx == 0 && dy == 0)
        continue;
      MoveFit fit = moveFit(before, after, marks, box, dx, dy, strongSquared, /*lenient=*/false);
      if (fit.whole())
        return {{.box = box, .kind = RegionKind::moved, .dx = dx, .dy = dy}};
      // Text that moved by a width that is not a whole number of pixels is
      // drawn a little differently: what is left must be more than that.
      MoveFit loose = moveFit(before, after, marks, box, dx, dy, strongSquared, /*lenient=*/true);
      if (loose.most() && (!best || loose.explained > std::get<0>(*best).explained))
        best.emplace(loose, dx, dy);
    }
  if (best) {
    const auto &[fit, dx, dy] = *best;
    return {{.box = fit.unexplainedBox, .kind = RegionKind::changed, .dx = 0, .dy = 0},
            {.box = fit.explainedBox, .kind = RegionKind::moved, .dx = dx, .dy = dy}};
  }
  return {{.box = box, .kind = RegionKind::changed, .dx = 0, .dy = 0}};
}

/// A group explained row by row: bands of rows that reappear in the before
/// picture by one shift are moved, a band that a shift down follows is
/// added, one that a shift up follows is removed.
std::vector<Found> explainedGroup(const Flat &before, const Flat &after,
                                  const std::vector<std::uint8_t> &marks, const Box &group,
                                  double strongSquared) {
  std::vector<int> shifts = shiftsFound(before, after, group, /*vertical=*/true, moveReach);
  constexpr int unexplained = std::numeric_limits<int>::min();
  std::vector<int> rowShift(std::size_t(group.height()), unexplained);
  int previous = 0;
  for (int y = group.top; y <= group.bottom; ++y) {
    int &shift = rowShift[std::size_t(y - group.top)];
    if (rowsMatch(before, after, group, y, previous))
      shift = previous;
    else if (rowsMatch(before, after, group, y, 0))
      shift = 0;
    else
      for (int candidate : shifts)
        if (rowsMatch(before, after, group, y, candidate)) {
          shift = candidate;
          break;
        }
    if (shift != unexplained)
      previous = shift;
  }
  // Bands of rows with one shift each.
  struct Band {
    int top, bottom, shift;
  };
  std::vector<Band> bands;
  for (int y = group.top; y <= group.bottom; ++y) {
    const int shift = rowShift[std::size_t(y - group.top)];
    if (!bands.empty() && bands.back().shift == shift && bands.back().bottom == y - 1)
      bands.back().bottom = y;
    else
      bands.push_back({y, y, shift});
  }
  std::vector<Found> found;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const Band &band = bands[i];
    if (band.shift == 0)
      continue;
    Box rows{group.left, band.top, group.right, band.bottom};
    Box tight = tightened(marks, after.width, rows);
    if (band.shift != unexplained) {
      if (tight.empty())
        continue;
      found.push_back({.box = tight, .kind = RegionKind::moved, .dx = 0, .dy = band.shift});
      // Content taken out above a band that moved up by as much: rows of
      // the before picture with something in them that the after picture
      // no longer has there.
      // Above it, the nearest row with something in it is where it was.
      bool afterUnchanged = false;
      for (int y = band.top - 1; y >= 0; --y)
        if (!uniformSpan(after.row(y) + group.left, group.width(), 1)) {
          afterUnchanged = rowsMatch(before, after, group, y, 0);
          break;
        }
      const Box gone{group.left, band.top, group.right,
                     std::min(before.height - 1, band.top - band.shift - 1)};
      bool hadContent = false;
      for (int y = gone.top; y <= gone.bottom && !hadContent; ++y)
        hadContent = !uniformSpan(before.row(y) + gone.left, gone.width(), 1);
      if (band.shift < 0 && afterUnchanged && hadContent)
        found.push_back({.box = gone, .kind = RegionKind::removed, .dx = 0, .dy = 0});
      continue;
    }
    if (tight.empty())
      continue;
    // The first band below that moved.
    const Band *next = nullptr;
    for (std::size_t j = i + 1; j < bands.size() && !next; ++j)
      if (bands[j].shift != unexplained && bands[j].shift != 0)
        next = &bands[j];
    if (next && next->shift > 0 && band.bottom - band.top + 1 <= next->shift + 2) {
      found.push_back({.box = rows, .kind = RegionKind::added, .dx = 0, .dy = 0});
      continue;
    }
    if (next && next->shift < 0 && i + 1 < bands.size() && &bands[i + 1] == next) {
      found.push_back({.box = tight, .kind = RegionKind::removed, .dx = 0, .dy = 0});
      continue;
    }
    for (Found &part : explainedBox(before, after, marks, tight, strongSquared, shifts))
      found.push_back(part);
  }
  return found;
}

/// Moves by the same offset that lie one above the other, with only
/// unchanged rows between them, are one move.
std::vector<Found> movesJoined(std::vector<Found> found) {
  bool merged = true;
  while (merged) {
    merged = false;
    for (std::size_t i = 0; i < found.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < found.size(); ++j) {
        Found &a = found[i], &b = found[j];
        // Laid out at fractions of a pixel, parts of one block move by a
        // pixel or two more or less.
        if (a.kind != RegionKind::moved || b.kind != RegionKind::moved ||
            std::abs(a.dx - b.dx) > 2 || std::abs(a.dy - b.dy) > 2 || (a.dx > 0) != (b.dx > 0) ||
            (a.dy > 0) != (b.dy > 0))
          continue;
        const int reach = 64 + 2 * (std::abs(a.dy) + std::abs(a.dx));
        if (a.box.overlaps(b.box, reach, reach)) {
          if (std::uint64_t(b.box.width()) * std::uint64_t(b.box.height()) >
              std::uint64_t(a.box.width()) * std::uint64_t(a.box.height()))
            a.dx = b.dx, a.dy = b.dy;
          a.box.add(b.box);
          found.erase(found.begin() + std::ptrdiff_t(j));
          merged = true;
          break;
        }
      }
  }
  return found;
}

std::string fingerprintOf(const Flat &image, const Box &box, const Found &region) {
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&](std::uint64_t value) {
    hash ^= value;
    hash *= 1099511628211ull;
  };
  mix(std::uint64_t(region.kind));
  mix(std::uint64_t(std::uint32_t(box.width())));
  mix(std::uint64_t(std::uint32_t(box.height())));
  mix(std::uint64_t(std::uint32_t(region.dx)));
  mix(std::uint64_t(std::uint32_t(region.dy)));
  // Coarse colours, so that noise below the threshold leaves it alone.
  for (int y = box.top; y <= box.bottom; ++y)
    for (int x = box.left; x <= box.right; ++x)
      mix(image.at(x, y) >> 5 & 0x070707u);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

struct Comparison {
  ImageDifference difference;
  std::vector<std::uint8_t> marks;
  /// Regions in the after picture's places.
  std::vector<Found> found;
};

Comparison compared(const Flat &before, const Flat &after, const DifferenceSettings &settings,
                    const std::stop_token &cancellation) {
  const int width = before.width, height = before.height;
  Comparison result;
  result.difference.width = width;
  result.difference.height = height;
  const double strongSquared =
      largestDistance * std::pow(std::clamp(settings.colourThreshold, 0.0, 1.0), 2);
  const double subtleSquared =
      largestDistance * std::pow(std::clamp(settings.subtleThreshold, 0.0, 1.0), 2);

  result.marks.assign(std::size_t(width) * height, same);
  // Rows that differ, and rows that hold a subtle pixel: the passes after
  // marking look at those alone.
  std::vector<std::uint8_t> subtleRows(std::size_t(height), 0);
  std::mutex countsLock;
  Counts counts;
  inBands(height, 1, [&](int top, int bottom) {
    Counts part;
    markRows(before, after, top, bottom, strongSquared, std::min(subtleSquared, strongSquared),
             result.marks, subtleRows, part, cancellation);
    std::lock_guard lock(countsLock);
    counts.differing += part.differing;
  });
  result.difference.identical = counts.differing == 0;
  if (result.difference.identical)
    return result;
  throwIfCancelled(cancellation);
  countSubtleAreas(width, height, result.marks, subtleRows, std::max(1, settings.subtleArea));

  std::vector<Box> groups = changedGroups(width, height, result.marks, subtleRows, cellSize);
  for (int cell = cellSize * 4; groups.size() > maximumRegions; cell *= 4)
    groups = changedGroups(width, height, result.marks, subtleRows, cell);
  groups = joined(rowsJoined(joined(std::move(groups), 0, 0)), 0, 0);
  throwIfCancelled(cancellation);

  std::vector<Found> found;
  for (const Box &group : groups)
    for (Found &region : explainedGroup(before, after, result.marks, group, strongSquared))
      found.push_back(region);
  // Changes elsewhere that one of the moves found explains are part of it
  // (text moved by a fraction more is drawn a little differently); a
  // change right above content that moved down by about its height was
  // inserted there.
  std::vector<std::pair<int, int>> moves;
  for (const Found &region : found)
    if (region.kind == RegionKind::moved &&
        std::find(moves.begin(), moves.end(), std::pair(region.dx, region.dy)) == moves.end())
      moves.emplace_back(region.dx, region.dy);
  for (Found &region : found) {
    if (region.kind != RegionKind::changed)
      continue;
    for (auto [dx, dy] : moves) {
      if (moveFit(before, after, result.marks, region.box, dx, dy, strongSquared,
                  /*lenient=*/true)
              .whole()) {
        region.kind = RegionKind::moved, region.dx = dx, region.dy = dy;
        break;
      }
    }
  }
  for (Found &region : found) {
    if (region.kind != RegionKind::changed)
      continue;
    for (const Found &move : found)
      if (move.kind == RegionKind::moved && move.dx == 0 && move.dy > 0 &&
          move.box.top > region.box.bottom && move.box.top - region.box.top <= move.dy + 8 &&
          region.box.height() <= move.dy + 2 && move.box.left <= region.box.right &&
          region.box.left <= move.box.right) {
        region.kind = RegionKind::added;
        break;
      }
  }
  found = movesJoined(std::move(found));
  std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
    return std::tie(a.box.top, a.box.left) < std::tie(b.box.top, b.box.left);
  });

  std::uint64_t visible = 0, total = 0;
  for (int y = 0; y < height; ++y)
    if (subtleRows[std::size_t(y)] & rowDiffers) {
      const std::uint8_t *mark = result.marks.data() + std::size_t(y) * width;
      total += std::uint64_t(std::count_if(mark, mark + width, counted));
    }
  for (const Found &region : found) {
    std::uint64_t pixels = 0;
    for (int y = region.box.top; y <= region.box.bottom; ++y)
      for (int x = region.box.left; x <= region.box.right; ++x)
        if (counted(result.marks[std::size_t(y) * width + x]))
          ++pixels;
    // A move is reported where its content was; the rest where it is.
    Box place = region.box;
    if (region.kind == RegionKind::moved) {
      Box moved{place.left - region.dx, place.top - region.dy, place.right - region.dx,
                place.bottom - region.dy};
      Box kept{std::max(place.left, moved.left), std::max(place.top, moved.top),
               std::min(place.right, moved.right), std::min(place.bottom, moved.bottom)};
      place = kept.left <= kept.right && kept.top <= kept.bottom ? kept : moved;
      place.left = std::clamp(place.left, 0, width - 1);
      place.top = std::clamp(place.top, 0, height - 1);
      place.right = std::clamp(place.right, place.left, width - 1);
      place.bottom = std::clamp(place.bottom, place.top, height - 1);
    } else {
      visible += pixels;
    }
    const Flat &shown = region.kind == RegionKind::removed ? before : after;
    result.difference.regions.push_back(
        {.x = place.left,
         .y = place.top,
         .width = place.width(),
         .height = place.height(),
         .kind = region.kind,
         .dx = region.dx,
         .dy = region.dy,
         .pixels = pixels,
         .fingerprint =
             fingerprintOf(region.kind == RegionKind::moved ? before : shown,
                           region.kind == RegionKind::moved ? place : region.box, region)});
  }
  result.difference.changedPixels = visible;
  result.difference.noisePixels = counts.differing - std::min(counts.differing, total);
  result.found = std::move(found);
  return result;
}

// The difference picture: 8 bits a pixel. Its palette: dimmed greys, the
// outline and added/removed colours, then for the after picture inside the
// regions a ramp of greys (most of a page: text, rules, backgrounds) and a
// 5×5×5 cube for colours.
constexpr int greyLevels = 32;
constexpr std::uint8_t changeOutlineIndex = greyLevels;
constexpr std::uint8_t moveOutlineIndex = greyLevels + 1;
constexpr std::uint8_t addedOnLightIndex = greyLevels + 2;
constexpr std::uint8_t removedOnLightIndex = greyLevels + 3;
constexpr std::uint8_t addedOnDarkIndex = greyLevels + 4;
constexpr std::uint8_t removedOnDarkIndex = greyLevels + 5;
constexpr int rampStart = greyLevels + 6;
constexpr int rampLevels = 64;
constexpr int cubeStart = rampStart + rampLevels;

std::vector<std::array<std::uint8_t, 3>> differencePalette() {
  std::vector<std::array<std::uint8_t, 3>> palette;
  for (int level = 0; level < greyLevels; ++level) {
    // Dimmed towards white, between dimmedDarkest and white, so that every
    // outline colour keeps its contrast against it.
    const auto grey =
        static_cast<std::uint8_t>(dimmedDarkest + (255 - dimmedDarkest) * level / (greyLevels - 1));
    palette.push_back({grey, grey, grey});
  }
  for (DifferenceColour colour :
       {changeOutline, moveOutline, addedOnLight, removedOnLight, addedOnDark, removedOnDark})
    palette.push_back({colour.red, colour.green, colour.blue});
  for (int level = 0; level < rampLevels; ++level) {
    const auto grey = static_cast<std::uint8_t>(level * 255 / (rampLevels - 1));
    palette.push_back({grey, grey, grey});
  }
  for (int r = 0; r < 5; ++r)
    for (int g = 0; g < 5; ++g)
      for (int b = 0; b < 5; ++b)
        palette.push_back(
            {std::uint8_t(r * 255 / 4), std::uint8_t(g * 255 / 4), std::uint8_t(b * 255 / 4)});
  return palette;
}

/// The after picture's own colour, as near as the palette has it.
std::uint8_t shownIndex(Pixel p) {
  const int r = red(p), g = green(p), b = blue(p);
  if (std::max({r, g, b}) - std::min({r, g, b}) < 24)
    return std::uint8_t(rampStart + (luma(p) * (rampLevels - 1) + 127) / 255);
  auto level = [](int sample) { return (sample * 4 + 127) / 255; };
  return std::uint8_t(cubeStart + 25 * level(r) + 5 * level(g) + level(b));
}

/// Outlines are drawn around a region, `gap` pixels away from it, `stroke`
/// pixels wide; both grow with the picture so that an outline stays
/// visible when a large screenshot is shown small.
int strokeWidth(int width, int height) {
  return std::max(2, (std::max(width, height) + 599) / 600);
}

std::string drawnPicture(const Comparison &comparison, const Flat &before, const Flat &after,
                         const std::stop_token &cancellation) {
  const int width = after.width, height = after.height;
  IndexedImage picture{
      .width = width, .height = height, .palette = differencePalette(), .indices = {}};
  resizeForOverwrite(picture.indices, std::size_t(width) * height);
  inBands(height, 1, [&](int top, int bottom) {
    for (int y = top; y < bottom; ++y) {
      if (y % 128 == 0)
        throwIfCancelled(cancellation);
      const Pixel *row = after.row(y);
      std::uint8_t *out = picture.indices.data() + std::size_t(y) * width;
      for (int x = 0; x < width; ++x)
        out[x] = std::uint8_t(luma(row[x]) * (greyLevels - 1) / 255);
    }
  });
  const int stroke = strokeWidth(width, height);
  for (const Found &region : comparison.found) {
    const Box &box = region.box;
    // The background: the most common colour just around the region.
    std::map<Pixel, int> edge;
    const int above = std::max(0, box.top - 1), below = std::min(height - 1, box.bottom + 1);
    const int leftOf = std::max(0, box.left - 1), rightOf = std::min(width - 1, box.right + 1);
    for (int x = leftOf; x <= rightOf; ++x)
      ++edge[after.at(x, above)], ++edge[after.at(x, below)];
    for (int y = above; y <= below; ++y)
      ++edge[after.at(leftOf, y)], ++edge[after.at(rightOf, y)];
    const Pixel background =
        std::max_element(edge.begin(), edge.end(), [](const auto &a, const auto &b) {
          return a.second < b.second;
        })->first;
    const bool dark = luma(background) < 128;
    auto away = [&](Pixel p) { return distance(background, p).squared; };
    for (int y = box.top; y <= box.bottom; ++y) {
      std::uint8_t *out = picture.indices.data() + std::size_t(y) * width;
      for (int x = box.left; x <= box.right; ++x) {
        const Pixel shown = after.at(x, y);
        out[x] = shownIndex(shown);
        if (region.kind == RegionKind::moved ||
            !counted(comparison.marks[std::size_t(y) * width + x]))
          continue;
        const bool added = away(shown) >= away(before.at(x, y));
        out[x] = added ? (dark ? addedOnDarkIndex : addedOnLightIndex)
                       : (dark ? removedOnDarkIndex : removedOnLightIndex);
      }
    }
    const std::uint8_t outline =
        region.kind == RegionKind::moved ? moveOutlineIndex : changeOutlineIndex;
    const int gap = stroke, outer = gap + stroke;
    const int left = std::max(0, box.left - outer), right = std::min(width - 1, box.right + outer);
    const int top = std::max(0, box.top - outer), bottom = std::min(height - 1, box.bottom + outer);
    for (int y = top; y <= bottom; ++y) {
      std::uint8_t *out = picture.indices.data() + std::size_t(y) * width;
      const bool inBand = y < box.top - gap || y > box.bottom + gap;
      for (int x = left; x <= right; ++x)
        if (inBand || x < box.left - gap || x > box.right + gap)
          out[x] = outline;
    }
  }
  throwIfCancelled(cancellation);
  return encodedPNG(picture);
}

struct Decoded {
  Flat before, after;
  int afterWidth = 0, afterHeight = 0;
  /// The before picture's own size when the pair was compared reduced; 0
  /// when at full size.
  int drawnWidth = 0, drawnHeight = 0;
  /// Both decoded to the very same samples; the pixels are then left out.
  bool identical = false;
};

/// The comparison of a decoded pair.
Comparison comparedPair(const Decoded &decoded, const DifferenceSettings &settings,
                        const std::stop_token &cancellation) {
  Comparison comparison;
  if (decoded.identical) {
    comparison.difference.width = decoded.before.width;
    comparison.difference.height = decoded.before.height;
    comparison.difference.identical = true;
  } else {
    comparison = compared(decoded.before, decoded.after, settings, cancellation);
  }
  comparison.difference.afterWidth = decoded.afterWidth;
  comparison.difference.afterHeight = decoded.afterHeight;
  comparison.difference.drawnWidth = decoded.drawnWidth;
  comparison.difference.drawnHeight = decoded.drawnHeight;
  return comparison;
}

std::optional<Decoded> decodedPair(const std::filesystem::path &before,
                                   const std::filesystem::path &after,
                                   const std::stop_token &cancellation, bool forPicture) {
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
  Decoded decoded;
  decoded.afterWidth = afterImage->width();
  decoded.afterHeight = afterImage->height();
  if (size != drawn) {
    decoded.drawnWidth = drawn.width;
    decoded.drawnHeight = drawn.height;
  }
  // The same screenshot twice is the commonest pair, and needs no more.
  decoded.identical = beforePixels->channels == scaledAfter->channels &&
                      beforePixels->samples == scaledAfter->samples;
  if (decoded.identical && !forPicture) {
    decoded.before.width = decoded.after.width = width;
    decoded.before.height = decoded.after.height = height;
    return decoded;
  }
  decoded.before = flattened(*beforePixels, cancellation);
  beforePixels.reset();
  decoded.after = flattened(*scaledAfter, cancellation);
  return decoded;
}

} // namespace

std::string_view regionKindName(RegionKind kind) {
  switch (kind) {
  case RegionKind::changed:
    return "changed";
  case RegionKind::added:
    return "added";
  case RegionKind::removed:
    return "removed";
  case RegionKind::moved:
    return "moved";
  }
  return "changed";
}

std::optional<RegionKind> regionKindNamed(std::string_view name) {
  for (RegionKind kind :
       {RegionKind::changed, RegionKind::added, RegionKind::removed, RegionKind::moved})
    if (regionKindName(kind) == name)
      return kind;
  return std::nullopt;
}

std::optional<ImageDifference> imageDifference(const std::filesystem::path &before,
                                               const std::filesystem::path &after,
                                               const DifferenceSettings &settings,
                                               std::stop_token cancellation) {
  std::optional<Decoded> decoded = decodedPair(before, after, cancellation, /*forPicture=*/false);
  if (!decoded)
    return std::nullopt;
  return comparedPair(*decoded, settings, cancellation).difference;
}

std::optional<DifferencePicture> differencePicture(const std::filesystem::path &before,
                                                   const std::filesystem::path &after,
                                                   const DifferenceSettings &settings,
                                                   std::stop_token cancellation) {
  std::optional<Decoded> decoded = decodedPair(before, after, cancellation, /*forPicture=*/true);
  if (!decoded)
    return std::nullopt;
  Comparison comparison = comparedPair(*decoded, settings, cancellation);
  std::string png = drawnPicture(comparison, decoded->before, decoded->after, cancellation);
  return DifferencePicture{.difference = std::move(comparison.difference), .png = std::move(png)};
}

std::string groupedNumber(std::uint64_t number) {
  std::string digits = std::to_string(number);
  for (int at = int(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(std::size_t(at), ",");
  return digits;
}

namespace {

std::string countOf(std::uint64_t count, std::string_view one, std::string_view many) {
  return groupedNumber(count) + " " + std::string(count == 1 ? one : many);
}

/// "down 2 px", "left 4 px", "down 2 px and right 1 px".
std::string direction(int dx, int dy) {
  std::string vertical =
      dy == 0 ? "" : (dy > 0 ? "down " : "up ") + std::to_string(std::abs(dy)) + " px";
  std::string across =
      dx == 0 ? "" : (dx > 0 ? "right " : "left ") + std::to_string(std::abs(dx)) + " px";
  if (vertical.empty())
    return across;
  if (across.empty())
    return vertical;
  return vertical + " and " + across;
}

} // namespace

std::string changeSentence(const ImageDifference &difference) {
  if (difference.identical)
    return "No visible change";
  if (difference.regions.empty())
    return "No visible change: differs only by anti-aliasing / compression";
  std::uint64_t changedRegionPixels = 0, changedRegions = 0, added = 0, removed = 0;
  std::map<std::pair<int, int>, std::uint64_t> moves;
  for (const PixelRegion &region : difference.regions)
    switch (region.kind) {
    case RegionKind::changed:
      ++changedRegions;
      changedRegionPixels += region.pixels;
      break;
    case RegionKind::added:
      ++added;
      break;
    case RegionKind::removed:
      ++removed;
      break;
    case RegionKind::moved:
      ++moves[{region.dy, region.dx}];
      break;
    }
  std::vector<std::string> parts;
  if (changedRegions > 0)
    parts.push_back(countOf(changedRegionPixels, "pixel", "pixels") + " changed");
  if (added > 0)
    parts.push_back(countOf(added, "block", "blocks") + " added");
  if (removed > 0)
    parts.push_back(countOf(removed, "block", "blocks") + " removed");
  for (const auto &[offset, count] : moves)
    parts.push_back(countOf(count, "block", "blocks") + " moved " +
                    direction(offset.second, offset.first));
  std::string sentence = countOf(difference.regions.size(), "change", "changes") + ": ";
  for (std::size_t i = 0; i < parts.size(); ++i)
    sentence += (i ? ", " : "") + parts[i];
  return sentence;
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
  for (const PixelRegion &region : difference.regions) {
    JSONValue entry = JSONValue::object({{"x", region.x},
                                         {"y", region.y},
                                         {"width", region.width},
                                         {"height", region.height},
                                         {"kind", std::string(regionKindName(region.kind))},
                                         {"pixels", region.pixels},
                                         {"fingerprint", region.fingerprint}});
    if (region.kind == RegionKind::moved) {
      entry.set("dx", region.dx);
      entry.set("dy", region.dy);
    }
    regions.append(std::move(entry));
  }
  JSONValue json = JSONValue::object({{"changed", difference.changed()},
                                      {"sentence", changeSentence(difference)},
                                      {"changedPixels", difference.changedPixels},
                                      {"noisePixels", difference.noisePixels},
                                      {"identical", difference.identical},
                                      {"width", difference.width},
                                      {"height", difference.height},
                                      {"afterWidth", difference.afterWidth},
                                      {"afterHeight", difference.afterHeight},
                                      {"regions", std::move(regions)}});
  if (difference.reduced()) {
    json.set("drawnWidth", difference.drawnWidth);
    json.set("drawnHeight", difference.drawnHeight);
  }
  return json;
}

namespace {

/// A whole number from `smallest` to `largest`.
std::optional<std::int64_t> wholeNumber(const JSONValue *value, double smallest, double largest) {
  std::optional<double> number = value ? value->numberValue() : std::nullopt;
  if (!number || *number < smallest || *number > largest || std::floor(*number) != *number)
    return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

bool isFingerprint(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

} // namespace

bool fromJSON(const JSONValue &json, ImageDifference &difference) {
  constexpr double largestSide = 1 << 20;
  ImageDifference read;
  int *sides[] = {&read.width, &read.height, &read.afterWidth, &read.afterHeight};
  const char *names[] = {"width", "height", "afterWidth", "afterHeight"};
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<std::int64_t> side = wholeNumber(json[names[i]], 1, largestSide);
    if (!side)
      return false;
    *sides[i] = static_cast<int>(*side);
  }
  // A comparison at a reduced size names the before picture's own size,
  // which is larger.
  if (json["drawnWidth"] || json["drawnHeight"]) {
    std::optional<std::int64_t> width = wholeNumber(json["drawnWidth"], read.width, largestSide);
    std::optional<std::int64_t> height = wholeNumber(json["drawnHeight"], read.height, largestSide);
    if (!width || !height || (*width == read.width && *height == read.height))
      return false;
    read.drawnWidth = static_cast<int>(*width);
    read.drawnHeight = static_cast<int>(*height);
  }
  const double pixels = double(read.width) * double(read.height);
  std::optional<std::int64_t> changed = wholeNumber(json["changedPixels"], 0, pixels);
  std::optional<std::int64_t> noise = wholeNumber(json["noisePixels"], 0, pixels);
  const JSONValue *identical = json["identical"];
  const JSONValue *regions = json["regions"];
  if (!changed || !noise || !identical || !identical->boolValue() || !regions ||
      !regions->arrayValue())
    return false;
  read.changedPixels = static_cast<std::uint64_t>(*changed);
  read.noisePixels = static_cast<std::uint64_t>(*noise);
  read.identical = *identical->boolValue();
  for (const JSONValue &entry : *regions->arrayValue()) {
    std::optional<std::int64_t> x = wholeNumber(entry["x"], 0, read.width - 1);
    std::optional<std::int64_t> y = wholeNumber(entry["y"], 0, read.height - 1);
    std::optional<std::int64_t> w = wholeNumber(entry["width"], 1, read.width);
    std::optional<std::int64_t> h = wholeNumber(entry["height"], 1, read.height);
    const JSONValue *kindName = entry["kind"];
    RegionKind kind = RegionKind::changed;
    bool knownKind = false;
    if (kindName && kindName->stringValue())
      if (std::optional<RegionKind> named = regionKindNamed(*kindName->stringValue())) {
        kind = *named;
        knownKind = true;
      }
    std::optional<std::int64_t> count =
        wholeNumber(entry["pixels"], 0, double(w.value_or(0)) * double(h.value_or(0)));
    const JSONValue *fingerprint = entry["fingerprint"];
    if (!x || !y || !w || !h || !knownKind || !count || *x + *w > read.width ||
        *y + *h > read.height || !fingerprint || !fingerprint->stringValue() ||
        !isFingerprint(*fingerprint->stringValue()))
      return false;
    PixelRegion region{.x = int(*x),
                       .y = int(*y),
                       .width = int(*w),
                       .height = int(*h),
                       .kind = kind,
                       .dx = 0,
                       .dy = 0,
                       .pixels = std::uint64_t(*count),
                       .fingerprint = std::string(*fingerprint->stringValue())};
    if (kind == RegionKind::moved) {
      std::optional<std::int64_t> dx = wholeNumber(entry["dx"], -largestSide, largestSide);
      std::optional<std::int64_t> dy = wholeNumber(entry["dy"], -largestSide, largestSide);
      if (!dx || !dy || (*dx == 0 && *dy == 0))
        return false;
      region.dx = int(*dx);
      region.dy = int(*dy);
    }
    read.regions.push_back(std::move(region));
  }
  if (read.identical && (!read.regions.empty() || read.changedPixels || read.noisePixels))
    return false;
  difference = std::move(read);
  return true;
}

} // namespace kestrova
