#include "kit/image/ImageBudget.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kestrova {

std::optional<std::uint64_t> declaredBytes(const DeclaredImage &image) {
  std::uint64_t bytes = 1;
  for (std::int64_t figure : {image.width, image.height, image.bands, image.bytesPerSample}) {
    if (figure < 1)
      return std::nullopt;
    if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(figure), &bytes))
      return std::nullopt;
  }
  return bytes;
}

bool orientationSwapsSides(std::int64_t orientation) {
  return orientation >= 5 && orientation <= 8;
}

DecodeVerdict decodeVerdict(const DeclaredImage &image, std::uint64_t budgetBytes) {
  // Sides beyond what a decoder addresses are not pictures.
  constexpr std::int64_t longestSide = std::int64_t{1} << 30;
  if (image.width > longestSide || image.height > longestSide)
    return DecodeVerdict::malformed;
  const std::optional<std::uint64_t> bytes = declaredBytes(image);
  if (!bytes)
    return image.width < 1 || image.height < 1 || image.bands < 1 || image.bytesPerSample < 1
               ? DecodeVerdict::malformed
               : DecodeVerdict::tooLarge;
  // A picture that has to be turned is held whole, in memory, at 8 bits
  // and at most four samples a pixel, once it is decoded; its declared
  // size bounds that too, as long as it has four samples or more.
  std::uint64_t held = *bytes;
  if (image.orientation >= 2 && image.orientation <= 8) {
    const std::uint64_t turned =
        static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) * 4;
    held = std::max(held, turned);
  }
  return held <= budgetBytes ? DecodeVerdict::withinBudget : DecodeVerdict::tooLarge;
}

DrawnSize comparedSize(DrawnSize size, std::uint64_t maximumPixels) {
  if (size.width < 1 || size.height < 1)
    return size;
  maximumPixels = std::max<std::uint64_t>(maximumPixels, 1);
  const std::uint64_t pixels = std::uint64_t(size.width) * std::uint64_t(size.height);
  if (pixels <= maximumPixels)
    return size;
  const double scale = std::sqrt(static_cast<double>(maximumPixels) / static_cast<double>(pixels));
  DrawnSize reduced{std::clamp(static_cast<int>(size.width * scale), 1, size.width),
                    std::clamp(static_cast<int>(size.height * scale), 1, size.height)};
  // Rounding of the square root, or a side raised to one pixel, may leave
  // a few pixels too many: the longer side gives them back.
  const std::uint64_t kept = std::uint64_t(reduced.width) * std::uint64_t(reduced.height);
  if (kept > maximumPixels) {
    if (reduced.width >= reduced.height)
      reduced.width = static_cast<int>(std::max<std::uint64_t>(1, maximumPixels / reduced.height));
    else
      reduced.height = static_cast<int>(std::max<std::uint64_t>(1, maximumPixels / reduced.width));
  }
  return reduced;
}

std::optional<std::uint64_t> parsedImageBudget(std::string_view text) {
  if (text.empty() || text.size() > 7)
    return std::nullopt;
  std::uint64_t mebibytes = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    mebibytes = mebibytes * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (mebibytes < 1 || mebibytes > (std::uint64_t{1} << 20))
    return std::nullopt;
  return mebibytes << 20;
}

std::uint64_t imageBudgetBytes() {
  static const std::uint64_t budget = [] {
    const char *value = std::getenv(std::string(imageBudgetVariable).c_str());
    return value ? parsedImageBudget(value).value_or(defaultImageBudgetBytes)
                 : defaultImageBudgetBytes;
  }();
  return budget;
}

} // namespace kestrova
