// The image backend: everything that needs libvips. It is built as a module
// of its own and loaded on the first image operation (see ImageLibrary.cpp),
// so that a server that never touches an image does not pay for loading
// libvips and the hundred libraries behind it.

#include "kit/image/ImageBackend.h"
#include "kit/image/ImageBudget.h"
#include "kit/image/ImageLibrary.h"
#include "kit/image/JPEGStripEncoder.h"
#include "kit/image/LanczosReduction.h"
#include "kit/image/PNGDecoder.h"

#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace kestrova {

namespace {

// libvips is set up once per process. Every loader is blocked except those of
// the formats told apart by sniffedImageFormat, and even those are only ever
// called by name: nothing here lets libvips guess a loader from the bytes, so
// an outside file can never reach a PDF, SVG or ImageMagick reader that way.
// BMP has no loader of its own in this libvips and goes through ImageMagick,
// which is therefore unblocked, but a file reaches it only after its "BM"
// signature was seen, and with the format forced on ImageMagick's side too.
//
// The server never writes to standard error while serving: libvips keeps no
// error text (errors are detected by return values) and GLib's log output,
// where libvips and its codecs send their warnings, goes nowhere.
bool initializedImageLibrary() {
  static bool ready = false;
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
                              nullptr);
    if (VIPS_INIT("kestrova") != 0)
      return;
    vips_error_freeze();
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char *loader : {"VipsForeignLoadPng", "VipsForeignLoadJpeg", "VipsForeignLoadNsgif",
                               "VipsForeignLoadWebp", "VipsForeignLoadTiff", "VipsForeignLoadHeif",
                               "VipsForeignLoadMagick"})
      vips_operation_block_set(loader, FALSE);
    // An image is processed by one thread in libvips. When its caller has
    // cores to spare, a screenshot decoded in memory is scaled and encoded
    // in strips side by side by our own threads (see encodedInStrips), while
    // a batch gains more from its images being processed side by side.
    // Nothing is kept between operations.
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    // libvips' worker threads are ended before the process goes: a clean
    // exit leaves nothing running inside a library that is being torn down.
    std::atexit([] { vips_shutdown(); });
    ready = true;
  });
  return ready;
}

/// Owns one reference to a libvips object.
struct Unref {
  void operator()(void *object) const {
    if (object)
      g_object_unref(object);
  }
};
using ImageRef = std::unique_ptr<VipsImage, Unref>;

std::optional<ImageFormat> fileFormat(const std::filesystem::path &file) {
  std::ifstream stream(file, std::ios::binary);
  std::array<char, 16> bytes{};
  stream.read(bytes.data(), bytes.size());
  return sniffedImageFormat(std::string_view(bytes.data(), static_cast<size_t>(stream.gcount())));
}

/// 16384 × 16384: 268 megapixels.
constexpr std::uint64_t maximumPixelCount = std::uint64_t{1} << 28;
/// 8192 × 8192: 67 megapixels, 256 MiB as RGBA.
constexpr std::uint64_t maximumWholeFramePixelCount = std::uint64_t{1} << 26;

struct LoadOptions {
  int jpegShrink = 1;
  /// Only the header is wanted, whatever the budget says of the pixels.
  bool headerOnly = false;
};

int orientation(VipsImage *image);

/// What the header of `image` declares.
DeclaredImage declared(VipsImage *image) {
  return DeclaredImage{.width = image->Xsize,
                       .height = image->Ysize,
                       .bands = image->Bands,
                       .bytesPerSample =
                           static_cast<std::int64_t>(vips_format_sizeof(image->BandFmt)),
                       .orientation = orientation(image)};
}

