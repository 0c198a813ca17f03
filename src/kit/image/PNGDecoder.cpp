#include "kit/image/PNGDecoder.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <memory>
#include <optional>
#include <spng.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrova {

namespace {

std::uint32_t bigEndian32(const char *bytes) {
  const auto *b = reinterpret_cast<const unsigned char *>(bytes);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

/// c·a + 255·(255 − a), divided by 255 with rounding: the colour seen when
/// the pixel is laid over white.
inline std::uint8_t overWhite(unsigned colour, unsigned alpha) {
  const unsigned value = colour * alpha + 255u * (255u - alpha) + 127u;
  return static_cast<std::uint8_t>((value + (value >> 8)) >> 8);
}

inline std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

/// Undoes one row's filter in place; `previous` is the row above, already
/// reconstructed (all zero for the first row).
template <int Channels>
bool unfilter(std::uint8_t filter, std::uint8_t *row, const std::uint8_t *previous, size_t length) {
  switch (filter) {
  case 0:
    return true;
  case 1:
    for (size_t i = Channels; i < length; ++i)
      row[i] = static_cast<std::uint8_t>(row[i] + row[i - Channels]);
    return true;
  case 2:
    for (size_t i = 0; i < length; ++i)
      row[i] = static_cast<std::uint8_t>(row[i] + previous[i]);
    return true;
  case 3:
    for (size_t i = 0; i < Channels; ++i)
      row[i] = static_cast<std::uint8_t>(row[i] + (previous[i] >> 1));
    for (size_t i = Channels; i < length; ++i)
      row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - Channels] + previous[i]) >> 1));
    return true;
  case 4:
    for (size_t i = 0; i < Channels; ++i)
      row[i] = static_cast<std::uint8_t>(row[i] + previous[i]);
    for (size_t i = Channels; i < length; ++i)
      row[i] = static_cast<std::uint8_t>(
          row[i] + paeth(row[i - Channels], previous[i], previous[i - Channels]));
    return true;
  default:
    return false;
  }
}

/// An RGBA row laid over white as RGB. `rgb` may start at or before `rgba`
/// in the same buffer: each pixel is read before anything is written over it.
/// Most pixels of a screenshot are opaque, and the edges of its window shadow
/// clear: both are taken without the arithmetic.
void flattenedRow(const std::uint8_t *rgba, std::uint8_t *rgb, size_t width) {
  auto pixel = [](const std::uint8_t *in, std::uint8_t *out) {
    const std::uint8_t r = in[0], g = in[1], b = in[2], a = in[3];
    if (a == 255) {
      out[0] = r;
      out[1] = g;
      out[2] = b;
    } else if (a == 0) {
      out[0] = out[1] = out[2] = 255;
    } else {
      out[0] = overWhite(r, a);
      out[1] = overWhite(g, a);
      out[2] = overWhite(b, a);
    }
  };
  size_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four pixels at a time, read whole into registers before anything is
    // written; when all four are opaque they go out as twelve bytes, which
    // end before the next four pixels begin.
    for (; x + 4 <= width; x += 4, rgba += 16, rgb += 12) {
      std::uint64_t first, second;
      std::memcpy(&first, rgba, 8);
      std::memcpy(&second, rgba + 8, 8);
      constexpr std::uint64_t alphas = 0xff000000ff000000u;
      if ((first & alphas) != alphas || (second & alphas) != alphas) {
        for (int i = 0; i < 4; ++i)
          pixel(rgba + 4 * i, rgb + 3 * i);
        continue;
      }
      const std::uint64_t low =
          (first & 0xffffff) | (first >> 32 & 0xffffff) << 24 | (second & 0xffff) << 48;
      const auto high =
          static_cast<std::uint32_t>((second >> 16 & 0xff) | (second >> 32 & 0xffffff) << 8);
      std::memcpy(rgb, &low, 8);
      std::memcpy(rgb + 8, &high, 4);
    }
  }
  for (; x < width; ++x, rgba += 4, rgb += 3)
    pixel(rgba, rgb);
}

