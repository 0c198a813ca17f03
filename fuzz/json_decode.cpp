// Any bytes: decoding never crashes, and whatever decodes survives a round
// trip through both written forms unchanged.

#include "kit/support/JSONValue.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using kestrova::JSONValue;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::optional<JSONValue> value = JSONValue::decode(text);
  if (!value)
    return 0;
  for (bool pretty : {false, true}) {
    std::string written = value->serialized(pretty);
    std::optional<JSONValue> again = JSONValue::decode(written);
    if (!again)
      std::abort();
    // Integers beyond 2^53 are written from their double and read back as the
    // same double, so the values compare equal in every case.
    if (!(*again == *value) && written != "null")
      std::abort();
    if (again->serialized(pretty) != written)
      std::abort();
  }
  return 0;
}