/// Runs the one loader that belongs to `format`.
ImageRef load(const std::filesystem::path &file, ImageFormat format, const LoadOptions &options) {
  const std::string path = file.string();
  // Always read in order: random access makes libvips decode a whole image
  // into memory or a temporary file first. Pictures that must be turned are
  // reduced to the size they are wanted at and turned in memory instead.
  const VipsAccess access = VIPS_ACCESS_SEQUENTIAL;
  // Only the first image is decoded; the header still counts all of them.
  const int pages = 1;
  VipsImage *image = nullptr;
  int status = -1;
  switch (format) {
  case ImageFormat::png:
    status = vips_pngload(path.c_str(), &image, "access", access, "fail_on", VIPS_FAIL_ON_ERROR,
                          nullptr);
    break;
  case ImageFormat::jpeg:
    status = vips_jpegload(path.c_str(), &image, "access", access, "fail_on", VIPS_FAIL_ON_ERROR,
                           "shrink", options.jpegShrink, nullptr);
    break;
  case ImageFormat::gif:
    status = vips_gifload(path.c_str(), &image, "access", access, "fail_on", VIPS_FAIL_ON_ERROR,
                          "n", pages, nullptr);
    break;
  case ImageFormat::webp:
    status = vips_webpload(path.c_str(), &image, "access", access, "fail_on", VIPS_FAIL_ON_ERROR,
                           "n", pages, nullptr);
    break;
  case ImageFormat::tiff:
    status = vips_tiffload(path.c_str(), &image, "access", access, "fail_on", VIPS_FAIL_ON_ERROR,
                           "n", pages, nullptr);
    break;
  case ImageFormat::heif:
    status = vips_heifload(path.c_str(), &image, "access", access, "fail_on", VIPS_FAIL_ON_ERROR,
                           "n", pages, nullptr);
    break;
  case ImageFormat::bmp: {
    // The prefix makes ImageMagick read the file as BMP whatever it finds.
    const std::string forced = "bmp:" + path;
    status = vips_magickload(forced.c_str(), &image, "access", access, "fail_on",
                             VIPS_FAIL_ON_ERROR, nullptr);
    break;
  }
  }
  vips_error_clear();
  if (status != 0) {
    Unref()(image);
    return nullptr;
  }
  // A file of a hundred bytes can claim billions of pixels of 32-bit
  // samples. PNG, JPEG and TIFF are read in strips, so only time is at
  // stake up to the biggest camera sensors; the other decoders hold a whole
  // frame in memory, and are given what the largest phone photos need. And
  // nothing is decoded whose samples, as declared, exceed the budget.
  const bool streamed =
      format == ImageFormat::png || format == ImageFormat::jpeg || format == ImageFormat::tiff;
  if (!options.headerOnly &&
      (std::uint64_t(image->Xsize) * std::uint64_t(image->Ysize) >
           (streamed ? maximumPixelCount : maximumWholeFramePixelCount) ||
       decodeVerdict(declared(image), imageBudgetBytes()) != DecodeVerdict::withinBudget)) {
    Unref()(image);
    return nullptr;
  }
  return ImageRef(image);
}

/// Replaces `image` by the result of one operation; false when it failed.
template <typename Operation> bool apply(ImageRef &image, Operation operation) {
  VipsImage *out = nullptr;
  const int status = operation(image.get(), &out);
  vips_error_clear();
  if (status != 0) {
    Unref()(out);
    return false;
  }
  image.reset(out);
  return true;
}

/// Keeps the first `bands` bands of `image`, as 8-bit samples; false when
/// an operation failed.
bool eightBitBands(ImageRef &image, int bands) {
  if (image->Bands > bands && !apply(image, [bands](VipsImage *in, VipsImage **out) {
        return vips_extract_band(in, out, 0, "n", bands, nullptr);
      }))
    return false;
  return image->BandFmt == VIPS_FORMAT_UCHAR || apply(image, [](VipsImage *in, VipsImage **out) {
           return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr);
         });
}

int orientation(VipsImage *image) {
  int value = 1;
  if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) &&
      vips_image_get_int(image, VIPS_META_ORIENTATION, &value) == 0)
    return value;
  vips_error_clear();
  return 1;
}

bool swapsSides(int orientation) { return orientationSwapsSides(orientation); }

/// Turns `image` by the stored `orientation`. Turning reads a picture out
/// of order, so it is copied to memory first (never to a temporary file):
/// callers reduce it to the size it is wanted at, 8-bit, before, so what is
/// held is no larger than the result.
bool turned(ImageRef &image, int orientation) {
  if (!apply(image, [](VipsImage *in, VipsImage **out) {
        *out = vips_image_copy_memory(in);
        return *out ? 0 : -1;
      }))
    return false;
  vips_image_set_int(image.get(), VIPS_META_ORIENTATION, orientation);
  return apply(image,
               [](VipsImage *in, VipsImage **out) { return vips_autorot(in, out, nullptr); });
}

