// Any declared figures and budget: the verdict never overflows, agrees with
// the declared bytes, and a reduced comparison size never exceeds its share
// or either side.

#include "kit/image/ImageBudget.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

// The first 48 bytes fill six 64-bit figures in memory order; any figure past the end of a shorter
// input stays zero.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  std::int64_t figures[6] = {};
  std::memcpy(figures, data, std::min(size, sizeof figures));
  // The remainders keep bands, sample size and orientation small, but a negative figure stays
  // negative (for example -70 % 64 is -6), so negative counts reach the library too.
  const DeclaredImage image{.width = figures[0],
                            .height = figures[1],
                            .bands = figures[2] % 64,
                            .bytesPerSample = figures[3] % 16,
                            .orientation = figures[4] % 10};
  // A negative figure turns into a very large unsigned budget.
  const auto budget = static_cast<std::uint64_t>(figures[5]);
  const DecodeVerdict verdict = decodeVerdict(image, budget);
  const std::optional<std::uint64_t> bytes = declaredBytes(image);
  if (verdict == DecodeVerdict::withinBudget && (!bytes || *bytes > budget))
    std::abort();
  if (bytes && *bytes > budget && verdict == DecodeVerdict::withinBudget)
    std::abort();
  // Masking to 30 bits gives a non-negative int of at most 1073741823 for each side.
  const DrawnSize drawn{static_cast<int>(figures[0] & 0x3fffffff),
                        static_cast<int>(figures[1] & 0x3fffffff)};
  const std::uint64_t share = budget / comparisonBytesPerPixel;
  const DrawnSize compared = comparedSize(drawn, share);
  if (drawn.width >= 1 && drawn.height >= 1) {
    if (compared.width < 1 || compared.height < 1 || compared.width > drawn.width ||
        compared.height > drawn.height)
      std::abort();
    // The compared area may exceed the share, floored at one pixel, only when it is the 1 x 1
    // minimum.
    if (std::uint64_t(compared.width) * std::uint64_t(compared.height) >
            std::max<std::uint64_t>(share, 1) &&
        !(compared.width == 1 && compared.height == 1))
      std::abort();
  }
  // Bytes after the figures are read as budget text only to prove that reading does not crash.
  if (size > sizeof figures)
    parsedImageBudget(std::string_view(reinterpret_cast<const char *>(data) + sizeof figures,
                                       size - sizeof figures));
  return 0;
}
