/*
 * Recognises an image format from the leading bytes of a file, checking each format's signature at
 * its fixed offset and returning nothing for unknown data.
 */
#include "kit/image/ImageLibrary.h"

namespace kestrova {

std::optional<ImageFormat> sniffedImageFormat(std::string_view bytes) {
  auto startsWith = [&](std::string_view prefix, size_t at = 0) {
    return bytes.size() >= at + prefix.size() && bytes.substr(at, prefix.size()) == prefix;
  };
  if (startsWith("\x89PNG\r\n\x1a\n"))
    return ImageFormat::png;
  if (startsWith("\xff\xd8\xff"))
    return ImageFormat::jpeg;
  if (startsWith("GIF87a") || startsWith("GIF89a"))
    return ImageFormat::gif;
  if (startsWith("RIFF") && startsWith("WEBP", 8))
    return ImageFormat::webp;
  // These literals contain NUL bytes, so their length is given explicitly rather than taken from
  // the NUL-terminated string.
  if (startsWith(std::string_view("II*\0", 4)) || startsWith(std::string_view("MM\0*", 4)) ||
      startsWith(std::string_view("II+\0", 4)) || startsWith(std::string_view("MM\0+", 4)))
    return ImageFormat::tiff;
  // Here the brand follows "ftyp" at offset 8; AVIF brands are reported as heif too.
  if (startsWith("ftyp", 4)) {
    for (std::string_view brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs",
                                   "mif1", "msf1", "avif", "avis"})
      if (startsWith(brand, 8))
        return ImageFormat::heif;
    return std::nullopt;
  }
  if (startsWith("BM"))
    return ImageFormat::bmp;
  return std::nullopt;
}

} // namespace kestrova
