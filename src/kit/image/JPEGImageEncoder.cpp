/*
 * Sizes a decoded image by a resize target, then hands it to encodedJPEG, turning a 0…1 quality
 * into libjpeg's 1…100 scale.
 */
#include "kit/image/JPEGImageEncoder.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

std::optional<ImageSize> JPEGImageEncoder::targetSize(int width, int height,
                                                      ImageResizeTarget resize) {
  if (width <= 0 || height <= 0)
    return std::nullopt;
  double factor = 1;
  switch (resize.kind) {
  case ImageResizeTarget::Kind::scale:
    factor = std::clamp(resize.value, 0.01, 1.0);
    break;
  case ImageResizeTarget::Kind::maxWidth:
    // Example: width 2000, maxWidth 800 gives factor 0.4, so 2000 × 1500 becomes 800 × 600; a
    // value at or above the width keeps factor 1, so nothing is enlarged.
    factor = resize.value < width ? resize.value / width : 1;
    break;
  }
  auto side = [&](int pixels) {
    // std::round takes halves away from zero.
    const double rounded = std::round(pixels * factor);
    // A side that rounds to 0, such as 1 pixel at scale 0.01, is kept at 1.
    return rounded < 1 ? 1 : static_cast<int>(rounded);
  };
  return ImageSize{side(width), side(height)};
}

std::optional<std::string> JPEGImageEncoder::data(const DecodedImage &image,
                                                  ImageResizeTarget resize, double quality,
                                                  int threads, DecodingBuffers buffers) {
  const std::optional<ImageSize> size = targetSize(image.width(), image.height(), resize);
  if (!size)
    return std::nullopt;
  // Quality 0.004 rounds to 0 and is raised to 1 below; anything above 1 is stored as 100.
  const int storedQuality = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
  return encodedJPEG(image, size->width, size->height, std::max(storedQuality, 1), threads,
                     buffers);
}

} // namespace kestrova
