/*
 * Builds, reads and transforms pixel fixtures for image tests, all through libvips, which
 * initialize starts once per process before any other call. TestImage holds 8-bit interleaved
 * samples. writeTestImage wraps a copy of them as a libvips image, tags it with the options and
 * picks a saver from the file extension. readTestImage and the libvips* helpers turn libvips
 * results back into TestImage samples or JPEG bytes to serve as references. Image and apply hold
 * each intermediate libvips image through one owning pointer, so a failed step throws without
 * leaking, while writeDeclaredFloatTIFF writes its TIFF bytes by hand.
 */
#include "support/TestImages.h"

// Tests make their images with libvips directly: the library code only ever
// reads images and writes JPEG, and must not grow writers for test fixtures.
#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace kestrova::test {

namespace {

// If VIPS_INIT fails, the exception leaves the once_flag unset, so the next call tries again.
void initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kestrova-tests") != 0)
      throw std::runtime_error("libvips did not start");
  });
}

// Returns the extension without its dot, in lower case: "photo.JPG" gives "jpg", and a name with
// no extension gives the empty string, which matches no format below.
std::string lowerExtension(const std::filesystem::path &path) {
  std::string extension = path.extension().string();
  if (!extension.empty())
    extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

} // namespace

// bands comes from the pixel's length: filled(2, 1, {255, 0, 0}) makes a 2 × 1 RGB image whose
// samples are 255, 0, 0, 255, 0, 0.
TestImage TestImage::filled(int width, int height, std::vector<std::uint8_t> pixel) {
  TestImage image{width, height, static_cast<int>(pixel.size()), {}};
  image.samples.reserve(static_cast<size_t>(width * height) * pixel.size());
  for (int i = 0; i < width * height; ++i)
    image.samples.insert(image.samples.end(), pixel.begin(), pixel.end());
  return image;
}

// Each sample is the low byte of one 32-bit draw, so the same seed always gives the same samples.
TestImage TestImage::noise(int width, int height, int bands, unsigned seed) {
  TestImage image{width, height, bands, {}};
  std::mt19937 random(seed);
  image.samples.resize(static_cast<size_t>(width * height * bands));
  for (std::uint8_t &sample : image.samples)
    sample = static_cast<std::uint8_t>(random());
  return image;
}

void writeTestImage(const std::filesystem::path &path, const TestImage &image,
                    const TestImageOptions &options) {
  initialize();
  std::filesystem::create_directories(path.parent_path());
  // The samples are copied into libvips, so the TestImage need not outlive the saved image.
  VipsImage *memory =
      vips_image_new_from_memory_copy(image.samples.data(), image.samples.size(), image.width,
                                      image.height, image.bands, VIPS_FORMAT_UCHAR);
  if (!memory)
    throw std::runtime_error("could not wrap test pixels");
  // CMYK wins over the band count. Otherwise one or two bands are grey and three or four are sRGB.
  memory->Type = options.cmyk       ? VIPS_INTERPRETATION_CMYK
                 : image.bands <= 2 ? VIPS_INTERPRETATION_B_W
                                    : VIPS_INTERPRETATION_sRGB;
  if (options.orientation > 0)
    vips_image_set_int(memory, VIPS_META_ORIENTATION, options.orientation);
  // Frames split the height evenly: a 30-row image with 3 frames records pages of 10 rows.
  if (options.frames > 1)
    vips_image_set_int(memory, VIPS_META_PAGE_HEIGHT, image.height / options.frames);

  const std::string file = path.string();
  const std::string extension = lowerExtension(path);
  // An extension outside this list keeps -1 and ends in the exception below.
  int status = -1;
  if (extension == "png")
    status = vips_pngsave(memory, file.c_str(), nullptr);
  else if (extension == "jpg" || extension == "jpeg")
    status =
        vips_jpegsave(memory, file.c_str(), "Q", options.quality ? options.quality : 90, nullptr);
  else if (extension == "gif")
    status = vips_gifsave(memory, file.c_str(), nullptr);
  else if (extension == "webp")
    status =
        vips_webpsave(memory, file.c_str(), "Q", options.quality ? options.quality : 75, nullptr);
  else if (extension == "tif" || extension == "tiff")
    status = vips_tiffsave(memory, file.c_str(), nullptr);
  else if (extension == "heic" || extension == "heif")
    status = vips_heifsave(memory, file.c_str(), "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
                           "Q", options.quality ? options.quality : 50, nullptr);
  else if (extension == "bmp")
    status = vips_magicksave(memory, file.c_str(), "format", "bmp", nullptr);
  // The reference is dropped before the status check, so the image is released on failure too; the
  // error text lives in libvips' error buffer, not in the image.
  g_object_unref(memory);
  if (status != 0) {
    std::string detail = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error("could not write test image " + file + ": " + detail);
  }
}

