#pragma once

#include "kit/image/ImageLibrary.h"

namespace kestrova {

/// The operations of the image module, which holds everything that needs
/// libvips. ImageLibrary.cpp loads the module on first use and calls through
/// this table; nothing else includes this header.
struct ImageBackend {
  std::optional<int> (*imagePageCount)(const std::filesystem::path &file);
  bool (*decodesThumbnail)(const std::filesystem::path &file, int maxSize);
  std::optional<DecodedImage> (*decodedImage)(const std::filesystem::path &source,
                                              bool preservesOrientation);
  std::optional<std::string> (*encodedJPEG)(const DecodedImage &image, int width, int height,
                                            int quality, int threads, DecodingBuffers buffers);
  int (*width)(const DecodedImage::State &state);
  int (*height)(const DecodedImage::State &state);
  std::optional<PixelImage> (*decodedPixels)(const DecodedImage &image, int width, int height);
  std::optional<ImageHeader> (*imageHeader)(const std::filesystem::path &file);
};

} // namespace kestrova

/// The module's one exported symbol.
extern "C" __attribute__((visibility("default"))) const kestrova::ImageBackend *
kestrovaImageBackend();
