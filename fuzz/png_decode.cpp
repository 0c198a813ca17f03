// Any bytes as a PNG: the fast screenshot decoder never crashes, and whenever
// both it and libspng decode a file they agree on every pixel.

#include "kit/support/PNGDecoder.h"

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
  return 0;
}