/// Largest PNG that is decoded whole into memory; bigger ones are streamed
/// through libvips' own reader so that memory stays bounded.
constexpr std::uint64_t maximumBufferedBytes = 256ull << 20;

/// Memory for decoding PNG screenshots, kept from one image to the next: a
/// fresh buffer of tens of megabytes costs thousands of page faults each
/// time, as much as decoding into it. Each thread has its own, so that images
/// prepared side by side never share one; a worker's goes when it ends.
struct PNGWorkspace {
  PixelBytes file;
  FlatRGBImage image;

  /// Buffers beyond this size are given back after use.
  static constexpr size_t keptBytes = 64u << 20;
  void trim() {
    if (file.capacity() > keptBytes)
      PixelBytes().swap(file);
    if (image.samples.capacity() > keptBytes)
      PixelBytes().swap(image.samples);
  }
};

PNGWorkspace &pngWorkspace() {
  thread_local PNGWorkspace workspace;
  return workspace;
}

/// Decodes the PNG into `workspace.image` straight to 8-bit RGB with
/// transparency flattened onto white, the fast way when it is a plain
/// screenshot PNG. False when neither PNG decoder takes it (interlaced, too
/// large, damaged); the caller then uses libvips' reader, which has the last
/// word.
bool decodedFlatPNG(const std::filesystem::path &file, PNGWorkspace &workspace,
                    DecodingBuffers buffers) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > maximumBufferedBytes)
    return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> stream(std::fopen(file.c_str(), "rb"),
                                                          &std::fclose);
  resizeForOverwrite(workspace.file, static_cast<size_t>(size));
  if (!stream || std::fread(workspace.file.data(), 1, workspace.file.size(), stream.get()) !=
                     workspace.file.size())
    return false;
  const std::string_view bytes(reinterpret_cast<const char *>(workspace.file.data()),
                               workspace.file.size());
  if (!fastFlatPNG(bytes, maximumBufferedBytes, workspace.image) &&
      !referenceFlatPNG(bytes, maximumBufferedBytes, workspace.image))
    return false;
  // An RGBA image is inflated with its alpha and packed to RGB in place; the
  // rest of the buffer is not needed while it is scaled, nor for a smaller
  // image next time. Several workers each holding such a tail add up.
  if (buffers == DecodingBuffers::trimmed)
    releaseUnusedCapacity(workspace.image.samples);
  return true;
}

} // namespace

struct DecodedImage::State {
  std::filesystem::path file;
  ImageFormat format;
  /// The header-only image as stored; pixels are pulled while encoding.
  std::shared_ptr<VipsImage> stored;
  /// The stored orientation to apply, 1 when none is applied.
  int appliedOrientation = 1;
};

namespace {

/// The frame count of an animated PNG (its "acTL" chunk, which must come
/// before the pixel data); 1 for a still PNG. libvips reads only the still
/// image of an animated PNG, but it is still an animation.
int pngFrameCount(const std::filesystem::path &file) {
  std::ifstream stream(file, std::ios::binary);
  stream.seekg(8);
  char header[8];
  while (stream.read(header, sizeof header)) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(header);
    const std::uint32_t length = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                 std::uint32_t{bytes[2]} << 8 | bytes[3];
    const std::string_view type(header + 4, 4);
    if (type == "IDAT" || type == "IEND")
      break;
    if (type == "acTL" && length >= 4) {
      unsigned char frames[4];
      if (!stream.read(reinterpret_cast<char *>(frames), 4))
        break;
      const std::uint32_t count = std::uint32_t{frames[0]} << 24 | std::uint32_t{frames[1]} << 16 |
                                  std::uint32_t{frames[2]} << 8 | frames[3];
      return count > 1 ? static_cast<int>(std::min<std::uint32_t>(count, 1u << 30)) : 1;
    }
    stream.seekg(std::streamoff{length} + 4, std::ios::cur); // body and checksum
  }
  return 1;
}

} // namespace

std::optional<int> backendImagePageCount(const std::filesystem::path &file) {
  if (!initializedImageLibrary())
    return std::nullopt;
  const std::optional<ImageFormat> format = fileFormat(file);
  if (!format)
    return std::nullopt;
  ImageRef image = load(file, *format, {});
  if (!image)
    return std::nullopt;
  if (*format == ImageFormat::png)
    return pngFrameCount(file);
  return std::max(1, vips_image_get_n_pages(image.get()));
}