std::optional<TestImage> readTestImage(const std::filesystem::path &path) {
  initialize();
  const std::string file = path.string();
  VipsImage *loaded = nullptr;
  const std::string extension = lowerExtension(path);
  // Any extension other than png is read as JPEG.
  const int status = extension == "png" ? vips_pngload(file.c_str(), &loaded, nullptr)
                                        : vips_jpegload(file.c_str(), &loaded, nullptr);
  if (status != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  VipsImage *uchar = nullptr;
  // Casting to 8-bit samples makes the bytes below match TestImage's layout, whatever format the
  // file decoded to.
  if (vips_cast(loaded, &uchar, VIPS_FORMAT_UCHAR, nullptr) != 0) {
    g_object_unref(loaded);
    vips_error_clear();
    return std::nullopt;
  }
  g_object_unref(loaded);
  size_t size = 0;
  void *pixels = vips_image_write_to_memory(uchar, &size);
  // Size and band count are read before the last reference goes; for 8-bit samples, size is width
  // × height × bands bytes.
  TestImage image{uchar->Xsize, uchar->Ysize, uchar->Bands, {}};
  g_object_unref(uchar);
  if (!pixels) {
    vips_error_clear();
    return std::nullopt;
  }
  const auto *bytes = static_cast<const std::uint8_t *>(pixels);
  image.samples.assign(bytes, bytes + size);
  g_free(pixels);
  return image;
}

namespace {

/// Owns one reference to a libvips image.
struct ImageDeleter {
  void operator()(VipsImage *image) const {
    if (image)
      g_object_unref(image);
  }
};
using Image = std::unique_ptr<VipsImage, ImageDeleter>;

/// Replaces `image` by the result of `operation`, throwing when it fails.
template <typename Operation> void apply(Image &image, Operation operation) {
  // On failure, image keeps its old reference. On success, reset drops it and takes ownership of
  // out.
  VipsImage *out = nullptr;
  if (operation(image.get(), &out) != 0) {
    std::string detail = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error("libvips failed: " + detail);
  }
  image.reset(out);
}

} // namespace

/// `image` after one libvips operation, as pixels.
template <typename Operation> TestImage transformed(const TestImage &image, Operation operation) {
  initialize();
  Image memory(vips_image_new_from_memory_copy(image.samples.data(), image.samples.size(),
                                               image.width, image.height, image.bands,
                                               VIPS_FORMAT_UCHAR));
  apply(memory, operation);
  size_t size = 0;
  void *pixels = vips_image_write_to_memory(memory.get(), &size);
  if (!pixels)
    throw std::runtime_error("libvips could not compute the test image");
  TestImage result{memory->Xsize, memory->Ysize, memory->Bands, {}};
  const auto *bytes = static_cast<const std::uint8_t *>(pixels);
  result.samples.assign(bytes, bytes + size);
  g_free(pixels);
  return result;
}

TestImage libvipsReducedHorizontally(const TestImage &image, double shrink) {
  // shrink counts input columns per output column, so 2.0 narrows a 100-pixel-wide image to about
  // 50 columns.
  return transformed(image, [&](VipsImage *in, VipsImage **out) {
    return vips_reduceh(in, out, shrink, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 2.0, nullptr);
  });
}

TestImage libvipsReducedVertically(const TestImage &image, double shrink) {
  initialize();
  // The vector setting is global to libvips and nothing here turns it off, so later operations in
  // the process also run with it on.
  vips_vector_set_enabled(TRUE);
  return transformed(image, [&](VipsImage *in, VipsImage **out) {
    return vips_reducev(in, out, shrink, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 2.0, nullptr);
  });
}

std::string libvipsScaledJPEG(const std::filesystem::path &path, int width, int height,
                              int quality) {
  initialize();
  const std::string file = path.string();
  VipsImage *loaded = nullptr;
  if ((lowerExtension(path) == "png" ? vips_pngload(file.c_str(), &loaded, nullptr)
                                     : vips_jpegload(file.c_str(), &loaded, nullptr)) != 0) {
    vips_error_clear();
    throw std::runtime_error("libvips could not read " + file);
  }
  Image image(loaded);
  // Width and height scale separately, so the aspect ratio may change: 400 × 300 to 100 × 100 uses
  // 0.25 across and about 0.333 down.
  apply(image, [&](VipsImage *in, VipsImage **out) {
    return vips_resize(in, out, static_cast<double>(width) / in->Xsize, "vscale",
                       static_cast<double>(height) / in->Ysize, nullptr);
  });
  void *buffer = nullptr;
  size_t length = 0;
  // strip drops metadata and optimize_coding computes Huffman tables for this image, matching how
  // prepared images are encoded.
  if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", quality, "strip", TRUE,
                           "optimize_coding", TRUE, nullptr) != 0) {
    vips_error_clear();
    throw std::runtime_error("libvips could not encode " + file);
  }
  std::string bytes(static_cast<const char *>(buffer), length);
  g_free(buffer);
  return bytes;
}

