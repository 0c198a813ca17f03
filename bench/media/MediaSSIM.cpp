// Measures how faithful a scaled JPEG is to its source: the source is
// flattened over a background, scaled to the output's size with a Lanczos-3
// kernel as the reference, and compared with the output by SSIM on luma
// (Gaussian window, sigma 1.5, 11 x 11; the usual constants for 8-bit data).
//
//   bench_media_ssim [--background=white|black] SOURCE OUTPUT [SOURCE OUTPUT ...]
//
// Prints one line per pair, "SSIM<TAB>OUTPUT", then "mean<TAB>MEAN".

#include <vips/vips8>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace kestrova::bench {
namespace {

struct Plane {
  int width = 0, height = 0;
  std::vector<float> values;
  float at(int x, int y) const { return values[std::size_t(y) * width + x]; }
};

/// Rec. 601 luma of an 8-bit sRGB image (grey images are their own luma).
Plane luma(vips::VImage image) {
  if (image.bands() == 2 || image.bands() == 4)
    image = image.extract_band(0, vips::VImage::option()->set("n", image.bands() - 1));
  image = image.cast(VIPS_FORMAT_UCHAR);
  Plane plane{image.width(), image.height(), {}};
  std::size_t size = 0;
  void *memory = image.write_to_memory(&size);
  const auto *bytes = static_cast<const unsigned char *>(memory);
  int bands = image.bands();
  plane.values.resize(std::size_t(plane.width) * plane.height);
  for (std::size_t i = 0; i < plane.values.size(); ++i) {
    const unsigned char *p = bytes + i * bands;
    plane.values[i] = bands >= 3 ? 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2] : float(p[0]);
  }
  g_free(memory);
  return plane;
}

/// Separable Gaussian blur keeping only the positions where the whole window fits.
Plane blur(const Plane &in) {
  constexpr int radius = 5;
  float kernel[2 * radius + 1];
  float total = 0;
  for (int i = -radius; i <= radius; ++i)
    total += kernel[i + radius] = std::exp(-float(i * i) / (2 * 1.5f * 1.5f));
  for (float &k : kernel)
    k /= total;
  Plane rows{in.width - 2 * radius, in.height, {}};
  rows.values.resize(std::size_t(rows.width) * rows.height);
  for (int y = 0; y < rows.height; ++y)
    for (int x = 0; x < rows.width; ++x) {
      float sum = 0;
      for (int i = 0; i <= 2 * radius; ++i)
        sum += kernel[i] * in.at(x + i, y);
      rows.values[std::size_t(y) * rows.width + x] = sum;
    }
  Plane out{rows.width, in.height - 2 * radius, {}};
  out.values.resize(std::size_t(out.width) * out.height);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      float sum = 0;
      for (int i = 0; i <= 2 * radius; ++i)
        sum += kernel[i] * rows.at(x, y + i);
      out.values[std::size_t(y) * out.width + x] = sum;
    }
  return out;
}

Plane product(const Plane &a, const Plane &b) {
  Plane out{a.width, a.height, std::vector<float>(a.values.size())};
  for (std::size_t i = 0; i < a.values.size(); ++i)
    out.values[i] = a.values[i] * b.values[i];
  return out;
}

double ssim(const Plane &x, const Plane &y) {
  const double c1 = std::pow(0.01 * 255, 2), c2 = std::pow(0.03 * 255, 2);
  Plane mx = blur(x), my = blur(y);
  Plane xx = blur(product(x, x)), yy = blur(product(y, y)), xy = blur(product(x, y));
  double sum = 0;
  for (std::size_t i = 0; i < mx.values.size(); ++i) {
    double ux = mx.values[i], uy = my.values[i];
    double vx = xx.values[i] - ux * ux, vy = yy.values[i] - uy * uy, cxy = xy.values[i] - ux * uy;
    sum += ((2 * ux * uy + c1) * (2 * cxy + c2)) / ((ux * ux + uy * uy + c1) * (vx + vy + c2));
  }
  return sum / double(mx.values.size());
}

vips::VImage reference(const std::string &source, int width, int height, double background) {
  vips::VImage image = vips::VImage::new_from_file(source.c_str());
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB &&
      image.interpretation() != VIPS_INTERPRETATION_B_W)
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.has_alpha())
    image =
        image.flatten(vips::VImage::option()->set("background", std::vector<double>{background}));
  image = image.resize(double(width) / image.width(),
                       vips::VImage::option()
                           ->set("vscale", double(height) / image.height())
                           ->set("kernel", VIPS_KERNEL_LANCZOS3));
  // Rounding in the scaler may leave a one-pixel difference; compare the overlap.
  return image;
}

} // namespace
} // namespace kestrova::bench

int main(int argc, char **argv) {
  using namespace kestrova::bench;
  if (VIPS_INIT(argv[0]))
    return 1;
  double background = 255;
  int first = 1;
  if (argc > 1 && std::string(argv[1]).rfind("--background=", 0) == 0) {
    background = std::string(argv[1]) == "--background=black" ? 0 : 255;
    first = 2;
  }
  if (argc - first < 2 || (argc - first) % 2 != 0) {
    std::cerr
        << "usage: bench_media_ssim [--background=white|black] SOURCE OUTPUT [SOURCE OUTPUT ...]\n";
    return 2;
  }
  double total = 0;
  int count = 0;
  for (int i = first; i + 1 < argc; i += 2) {
    vips::VImage output = vips::VImage::new_from_file(argv[i + 1]);
    Plane y = luma(output);
    Plane x = luma(reference(argv[i], output.width(), output.height(), background));
    if (x.width != y.width || x.height != y.height) {
      int w = std::min(x.width, y.width), h = std::min(x.height, y.height);
      auto crop = [&](const Plane &p) {
        Plane out{w, h, {}};
        for (int row = 0; row < h; ++row)
          for (int col = 0; col < w; ++col)
            out.values.push_back(p.at(col, row));
        return out;
      };
      x = crop(x);
      y = crop(y);
    }
    double value = ssim(x, y);
    std::printf("%.5f\t%s\n", value, argv[i + 1]);
    total += value;
    ++count;
  }
  std::printf("mean\t%.5f\n", total / count);
  vips_shutdown();
  return 0;
}