bool backendDecodesThumbnail(const std::filesystem::path &file, int maxSize) {
  if (!initializedImageLibrary() || maxSize < 1)
    return false;
  const std::optional<ImageFormat> format = fileFormat(file);
  if (!format)
    return false;
  ImageRef image = load(file, *format, {});
  if (!image)
    return false;
  const int longest = std::max(image->Xsize, image->Ysize);
  if (longest > maxSize) {
    const double scale = static_cast<double>(maxSize) / longest;
    if (!apply(image, [&](VipsImage *in, VipsImage **out) {
          return vips_resize(in, out, scale, nullptr);
        }))
      return false;
  }
  // Decoding happens only when pixels are asked for: copy them to memory.
  return apply(image, [](VipsImage *in, VipsImage **out) {
    *out = vips_image_copy_memory(in);
    return *out ? 0 : -1;
  });
}

std::optional<ImageHeader> backendImageHeader(const std::filesystem::path &file) {
  if (!initializedImageLibrary())
    return std::nullopt;
  const std::optional<ImageFormat> format = fileFormat(file);
  if (!format)
    return std::nullopt;
  ImageRef image = load(file, *format, {.jpegShrink = 1, .headerOnly = true});
  if (!image || image->Xsize < 1 || image->Ysize < 1)
    return std::nullopt;
  const DeclaredImage facts = declared(image.get());
  const bool swaps = orientationSwapsSides(facts.orientation);
  return ImageHeader{.width = swaps ? image->Ysize : image->Xsize,
                     .height = swaps ? image->Xsize : image->Ysize,
                     .withinBudget =
                         decodeVerdict(facts, imageBudgetBytes()) == DecodeVerdict::withinBudget};
}

int backendWidth(const DecodedImage::State &state) {
  return swapsSides(state.appliedOrientation) ? state.stored->Ysize : state.stored->Xsize;
}

int backendHeight(const DecodedImage::State &state) {
  return swapsSides(state.appliedOrientation) ? state.stored->Xsize : state.stored->Ysize;
}

std::optional<DecodedImage> backendDecodedImage(const std::filesystem::path &source,
                                                bool preservesOrientation) {
  if (!initializedImageLibrary())
    return std::nullopt;
  const std::optional<ImageFormat> format = fileFormat(source);
  if (!format)
    return std::nullopt;
  ImageRef image = load(source, *format, {});
  if (!image || image->Xsize < 1 || image->Ysize < 1)
    return std::nullopt;
  auto state = std::make_shared<DecodedImage::State>();
  state->file = source;
  state->format = *format;
  if (preservesOrientation) {
    const int stored = orientation(image.get());
    if (stored >= 2 && stored <= 8)
      state->appliedOrientation = stored;
  }
  state->stored = std::shared_ptr<VipsImage>(image.release(), Unref());
  return DecodedImage(std::move(state));
}

/// The passes of a scaling done by LanczosReduction.
struct Scaling {
  /// Absent when the rows only become narrower.
  std::optional<LanczosReduction> vertical;
  LanczosReduction horizontal;
};

