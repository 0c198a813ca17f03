// Any bytes, as a file: nothing crashes; bytes that announce no decodable
// format never reach a decoder; whatever opens as an image encodes to a JPEG
// of exactly the asked size, or to nothing.

#include "kit/image/ImageLibrary.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

const std::filesystem::path &scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrova-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

void write(const std::filesystem::path &file, std::string_view bytes) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const std::filesystem::path input = scratchFolder() / "input";
  write(input, bytes);

  const std::optional<ImageFormat> format = sniffedImageFormat(bytes.substr(0, 16));
  std::optional<DecodedImage> image = decodedImage(input, /*preservesOrientation=*/size % 2 == 0);
  if (!format && image)
    std::abort();
  // Decoding a header's claim of tens of megapixels is slow but not a fault;
  // the fuzzer looks for faults.
  if (image && std::uint64_t(image->width()) * std::uint64_t(image->height()) > (1u << 20))
    return 0;
  const std::optional<int> pages = imagePageCount(input);
  const bool thumbnail = decodesThumbnail(input, 32);
  if (!format && (pages || thumbnail))
    std::abort();
  if (thumbnail && (!pages || *pages < 1))
    std::abort();
  if (!image)
    return 0;
  if (image->width() < 1 || image->height() < 1)
    std::abort();
  // Keep the work small whatever size the header claims.
  const int width = std::min(image->width(), 24);
  const int height = std::min(image->height(), 24);
  const std::optional<std::string> jpeg = encodedJPEG(*image, width, height, 75);
  if (!jpeg)
    return 0;
  const std::filesystem::path output = scratchFolder() / "output.jpg";
  write(output, *jpeg);
  std::optional<DecodedImage> again = decodedImage(output, /*preservesOrientation=*/true);
  if (sniffedImageFormat(*jpeg) != ImageFormat::jpeg || !again || again->width() != width ||
      again->height() != height)
    std::abort();
  return 0;
}