/// Reconstructs the filtered rows in `data` and packs them at the front of
/// the same buffer: as RGB laid over white when `Flattened`, else with every
/// sample as stored. Packing never overtakes reading: a row's packed bytes
/// start no later than its filtered bytes do.
template <int Channels, bool Flattened>
bool reconstruct(PixelBytes &data, std::uint32_t width, std::uint32_t height) {
  const size_t length = size_t{width} * Channels;
  const std::vector<std::uint8_t> zeros(length, 0);
  auto filteredRow = [&](size_t y) { return data.data() + y * (length + 1); };
  if constexpr (!Flattened || Channels == 3) {
    // Rows are only moved up, each ending where the next begins, so the row
    // above is in place, whole, when a row is reconstructed from it.
    for (size_t y = 0; y < height; ++y) {
      std::uint8_t *row = filteredRow(y) + 1;
      const std::uint8_t *above = y == 0 ? zeros.data() : data.data() + (y - 1) * length;
      if (!unfilter<Channels>(row[-1], row, above, length))
        return false;
      std::memmove(data.data() + y * length, row, length);
    }
    data.resize(size_t{width} * height * Channels);
  } else {
    // A row is laid over white once the row below has been reconstructed
    // from it where it was inflated; its RGB ends before that row begins.
    for (size_t y = 0; y < height; ++y) {
      std::uint8_t *row = filteredRow(y) + 1;
      const std::uint8_t *above = y == 0 ? zeros.data() : filteredRow(y - 1) + 1;
      if (!unfilter<Channels>(row[-1], row, above, length))
        return false;
      if (y > 0)
        flattenedRow(above, data.data() + (y - 1) * size_t{width} * 3, width);
    }
    flattenedRow(filteredRow(height - 1) + 1, data.data() + (height - 1) * size_t{width} * 3,
                 width);
    data.resize(size_t{width} * height * 3);
  }
  return true;
}

constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);

/// Scratch buffers up to this size are kept for the next image.
constexpr size_t keptScratchBytes = 16u << 20;

} // namespace

void releaseUnusedCapacity(PixelBytes &bytes) {
  static const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only whole pages inside the buffer: the allocator's own records sit
  // before and after it.
  const auto used = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size());
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.capacity());
  const std::uintptr_t first = (used + pageSize - 1) / pageSize * pageSize;
  const std::uintptr_t last = end / pageSize * pageSize;
  if (first < last)
    ::madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