/// Computes rows of a Scaling of the image that the sequence's region reads
/// (see scaled).
int generateScaledRows(VipsRegion *out, void *sequence, void *, void *data, gboolean *) {
  auto *input = static_cast<VipsRegion *>(sequence);
  const auto &scaling = *static_cast<const Scaling *>(data);
  const LanczosReduction &horizontal = scaling.horizontal;
  const VipsRect &area = out->valid;
  if (!scaling.vertical) {
    VipsRect rows{0, area.top, horizontal.inputSize(), area.height};
    if (vips_region_prepare(input, &rows) != 0)
      return -1;
    for (int y = area.top; y < area.top + area.height; ++y)
      horizontal.reduceRow(VIPS_REGION_ADDR(input, 0, y), area.left, area.width,
                           VIPS_REGION_ADDR(out, area.left, y));
    return 0;
  }
  // The rows of the piece are shortened from their taps' rows while those
  // are in the cache, then narrowed two at a time.
  const LanczosReduction &vertical = *scaling.vertical;
  thread_local std::vector<LanczosReduction::Sample> samples;
  thread_local std::vector<const std::uint8_t *> taps;
  thread_local PixelBytes shortened;
  vertical.place(area.top, area.height, samples);
  const int last = vertical.inputSize() - 1;
  const int top = std::clamp(samples.front().start, 0, last);
  const int bottom = std::clamp(samples.back().start + vertical.taps() - 1, 0, last);
  VipsRect rows{0, top, horizontal.inputSize(), bottom - top + 1};
  if (vips_region_prepare(input, &rows) != 0)
    return -1;
  const auto rowBytes = static_cast<size_t>(3 * horizontal.inputSize());
  resizeForOverwrite(shortened, rowBytes * static_cast<size_t>(area.height));
  taps.resize(static_cast<size_t>(vertical.taps()));
  for (int i = 0; i < area.height; ++i) {
    const LanczosReduction::Sample sample = samples[static_cast<size_t>(i)];
    for (int tap = 0; tap < vertical.taps(); ++tap)
      taps[static_cast<size_t>(tap)] =
          VIPS_REGION_ADDR(input, 0, std::clamp(sample.start + tap, 0, last));
    vertical.reduceColumns(taps.data(), sample, static_cast<int>(rowBytes),
                           shortened.data() + rowBytes * static_cast<size_t>(i));
  }
  auto row = [&](int i) { return shortened.data() + rowBytes * static_cast<size_t>(i); };
  int i = 0;
  for (; i + 1 < area.height; i += 2)
    horizontal.reduceRowPair(row(i), row(i + 1), area.left, area.width,
                             VIPS_REGION_ADDR(out, area.left, area.top + i),
                             VIPS_REGION_ADDR(out, area.left, area.top + i + 1));
  if (i < area.height)
    horizontal.reduceRow(row(i), area.left, area.width,
                         VIPS_REGION_ADDR(out, area.left, area.top + i));
  return 0;
}

/// `in` scaled by `scaling` as a libvips image computed on demand, strip by
/// strip and on as many threads as the sink asks for.
int scaled(VipsImage *in, VipsImage **out, Scaling scaling) {
  ImageRef image(vips_image_new());
  if (vips_image_pipelinev(image.get(), VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) != 0)
    return -1;
  image->Xsize = scaling.horizontal.outputSize();
  if (scaling.vertical)
    image->Ysize = scaling.vertical->outputSize();
  auto *held = new Scaling(std::move(scaling));
  g_object_set_data_full(G_OBJECT(image.get()), "kestrova-scaling", held,
                         [](gpointer data) { delete static_cast<Scaling *>(data); });
  // The new image reads `in` until it is closed.
  g_object_ref(in);
  vips_object_local(image.get(), in);
  if (vips_image_generate(image.get(), vips_start_one, generateScaledRows, vips_stop_one, in,
                          held) != 0)
    return -1;
  *out = image.release();
  return 0;
}

/// Replaces `image` by the same picture scaled by `horizontal` × `vertical`
/// (both at most 1), pixel for pixel what vips_resize gives with its
/// Lanczos-3 kernel. vips_resize shortens the columns, then narrows the
/// rows; for 8-bit RGB, LanczosReduction narrows them instead, and when the
/// picture is already decoded in memory it shortens them too, with the same
/// result several times faster.
bool resized(ImageRef &image, double horizontal, double vertical, bool inMemory) {
  // As vips_resize: neither side drops below one pixel.
  horizontal = std::max(horizontal, 1.0 / image->Xsize);
  vertical = std::max(vertical, 1.0 / image->Ysize);
  std::optional<LanczosReduction> narrowing;
  if (image->Bands == 3 && image->BandFmt == VIPS_FORMAT_UCHAR &&
      image->Coding == VIPS_CODING_NONE && horizontal < 1.0 && vertical <= 1.0)
    narrowing = LanczosReduction::make(image->Xsize, 1.0 / horizontal);
  if (!narrowing)
    return apply(image, [&](VipsImage *in, VipsImage **out) {
      return vips_resize(in, out, horizontal, "vscale", vertical, nullptr);
    });
  // Columns are shortened with the arithmetic of libvips' vector code,
  // which libvips uses only when that code is switched on. A picture read
  // from a file is left to libvips, which reads it strip by strip in order.
  std::optional<LanczosReduction> shortening;
  if (vertical < 1.0) {
    if (inMemory && vips_vector_isenabled())
      shortening = LanczosReduction::make(image->Ysize, 1.0 / vertical);
    if (!shortening && !apply(image, [&](VipsImage *in, VipsImage **out) {
          return vips_reducev(in, out, 1.0 / vertical, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 2.0,
                              nullptr);
        }))
      return false;
  }
  return apply(image, [&](VipsImage *in, VipsImage **out) {
    return scaled(in, out, {std::move(shortening), *narrowing});
  });
}

