#include "kit/image/PNGEncoder.h"

#include <algorithm>
#include <cassert>
#include <future>
#include <libdeflate.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <zlib.h>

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

/// Rows are compressed in parts side by side, none smaller than this many
/// bytes: below it a thread costs more than it saves.
constexpr std::size_t smallestPart = 256 * 1024;
constexpr std::size_t largestPartCount = 4;

/// One part of the rows compressed on its own, as raw deflate blocks that
/// the next part's blocks follow: every part but the last ends on a byte
/// boundary with an empty stored block (a sync flush) instead of a final
/// block. No part refers back into the one before, which costs a little
/// compression and lets each start with an empty window.
struct CompressedPart {
  std::string bytes;
  std::uint32_t adler = 1;
};

CompressedPart compressedPart(const std::uint8_t *data, std::size_t size, bool last) {
  z_stream stream{};
  if (deflateInit2(&stream, compressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  std::unique_ptr<z_stream, int (*)(z_stream *)> ending(&stream, &deflateEnd);
  CompressedPart part;
  // Room for the sync flush's empty stored block too.
  part.bytes.resize(deflateBound(&stream, static_cast<uLong>(size)) + 16);
  stream.next_in = const_cast<Bytef *>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef *>(part.bytes.data());
  stream.avail_out = static_cast<uInt>(part.bytes.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  const int status = deflate(&stream, flush);
  if ((last && status != Z_STREAM_END) || (!last && status != Z_OK) || stream.avail_in != 0)
    throw std::runtime_error("The picture could not be compressed.");
  part.bytes.resize(part.bytes.size() - stream.avail_out);
  part.adler = static_cast<std::uint32_t>(libdeflate_adler32(1, data, size));
  return part;
}

/// Rows `first` to `first + count` of `image` as PNG lays them out: each
/// starts with its filter type, 0 (none: palette indices gain nothing from
/// PNG's filters), then its indices, two to a byte when `packed`.
void laidOutRows(const IndexedImage &image, bool packed, std::size_t first, std::size_t count,
                 std::uint8_t *out) {
  const std::size_t width = static_cast<std::size_t>(image.width);
  const std::size_t rowBytes = packed ? (width + 1) / 2 : width;
  for (std::size_t y = first; y < first + count; ++y) {
    std::uint8_t *row = out + (y - first) * (rowBytes + 1);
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
}

/// The picture's rows as one zlib stream, laid out and compressed in parts
/// side by side.
std::string zlibStream(const IndexedImage &image, bool packed) {
  const std::size_t width = static_cast<std::size_t>(image.width);
  const std::size_t height = static_cast<std::size_t>(image.height);
  const std::size_t rowBytes = (packed ? (width + 1) / 2 : width) + 1;
  const std::size_t partCount =
      std::clamp<std::size_t>(rowBytes * height / smallestPart, 1, largestPartCount);
  const std::size_t rowsPerPart = (height + partCount - 1) / partCount;
  std::vector<std::future<CompressedPart>> parts;
  for (std::size_t first = 0; first < height; first += rowsPerPart) {
    const std::size_t count = std::min(rowsPerPart, height - first);
    const bool last = first + count == height;
    parts.push_back(std::async(first == 0 ? std::launch::deferred : std::launch::async,
                               [&, first, count, last] {
                                 PixelBytes rows;
                                 resizeForOverwrite(rows, count * rowBytes);
                                 laidOutRows(image, packed, first, count, rows.data());
                                 return compressedPart(rows.data(), rows.size(), last);
                               }));
  }
  // The header of level 1: a 32 KiB window, no dictionary.
  std::string stream("\x78\x01", 2);
  uLong adler = 1;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    CompressedPart part = parts[index].get();
    const std::size_t first = index * rowsPerPart;
    const std::size_t size = std::min(rowsPerPart, height - first) * rowBytes;
    adler =
        index == 0 ? part.adler : adler32_combine(adler, part.adler, static_cast<z_off_t>(size));
    stream += part.bytes;
  }
  appendBigEndian32(stream, static_cast<std::uint32_t>(adler));
  return stream;
}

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
  const std::string compressed = zlibStream(image, packed);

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
