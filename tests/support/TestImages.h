#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::test {

/// A small picture made by a test: 8-bit samples, row by row, `bands`
/// samples per pixel (1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha).
struct TestImage {
  int width = 1;
  int height = 1;
  int bands = 3;
  std::vector<std::uint8_t> samples;

  /// Every pixel set to `pixel` (one value per band).
  static TestImage filled(int width, int height, std::vector<std::uint8_t> pixel);
  /// Pseudo-random colours: compresses badly, like a photo.
  static TestImage noise(int width, int height, int bands = 3, unsigned seed = 1);

  std::uint8_t &at(int x, int y, int band) {
    return samples[static_cast<size_t>((y * width + x) * bands + band)];
  }
  std::uint8_t at(int x, int y, int band) const {
    return samples[static_cast<size_t>((y * width + x) * bands + band)];
  }
};

struct TestImageOptions {
  /// EXIF orientation to record (JPEG only); 0 records none.
  int orientation = 0;
  /// Frames stacked vertically in the image, written as an animation (GIF).
  int frames = 1;
  /// The four bands are CMYK inks (JPEG and TIFF only).
  bool cmyk = false;
  /// Lossy quality 1 to 100 (JPEG, HEIC, WebP); 0 keeps the writer's default.
  int quality = 0;
};

/// Writes `image` to `path` in the format that the file name's extension
/// names: png, jpg/jpeg, gif, webp, tif/tiff, heic/heif, bmp (any case).
void writeTestImage(const std::filesystem::path &path, const TestImage &image,
                    const TestImageOptions &options = {});

/// Decodes a PNG or JPEG file written by the code under test; absent when it
/// does not decode.
std::optional<TestImage> readTestImage(const std::filesystem::path &path);

/// `image` (8-bit) narrowed by libvips' own horizontal Lanczos-3 reduction
/// (vips_reduceh, as vips_resize calls it) by `shrink` input pixels per
/// output pixel: the reference that faster scalers must match exactly.
TestImage libvipsReducedHorizontally(const TestImage &image, double shrink);

/// `image` (8-bit) shortened by libvips' own vertical Lanczos-3 reduction
/// (vips_reducev, as vips_resize calls it), with its vector code on.
TestImage libvipsReducedVertically(const TestImage &image, double shrink);

/// The PNG or JPEG file at `path` scaled to `width` × `height` by
/// vips_resize with its defaults and encoded by libvips as prepared images
/// are (`quality` 1 to 100, no metadata, optimised Huffman tables).
std::string libvipsScaledJPEG(const std::filesystem::path &path, int width, int height,
                              int quality);

/// `image` (8-bit RGB) encoded by libvips as prepared images are, unscaled.
std::string libvipsJPEG(const TestImage &image, int quality);

} // namespace kestrova::test

namespace kestrova::test {

/// Writes a small uncompressed TIFF that declares `width` × `height` pixels
/// of four 32-bit float samples (RGBA) with the EXIF `orientation`: every
/// row's strip points at the same one row of bytes, so a file of a few
/// hundred kilobytes declares gigabytes, as a decompression bomb does.
void writeDeclaredFloatTIFF(const std::filesystem::path &path, std::uint32_t width,
                            std::uint32_t height, int orientation);

} // namespace kestrova::test