/// Pictures smaller than this are scaled by one thread.
constexpr std::uint64_t sharedPixelCount = std::uint64_t{1} << 20;

/// `image`, 8-bit RGB, encoded as vips_jpegsave would with "strip" and
/// "optimize_coding", on up to `threads` threads: each takes strips of the
/// picture through a region of its own, computing the scaling as it goes.
/// `image` must not pull its pixels from a file: see backendEncodedJPEG.
std::optional<std::string> encodedInStrips(VipsImage *image, int quality, int threads) {
  return encodedJPEGInStrips(
      image->Xsize, image->Ysize, quality, threads, [image]() -> RGBRowReader {
        std::shared_ptr<VipsRegion> region(vips_region_new(image), Unref());
        return [region, image](int top, int count, std::vector<const std::uint8_t *> &rows) {
          if (!region)
            return false;
          VipsRect area{0, top, image->Xsize, count};
          const int status = vips_region_prepare(region.get(), &area);
          vips_error_clear();
          if (status != 0)
            return false;
          for (int y = top; y < top + count; ++y)
            rows.push_back(
                reinterpret_cast<const std::uint8_t *>(VIPS_REGION_ADDR(region.get(), 0, y)));
          return true;
        };
      });
}

std::optional<std::string> backendEncodedJPEG(const DecodedImage &decoded, int width, int height,
                                              int quality, int threads, DecodingBuffers buffers) {
  if (!initializedImageLibrary() || width < 1 || height < 1)
    return std::nullopt;
  const DecodedImage::State &state = decoded.state();
  const bool rotates = state.appliedOrientation != 1;

  // The opened image is only a header; pixels are read now, once. A JPEG can
  // be decoded at a half, a quarter or an eighth of its size straight from
  // its frequency data, which is much cheaper than decoding every pixel and
  // as smooth; the resampling pass then covers the rest, never enlarging.
  LoadOptions options;
  if (state.format == ImageFormat::jpeg) {
    const double shrink = std::min(static_cast<double>(backendWidth(state)) / width,
                                   static_cast<double>(backendHeight(state)) / height);
    options.jpegShrink = shrink >= 8 ? 8 : shrink >= 4 ? 4 : shrink >= 2 ? 2 : 1;
  }
  const FlatRGBImage *flat = nullptr;
  if (state.format == ImageFormat::png && !rotates) {
    if (decodedFlatPNG(state.file, pngWorkspace(), buffers))
      flat = &pngWorkspace().image;
  }
  ImageRef image =
      flat ? ImageRef(vips_image_new_from_memory(flat->samples.data(), flat->samples.size(),
                                                 flat->width, flat->height, 3, VIPS_FORMAT_UCHAR))
           : load(state.file, state.format, options);
  if (!image)
    return std::nullopt;
  if (flat)
    image->Type = VIPS_INTERPRETATION_sRGB;
  // A picture to be turned is first made the size it is wanted at, as
  // stored, and turned last.
  const int storedWidth = swapsSides(state.appliedOrientation) ? height : width;
  const int storedHeight = swapsSides(state.appliedOrientation) ? width : height;

  // Everything becomes 8-bit sRGB: grey, CMYK, Lab and 16-bit images alike.
  if (image->Type != VIPS_INTERPRETATION_sRGB || image->BandFmt != VIPS_FORMAT_UCHAR) {
    if (!apply(image, [](VipsImage *in, VipsImage **out) {
          return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
        }))
      return std::nullopt;
  }

  // Transparent areas are flattened onto white before scaling. A pull request
  // is read on a light page, and a window screenshot with black where its
  // rounded corners and shadow were looks broken there. Flattening first also
  // spares the scaler a fourth channel and the premultiplication it needs.
  if (vips_image_hasalpha(image.get()) && !apply(image, [](VipsImage *in, VipsImage **out) {
        double white[] = {255, 255, 255};
        VipsArrayDouble *background = vips_array_double_new(white, 3);
        const int status = vips_flatten(in, out, "background", background, nullptr);
        vips_area_unref(VIPS_AREA(background));
        return status;
      }))
    return std::nullopt;
  if (!eightBitBands(image, 3))
    return std::nullopt;

  if (image->Xsize != storedWidth || image->Ysize != storedHeight) {
    const double horizontal = static_cast<double>(storedWidth) / image->Xsize;
    const double vertical = static_cast<double>(storedHeight) / image->Ysize;
    if (!resized(image, horizontal, vertical, flat != nullptr))
      return std::nullopt;
    // Rounding inside the scaler may miss the asked size by a pixel.
    if ((image->Xsize != storedWidth || image->Ysize != storedHeight) &&
        !apply(image, [&](VipsImage *in, VipsImage **out) {
          return vips_embed(in, out, 0, 0, storedWidth, storedHeight, "extend", VIPS_EXTEND_COPY,
                            nullptr);
        }))
      return std::nullopt;
  }
  if (rotates && !turned(image, state.appliedOrientation))
    return std::nullopt;

  // Only pixels already decoded in memory are shared out among threads. When
  // several threads pull a damaged file through libvips' own readers, the
  // decoding error is sometimes lost and the picture encoded anyway.
  // A picture under a megapixel is done before more threads would pay off.
  const bool shared =
      flat && std::uint64_t(flat->width) * std::uint64_t(flat->height) >= sharedPixelCount;
  quality = std::clamp(quality, 1, 100);
  if (shared && threads > 1 && image->Bands == 3 && image->BandFmt == VIPS_FORMAT_UCHAR) {
    std::optional<std::string> bytes = encodedInStrips(image.get(), quality, threads);
    image.reset();
    pngWorkspace().trim();
    return bytes;
  }
  void *buffer = nullptr;
  size_t length = 0;
  const int status = vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", quality, "strip",
                                          TRUE, "optimize_coding", TRUE, nullptr);
  vips_error_clear();
  if (status != 0) {
    g_free(buffer);
    return std::nullopt;
  }
  std::string bytes(static_cast<const char *>(buffer), length);
  g_free(buffer);
  image.reset();
  if (flat)
    pngWorkspace().trim();
  return bytes;
}