std::string libvipsJPEG(const TestImage &image, int quality) {
  initialize();
  if (image.bands != 3)
    throw std::invalid_argument("libvipsJPEG takes 8-bit RGB");
  // vips_image_new_from_memory uses the samples in place without copying, so image must outlive
  // pixels, as it does within this function.
  Image pixels(vips_image_new_from_memory(image.samples.data(), image.samples.size(), image.width,
                                          image.height, 3, VIPS_FORMAT_UCHAR));
  pixels->Type = VIPS_INTERPRETATION_sRGB;
  void *buffer = nullptr;
  size_t length = 0;
  if (vips_jpegsave_buffer(pixels.get(), &buffer, &length, "Q", quality, "strip", TRUE,
                           "optimize_coding", TRUE, nullptr) != 0) {
    vips_error_clear();
    throw std::runtime_error("libvips could not encode the picture");
  }
  std::string bytes(static_cast<const char *>(buffer), length);
  g_free(buffer);
  return bytes;
}

} // namespace kestrova::test

// The HEVC encoder behind HEIC test fixtures keeps one block for the life of
// the process; it is the fixture writer's, not the code under test's.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace kestrova::test {

void writeDeclaredFloatTIFF(const std::filesystem::path &path, std::uint32_t width,
                            std::uint32_t height, int orientation) {
  std::string bytes;
  auto u16 = [&](std::uint32_t value) {
    bytes.push_back(char(value & 0xff));
    bytes.push_back(char((value >> 8) & 0xff));
  };
  auto u32 = [&](std::uint32_t value) {
    u16(value & 0xffff);
    u16(value >> 16);
  };
  // Four 32-bit float samples make 16 bytes per pixel, so width 1000 gives 16000-byte rows.
  const std::uint32_t rowBytes = width * 16;
  // Header, then the arrays the directory points at, then the directory.
  bytes = "II";
  u16(42);
  u32(0); // directory offset, filled in below
  const auto bitsAt = std::uint32_t(bytes.size());
  for (int i = 0; i < 4; ++i)
    u16(32);
  const auto formatsAt = std::uint32_t(bytes.size());
  for (int i = 0; i < 4; ++i)
    u16(3); // IEEE float
  const auto rowAt = std::uint32_t(bytes.size());
  bytes.append(rowBytes, '\0');
  const auto offsetsAt = std::uint32_t(bytes.size());
  // Every strip offset points at the one zero row. With width 1000 and height 100000, the file
  // holds about 816 kB yet declares 1.6 GB of pixels.
  for (std::uint32_t row = 0; row < height; ++row)
    u32(rowAt);
  const auto countsAt = std::uint32_t(bytes.size());
  for (std::uint32_t row = 0; row < height; ++row)
    u32(rowBytes);
  // TIFF places the directory at an even offset.
  if (bytes.size() % 2)
    bytes.push_back('\0');
  const auto directoryAt = std::uint32_t(bytes.size());
  // The directory offset, left as zero in the header, is patched in place now that the directory's
  // position is known.
  bytes[4] = char(directoryAt & 0xff);
  bytes[5] = char((directoryAt >> 8) & 0xff);
  bytes[6] = char((directoryAt >> 16) & 0xff);
  bytes[7] = char(directoryAt >> 24);
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // Directory entries are kept in ascending tag order, as TIFF requires; types 3 and 4 are 16-bit
  // and 32-bit values.
  const Entry entries[] = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, 4, bitsAt},
      {259, 3, 1, 1},
      {262, 3, 1, 2},
      {273, 4, height, offsetsAt},
      {274, 3, 1, std::uint32_t(orientation)},
      {277, 3, 1, 4},
      {278, 4, 1, 1},
      {279, 4, height, countsAt},
      {284, 3, 1, 1},
      {338, 3, 1, 2},
      {339, 3, 4, formatsAt},
  };
  u16(std::size(entries));
  for (const Entry &entry : entries) {
    u16(entry.tag);
    u16(entry.type);
    u32(entry.count);
    // A value that fits in the four-byte field is stored there, a lone 16-bit value in its first
    // half. Longer arrays, such as the four 16-bit bit depths, sit at the offset given instead.
    if (entry.type == 3 && entry.count == 1) {
      u16(entry.value);
      u16(0);
    } else {
      u32(entry.value);
    }
  }
  // A zero next-directory offset marks this as the file's only image.
  u32(0);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace kestrova::test