namespace {

/// Checks a PNG of the kind the fast decoder takes and inflates its filtered
/// rows into `data`. `maximumBytes` limits the samples handed back: three a
/// pixel when they are to be `flattened`, else as many as the file has.
bool inflatedPNG(std::string_view file, std::uint64_t maximumBytes, bool flattened,
                 PixelBytes &data, std::uint32_t &width, std::uint32_t &height, int &channels) {
  if (file.substr(0, 8) != signature)
    return false;
  size_t offset = 8;
  width = 0;
  height = 0;
  channels = 0;
  // The compressed stream is usually split over many chunks; it is joined
  // in a buffer that is kept for the next image.
  // It is never longer than the file, so it is sized once.
  static thread_local PixelBytes compressed;
  compressed.clear();
  compressed.reserve(file.size());
  bool seenHeader = false, seenData = false, dataEnded = false;
  for (;;) {
    if (file.size() - offset < 12)
      return false;
    const std::uint32_t length = bigEndian32(file.data() + offset);
    const std::string_view type = file.substr(offset + 4, 4);
    if (length > 0x7fffffff || file.size() - offset - 12 < length)
      return false;
    const std::string_view body = file.substr(offset + 8, length);
    const bool critical = (type[0] & 0x20) == 0;
    if (critical && libdeflate_crc32(0, file.data() + offset + 4, length + 4) !=
                        bigEndian32(file.data() + offset + 8 + length))
      return false;
    offset += 12 + size_t{length};

    if (!seenHeader) {
      if (type != "IHDR" || length != 13)
        return false;
      width = bigEndian32(body.data());
      height = bigEndian32(body.data() + 4);
      const auto depth = static_cast<unsigned char>(body[8]);
      const auto colourType = static_cast<unsigned char>(body[9]);
      // Compression, filter method and interlacing must all be 0.
      if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff || depth != 8 ||
          (colourType != 2 && colourType != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0)
        return false;
      channels = colourType == 6 ? 4 : 3;
      if (std::uint64_t{width} * height * (flattened ? 3u : unsigned(channels)) > maximumBytes)
        return false;
      seenHeader = true;
    } else if (type == "IDAT") {
      if (dataEnded)
        return false;
      compressed.insert(compressed.end(), body.begin(), body.end());
      seenData = true;
    } else {
      if (seenData)
        dataEnded = true;
      if (type == "IEND")
        break;
      // A colour key or a palette changes the pixels: leave those files to
      // the general decoder, as any other critical chunk we do not know.
      if (type == "tRNS" || type == "PLTE" || (critical && type != "IEND"))
        return false;
    }
  }
  if (!seenData)
    return false;

  const size_t filteredSize = (size_t{width} * channels + 1) * height;
  resizeForOverwrite(data, filteredSize);
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> inflater(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  size_t produced = 0;
  if (!inflater ||
      libdeflate_zlib_decompress(inflater.get(), compressed.data(), compressed.size(), data.data(),
                                 data.size(), &produced) != LIBDEFLATE_SUCCESS ||
      produced != filteredSize)
    return false;
  if (compressed.capacity() > keptScratchBytes)
    PixelBytes().swap(compressed);
  return true;
}

} // namespace

namespace {

/// Inflates and reconstructs a PNG of the fast decoder's kind in `samples`:
/// laid over white as RGB when `Flattened`, else as stored.
template <bool Flattened>
bool fastDecoded(std::string_view file, std::uint64_t maximumBytes, PixelBytes &samples, int &width,
                 int &height, int &channels) {
  std::uint32_t columns, rows;
  if (!inflatedPNG(file, maximumBytes, Flattened, samples, columns, rows, channels))
    return false;
  const bool reconstructed = channels == 4 ? reconstruct<4, Flattened>(samples, columns, rows)
                                           : reconstruct<3, Flattened>(samples, columns, rows);
  width = static_cast<int>(columns);
  height = static_cast<int>(rows);
  return reconstructed;
}

using SPNGContext = std::unique_ptr<spng_ctx, void (*)(spng_ctx *)>;

/// libspng reading `file`, its header read; absent for interlaced files and
/// files whose header libspng refuses. `hasAlpha` tells whether the pixels
/// have any transparency (an alpha channel or a colour key).
std::optional<SPNGContext> referenceDecoder(std::string_view file, spng_ihdr &header,
                                            bool &hasAlpha) {
  SPNGContext context(spng_ctx_new(0), &spng_ctx_free);
  if (!context || spng_set_png_buffer(context.get(), file.data(), file.size()) != 0)
    return std::nullopt;
  if (spng_get_ihdr(context.get(), &header) != 0 ||
      header.interlace_method != SPNG_INTERLACE_NONE || header.width < 1 || header.height < 1)
    return std::nullopt;
  spng_trns transparency{};
  hasAlpha = header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
             header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
             spng_get_trns(context.get(), &transparency) == 0;
  return context;
}

} // namespace

bool fastFlatPNG(std::string_view file, std::uint64_t maximumBytes, FlatRGBImage &image) {
  int channels;
  return fastDecoded<true>(file, maximumBytes, image.samples, image.width, image.height, channels);
}

bool fastPNGPixels(std::string_view file, std::uint64_t maximumBytes, PixelImage &image) {
  return fastDecoded<false>(file, maximumBytes, image.samples, image.width, image.height,
                            image.channels);
}

bool referencePNGPixels(std::string_view file, std::uint64_t maximumBytes, PixelImage &image) {
  spng_ihdr header{};
  bool hasAlpha = false;
  std::optional<SPNGContext> context = referenceDecoder(file, header, hasAlpha);
  const int channels = hasAlpha ? 4 : 3;
  const std::uint64_t bytes = std::uint64_t{header.width} * header.height * channels;
  if (!context || bytes > maximumBytes)
    return false;
  image.width = static_cast<int>(header.width);
  image.height = static_cast<int>(header.height);
  image.channels = channels;
  resizeForOverwrite(image.samples, static_cast<size_t>(bytes));
  return spng_decode_image(context->get(), image.samples.data(), image.samples.size(),
                           hasAlpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8, 0) == 0;
}

bool referenceFlatPNG(std::string_view file, std::uint64_t maximumBytes, FlatRGBImage &image) {
  spng_ihdr header{};
  bool hasAlpha = false;
  std::optional<SPNGContext> context = referenceDecoder(file, header, hasAlpha);
  const std::uint64_t rgbBytes = std::uint64_t{header.width} * header.height * 3;
  if (!context || rgbBytes > maximumBytes)
    return false;
  image.width = static_cast<int>(header.width);
  image.height = static_cast<int>(header.height);
  resizeForOverwrite(image.samples, static_cast<size_t>(rgbBytes));
  if (!hasAlpha)
    return spng_decode_image(context->get(), image.samples.data(), image.samples.size(),
                             SPNG_FMT_RGB8, 0) == 0;
  // Row by row, so that the RGBA form is never held whole.
  if (spng_decode_image(context->get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE) != 0)
    return false;
  const size_t rowBytes = size_t{header.width} * 3;
  std::vector<std::uint8_t> row(size_t{header.width} * 4);
  for (std::uint32_t y = 0; y < header.height; ++y) {
    const int status = spng_decode_row(context->get(), row.data(), row.size());
    if (status != 0 && !(status == SPNG_EOI && y + 1 == header.height))
      return false;
    std::uint8_t *out = image.samples.data() + y * rowBytes;
    for (std::uint32_t x = 0; x < header.width; ++x) {
      const std::uint8_t *pixel = row.data() + size_t{x} * 4;
      for (size_t band = 0; band < 3; ++band)
        out[size_t{x} * 3 + band] = overWhite(pixel[band], pixel[3]);
    }
  }
  return true;
}

} // namespace kestrova