namespace {

/// The pixels of an 8-bit RGB or RGBA PNG of exactly `width` × `height`, the
/// usual screenshot, exactly as stored, through the fast PNG decoder: three
/// channels for RGB, four for RGBA. Absent for every other PNG (a palette, a
/// colour key, grey, 16 bits, interlacing, another size), which libvips then
/// reads.
std::optional<PixelImage> storedPNGPixels(const std::filesystem::path &file, int width,
                                          int height) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > maximumBufferedBytes)
    return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  // The header says the size (the first chunk, IHDR, starts with it): a
  // picture wanted at another size is not decoded here only to be dropped.
  unsigned char header[24];
  if (!stream.read(reinterpret_cast<char *>(header), sizeof header))
    return std::nullopt;
  auto bigEndian = [&](int at) {
    return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
           std::uint32_t{header[at + 2]} << 8 | header[at + 3];
  };
  if (bigEndian(16) != std::uint32_t(width) || bigEndian(20) != std::uint32_t(height))
    return std::nullopt;
  stream.seekg(0);
  // Buffers of its own, given back at the end: the review app compares now
  // and then, where kept buffers would add up for nothing.
  PixelBytes contents;
  resizeForOverwrite(contents, static_cast<size_t>(size));
  if (!stream.read(reinterpret_cast<char *>(contents.data()), static_cast<std::streamsize>(size)))
    return std::nullopt;
  const std::string_view bytes(reinterpret_cast<const char *>(contents.data()), size);
  PixelImage pixels;
  if (!fastPNGPixels(bytes, maximumBufferedBytes, pixels) || pixels.width != width ||
      pixels.height != height)
    return std::nullopt;
  return pixels;
}

} // namespace

