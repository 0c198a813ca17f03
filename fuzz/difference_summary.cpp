// Any bytes as a kept difference summary: reading never crashes, whatever
// reads describes regions inside the picture and a count no larger than its
// pixels, and it is written so that it reads back equal.

#include "app/ImageDifference.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  std::optional<JSONValue> json =
      JSONValue::decode(std::string_view(reinterpret_cast<const char *>(data), size));
  ImageDifference difference;
  if (!json || !fromJSON(*json, difference))
    return 0;
  if (difference.changedPixels > std::uint64_t(difference.width) * std::uint64_t(difference.height))
    std::abort();
  for (const PixelRegion &region : difference.regions)
    if (region.x < 0 || region.y < 0 || region.width < 1 || region.height < 1 ||
        region.x + region.width > difference.width || region.y + region.height > difference.height)
      std::abort();
  std::string written = toJSON(difference).serialized(/*pretty=*/false);
  std::optional<JSONValue> again = JSONValue::decode(written);
  ImageDifference reread;
  if (!again || !fromJSON(*again, reread) || !(reread == difference))
    std::abort();
  // The sentences are made for any summary that reads.
  if (changeSentence(difference).empty())
    std::abort();
  return 0;
}
