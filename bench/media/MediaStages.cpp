// Where the time of one "scale to a width and encode as JPEG" goes, stage by
// stage, with libvips on one thread: decode (to memory), flatten onto white,
// scale (Lanczos-3, as high-quality scaling does), JPEG encode into memory,
// write. Also times the same PNGs decoded by libspng alone, the faster PNG
// decoder that libvips here is not built with.
//
//   bench_media_stages [--width=N] [--quality=Q] FILE...
//
// The stages are run apart, each fully materialised, so their sum is higher
// than a streamed pipeline's; the shares are what matter.

#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <spng.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// Decodes a PNG to 8-bit RGBA with libspng; returns false when it cannot.
bool spngDecode(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  spng_ctx *context = spng_ctx_new(0);
  spng_set_png_buffer(context, bytes.data(), bytes.size());
  std::size_t size = 0;
  bool ok = spng_decoded_image_size(context, SPNG_FMT_RGBA8, &size) == 0;
  std::vector<unsigned char> pixels(ok ? size : 0);
  ok = ok && spng_decode_image(context, pixels.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  spng_ctx_free(context);
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  if (VIPS_INIT(argv[0]))
    return 1;
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  int width = 1200, quality = 80;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.rfind("--width=", 0) == 0)
      width = std::stoi(argument.substr(8));
    else if (argument.rfind("--quality=", 0) == 0)
      quality = std::stoi(argument.substr(10));
    else
      files.push_back(argument);
  }
  double decode = 0, flatten = 0, scale = 0, encode = 0, write = 0, spng = 0;
  int pngs = 0;
  for (const std::string &file : files) {
    auto start = Clock::now();
    vips::VImage image = vips::VImage::new_from_file(
        file.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    image = image.copy_memory();
    decode += since(start);

    start = Clock::now();
    if (image.has_alpha())
      image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255}))
                  .copy_memory();
    flatten += since(start);

    start = Clock::now();
    if (image.width() > width)
      image = image
                  .resize(double(width) / image.width(),
                          vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3))
                  .copy_memory();
    scale += since(start);

    start = Clock::now();
    VipsBlob *blob =
        image.jpegsave_buffer(vips::VImage::option()->set("Q", quality)->set("strip", true));
    encode += since(start);

    start = Clock::now();
    std::size_t length = 0;
    const void *data = vips_blob_get(blob, &length);
    std::string out = "/tmp/kestrova-media-stages.jpg";
    std::ofstream(out, std::ios::binary)
        .write(static_cast<const char *>(data), std::streamsize(length));
    vips_area_unref(VIPS_AREA(blob));
    write += since(start);

    if (file.size() > 4 && file.substr(file.size() - 4) == ".png") {
      start = Clock::now();
      if (spngDecode(file)) {
        spng += since(start);
        ++pngs;
      }
    }
  }
  double total = decode + flatten + scale + encode + write;
  auto line = [&](const char *name, double ms) {
    std::printf("| %s | %.1f | %.0f%% |\n", name, ms / double(files.size()), 100 * ms / total);
  };
  std::printf("| stage (libvips, one thread) | ms per file | share |\n|---|---:|---:|\n");
  line("decode", decode);
  line("flatten", flatten);
  line("scale", scale);
  line("encode", encode);
  line("write", write);
  if (pngs > 0)
    std::printf("\nPNG decode by libspng alone: %.1f ms per file (%d files)\n", spng / pngs, pngs);
  vips_shutdown();
  return 0;
}