std::optional<PixelImage> backendDecodedPixels(const DecodedImage &decoded, int width, int height) {
  if (!initializedImageLibrary() || width < 1 || height < 1)
    return std::nullopt;
  const DecodedImage::State &state = decoded.state();
  const bool rotates = state.appliedOrientation != 1;
  if (state.format == ImageFormat::png && !rotates)
    if (std::optional<PixelImage> pixels = storedPNGPixels(state.file, width, height))
      return pixels;
  ImageRef image = load(state.file, state.format, {});
  if (!image)
    return std::nullopt;
  // A picture to be turned is made the size it is wanted at, as stored,
  // and turned last.
  const int storedWidth = swapsSides(state.appliedOrientation) ? height : width;
  const int storedHeight = swapsSides(state.appliedOrientation) ? width : height;

  // Pixels are compared as they are seen, so everything becomes 8-bit sRGB
  // with its transparency kept: grey, CMYK, Lab and 16-bit images alike.
  if (image->Bands < 3 && !apply(image, [](VipsImage *in, VipsImage **out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, "source_space",
                                VIPS_INTERPRETATION_B_W, nullptr);
      }))
    return std::nullopt;
  if ((image->Type != VIPS_INTERPRETATION_sRGB || image->BandFmt != VIPS_FORMAT_UCHAR) &&
      !apply(image, [](VipsImage *in, VipsImage **out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
      }))
    return std::nullopt;
  // An opaque picture is scaled as 8-bit RGB, and made opaque RGBA after;
  // one with transparency is scaled with premultiplied alpha (in floating
  // point, four times the memory a row), so that the colour under
  // transparent pixels does not bleed into their neighbours.
  const bool opaque = !vips_image_hasalpha(image.get());
  if (!eightBitBands(image, opaque ? 3 : 4))
    return std::nullopt;
  if (opaque && (image->Xsize != storedWidth || image->Ysize != storedHeight) &&
      !apply(image, [&](VipsImage *in, VipsImage **out) {
        return vips_resize(in, out, static_cast<double>(storedWidth) / in->Xsize, "vscale",
                           static_cast<double>(storedHeight) / in->Ysize, nullptr);
      }))
    return std::nullopt;
  if (opaque && !apply(image, [](VipsImage *in, VipsImage **out) {
        return vips_bandjoin_const1(in, out, 255, nullptr);
      }))
    return std::nullopt;
  if (!opaque && (image->Xsize != storedWidth || image->Ysize != storedHeight)) {
    const double horizontal = static_cast<double>(storedWidth) / image->Xsize;
    const double vertical = static_cast<double>(storedHeight) / image->Ysize;
    if (!apply(image,
               [](VipsImage *in, VipsImage **out) { return vips_premultiply(in, out, nullptr); }) ||
        !apply(image,
               [&](VipsImage *in, VipsImage **out) {
                 return vips_resize(in, out, horizontal, "vscale", vertical, nullptr);
               }) ||
        !apply(image, [](VipsImage *in,
                         VipsImage **out) { return vips_unpremultiply(in, out, nullptr); }) ||
        !apply(image, [](VipsImage *in, VipsImage **out) {
          return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr);
        }))
      return std::nullopt;
  }
  // Rounding inside the scaler may miss the asked size by a pixel.
  if ((image->Xsize != storedWidth || image->Ysize != storedHeight) &&
      !apply(image, [&](VipsImage *in, VipsImage **out) {
        return vips_embed(in, out, 0, 0, storedWidth, storedHeight, "extend", VIPS_EXTEND_COPY,
                          nullptr);
      }))
    return std::nullopt;

  if (rotates && !turned(image, state.appliedOrientation))
    return std::nullopt;

  // Written straight into the buffer handed back, without a copy between.
  PixelImage pixels{.width = width, .height = height, .channels = 4, .samples = {}};
  resizeForOverwrite(pixels.samples, std::size_t(width) * std::size_t(height) * 4);
  ImageRef target(vips_image_new_from_memory(pixels.samples.data(), pixels.samples.size(), width,
                                             height, 4, VIPS_FORMAT_UCHAR));
  const int status = target ? vips_image_write(image.get(), target.get()) : -1;
  vips_error_clear();
  if (status != 0)
    return std::nullopt;
  return pixels;
}

} // namespace kestrova

extern "C" const kestrova::ImageBackend *kestrovaImageBackend() {
  static const kestrova::ImageBackend backend{
      .imagePageCount = kestrova::backendImagePageCount,
      .decodesThumbnail = kestrova::backendDecodesThumbnail,
      .decodedImage = kestrova::backendDecodedImage,
      .encodedJPEG = kestrova::backendEncodedJPEG,
      .width = kestrova::backendWidth,
      .height = kestrova::backendHeight,
      .decodedPixels = kestrova::backendDecodedPixels,
      .imageHeader = kestrova::backendImageHeader,
  };
  return &backend;
}
