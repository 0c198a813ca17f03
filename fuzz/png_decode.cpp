// Any bytes as a PNG: the fast screenshot decoder never crashes, and whenever
// both it and libspng decode a file they agree on every pixel, flattened onto
// white or exactly as stored.

#include "kit/image/PNGDecoder.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  // Enough for a few megapixels, little enough to stay fast.
  constexpr std::uint64_t maximumBytes = 16u << 20;
  FlatRGBImage fast, reference;
  const bool fastDecoded = fastFlatPNG(bytes, maximumBytes, fast);
  const bool referenceDecoded = referenceFlatPNG(bytes, maximumBytes, reference);
  if (fastDecoded) {
    if (fast.width < 1 || fast.height < 1 ||
        fast.samples.size() != size_t(fast.width) * size_t(fast.height) * 3)
      std::abort();
    if (referenceDecoded && !(fast == reference))
      std::abort();
  }
  PixelImage exact, exactReference;
  if (fastPNGPixels(bytes, maximumBytes, exact)) {
    if (exact.width < 1 || exact.height < 1 || (exact.channels != 3 && exact.channels != 4) ||
        exact.samples.size() != size_t(exact.width) * size_t(exact.height) * size_t(exact.channels))
      std::abort();
    if (referencePNGPixels(bytes, maximumBytes, exactReference) && !(exact == exactReference))
      std::abort();
  }
  return 0;
}
