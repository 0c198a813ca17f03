#include "kit/image/ImageLibrary.h"

#include "kit/image/ImageBackend.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrova {

namespace {

/// Where the image module may be, in this order: where an installation puts
/// it relative to the running executable (`bin/../lib/kestrova-mcp/`), beside
/// the executable, and where the build put it (unless a package build left
/// that out). The installed place comes first so that an installed program
/// never loads a module from a build folder that happens to still exist.
std::vector<std::string> moduleCandidates() {
  const std::filesystem::path name = KESTROVA_IMAGE_MODULE_NAME;
  std::vector<std::string> candidates;
  char executable[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length > 0) {
    std::filesystem::path folder =
        std::filesystem::path(std::string(executable, length)).parent_path();
    candidates.push_back(
        (folder / KESTROVA_IMAGE_MODULE_FROM_EXECUTABLE / name).lexically_normal());
    candidates.push_back(folder / name);
  }
#ifdef KESTROVA_IMAGE_MODULE
  candidates.push_back(KESTROVA_IMAGE_MODULE);
#endif
  return candidates;
}

// libvips and the hundred libraries behind it take tens of milliseconds to
// load, more than everything else the server does at start-up, and most
// sessions never touch an image. So the module that uses libvips is loaded
// on the first image operation and stays loaded for the life of the process.
const ImageBackend &backend() {
  static const ImageBackend *loaded = [] {
    std::string failure;
    for (const std::string &candidate : moduleCandidates()) {
      void *module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!module) {
        if (const char *error = ::dlerror())
          failure += (failure.empty() ? "" : "; ") + std::string(error);
        continue;
      }
      auto entry =
          reinterpret_cast<const ImageBackend *(*)()>(::dlsym(module, "kestrovaImageBackend"));
      if (entry)
        return entry();
      failure = "kestrovaImageBackend is missing";
    }
    throw std::runtime_error("The image module could not be loaded: " + failure);
  }();
  return *loaded;
}

} // namespace

std::optional<int> imagePageCount(const std::filesystem::path &file) {
  return backend().imagePageCount(file);
}

bool decodesThumbnail(const std::filesystem::path &file, int maxSize) {
  return backend().decodesThumbnail(file, maxSize);
}

std::optional<DecodedImage> decodedImage(const std::filesystem::path &source,
                                         bool preservesOrientation) {
  return backend().decodedImage(source, preservesOrientation);
}

ImageTooLargeError::ImageTooLargeError(int width, int height)
    : std::runtime_error("Too large to compare (" + std::to_string(width) + "\u00d7" +
                         std::to_string(height) + ")"),
      width_(width), height_(height) {}

std::optional<DecodedImage> budgetedImage(const std::filesystem::path &source,
                                          bool preservesOrientation) {
  if (std::optional<DecodedImage> image = decodedImage(source, preservesOrientation))
    return image;
  std::optional<ImageHeader> header = imageHeader(source);
  if (header && !header->withinBudget)
    throw ImageTooLargeError(header->width, header->height);
  return std::nullopt;
}

std::optional<std::string> encodedJPEG(const DecodedImage &image, int width, int height,
                                       int quality, int threads, DecodingBuffers buffers) {
  return backend().encodedJPEG(image, width, height, quality, threads, buffers);
}

std::optional<PixelImage> decodedPixels(const DecodedImage &image, int width, int height) {
  return backend().decodedPixels(image, width, height);
}

std::optional<ImageHeader> imageHeader(const std::filesystem::path &file) {
  return backend().imageHeader(file);
}

int DecodedImage::width() const { return backend().width(*state_); }

int DecodedImage::height() const { return backend().height(*state_); }

} // namespace kestrova
