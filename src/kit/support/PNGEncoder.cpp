#include "kit/support/PNGEncoder.h"

#include <algorithm>
#include <cassert>
#include <libdeflate.h>
#include <memory>
#include <new>
#include <string_view>

namespace kestrova {

namespace {

void appendBigEndian32(std::string &out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void appendChunk(std::string &out, std::string_view type, std::string_view data) {
  appendBigEndian32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t typeStart = out.size();
  out.append(type);
  out.append(data);
  appendBigEndian32(out, libdeflate_crc32(0, out.data() + typeStart, out.size() - typeStart));
}

/// The fastest level still finds the long runs of a flat picture.
constexpr int compressionLevel = 1;

} // namespace

std::string encodedPNG(const IndexedImage &image) {
  assert(image.width > 0 && image.height > 0);
  assert(!image.palette.empty() && image.palette.size() <= 256);
  const std::size_t width = static_cast<std::size_t>(image.width);
  const std::size_t height = static_cast<std::size_t>(image.height);
  assert(image.indices.size() == width * height);

  // Sixteen colours or fewer take four bits a pixel: half the bytes to
  // compress, which is most of the time spent here.
  const bool packed = image.palette.size() <= 16;
  const std::size_t rowBytes = packed ? (width + 1) / 2 : width;
  // Every row starts with its filter type, 0: none. Palette indices gain
  // nothing from PNG's filters.
  PixelBytes rows;
  resizeForOverwrite(rows, (rowBytes + 1) * height);
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t *row = rows.data() + y * (rowBytes + 1);
    const std::uint8_t *indices = image.indices.data() + y * width;
    row[0] = 0;
    if (!packed) {
      std::copy_n(indices, width, row + 1);
      continue;
    }
    for (std::size_t x = 0; x + 1 < width; x += 2)
      row[1 + x / 2] = static_cast<std::uint8_t>(indices[x] << 4 | (indices[x + 1] & 0x0f));
    if (width % 2)
      row[rowBytes] = static_cast<std::uint8_t>(indices[width - 1] << 4);
  }

  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(
      libdeflate_alloc_compressor(compressionLevel), &libdeflate_free_compressor);
  if (!compressor)
    throw std::bad_alloc();
  std::string compressed(libdeflate_zlib_compress_bound(compressor.get(), rows.size()), '\0');
  compressed.resize(libdeflate_zlib_compress(compressor.get(), rows.data(), rows.size(),
                                             compressed.data(), compressed.size()));

  std::string header;
  appendBigEndian32(header, static_cast<std::uint32_t>(width));
  appendBigEndian32(header, static_cast<std::uint32_t>(height));
  header.push_back(packed ? 4 : 8);             // bits per palette index
  header += std::string("\x03\x00\x00\x00", 4); // palette, no interlacing
  std::string palette;
  for (const std::array<std::uint8_t, 3> &colour : image.palette)
    palette.append(reinterpret_cast<const char *>(colour.data()), colour.size());

  std::string png("\x89PNG\r\n\x1a\n", 8);
  appendChunk(png, "IHDR", header);
  appendChunk(png, "PLTE", palette);
  appendChunk(png, "IDAT", compressed);
  appendChunk(png, "IEND", {});
  return png;
}

} // namespace kestrova
