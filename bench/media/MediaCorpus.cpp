// Writes the media benchmark corpus: UI-like Retina screenshots (some window
// captures with a soft transparent shadow), phone screenshots, photo-like
// JPEGs and one HEIC, TIFF and BMP each. Everything comes from fixed seeds and
// our own raster code, so every run writes the same bytes.
//
//   bench_media_corpus FOLDER

#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace kestrova::bench {
namespace {

/// splitmix64: tiny, fast and the same on every platform (the standard
/// distributions are not).
class Random {
public:
  // The seed is the whole state, so two generators built from the same seed give the same
  // sequence; each picture below seeds its own generator, so one picture's draws never shift
  // another's.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Each call advances the state by a fixed increment and mixes the new state through two
    // multiply-and-xorshift rounds; every other member builds on this one output.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 of the 64 bits and scales them by 2^-53 (the constant is 2^53), giving a
  // double in [0, 1) that a double holds exactly.
  double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Both ends are included: range(-1, 1) is -1 + next() % 3, so -1, 0 or 1. An empty or one-value
  // span returns low without consuming a draw, which changes what later calls see.
  int range(int low, int high) { // inclusive
    if (high <= low)
      return low;
    return low + int(next() % std::uint64_t(high - low + 1));
  }
  double between(double low, double high) { return low + (high - low) * unit(); }
  // True with probability p; p of 0 or less never succeeds and p above 1 always does. Every call
  // consumes one draw whatever the result.
  bool chance(double p) { return unit() < p; }

private:
  std::uint64_t state_;
};

struct Color {
  // Straight (not premultiplied) colour with channels in 0..1; alpha defaults to opaque. Canvas
  // premultiplies when it blends.
  float r = 0, g = 0, b = 0, a = 1;
};

// Splits a 0xRRGGBB integer into channels divided by 255: 0xff8000 gives r 1, g 128/255 (about
// 0.5), b 0. Bits above the low 24 are ignored.
Color rgb(int hex, float alpha = 1) {
  return {float((hex >> 16) & 255) / 255.f, float((hex >> 8) & 255) / 255.f,
          float(hex & 255) / 255.f, alpha};
}

Color mix(Color x, Color y, float t) {
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
          x.a + (y.a - x.a) * t};
}

float clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

/// A premultiplied float RGBA raster with anti-aliased shapes drawn from
/// signed distances, sampled at pixel centres.
class Canvas {
public:
  // Pixels start all zero, that is transparent black; layouts fill their own background first,
  // while window captures keep the transparency around the window.
  Canvas(int width, int height)
      : width_(width), height_(height), pixels_(std::size_t(width) * height * 4, 0.f) {}
  int width() const { return width_; }
  int height() const { return height_; }
  // No bounds check: the callers here clip to the canvas before asking for a pixel.
  float *pixel(int x, int y) { return &pixels_[(std::size_t(y) * width_ + x) * 4]; }
  const float *pixel(int x, int y) const { return &pixels_[(std::size_t(y) * width_ + x) * 4]; }

  // Source-over in premultiplied form: the stored value becomes colour × alpha plus the old value
  // × (1 − alpha), with alpha = c.a × coverage. Opaque white at coverage 0.5 over a transparent
  // pixel stores (0.5, 0.5, 0.5, 0.5), which bytes(4) turns back into white at alpha 128.
  void blend(int x, int y, Color c, float coverage) {
    float alpha = c.a * coverage;
    if (alpha <= 0)
      return;
    float *p = pixel(x, y);
    float keep = 1 - alpha;
    p[0] = c.r * alpha + p[0] * keep;
    p[1] = c.g * alpha + p[1] * keep;
    p[2] = c.b * alpha + p[2] * keep;
    p[3] = alpha + p[3] * keep;
  }

  /// Calls coverage(px, py) for pixel centres inside the box and blends.
  template <typename Coverage>
  void shade(float x0, float y0, float x1, float y1, Color c, Coverage coverage) {
    // The box is widened by one pixel on each side so partly covered edge pixels are visited, then
    // clipped to the canvas: x0 = 10.3 and x1 = 20.7 visit columns 9 to 22. Coverage above 1 is
    // capped, and zero or negative coverage skips the pixel.
    int ix0 = std::max(0, int(std::floor(x0)) - 1), iy0 = std::max(0, int(std::floor(y0)) - 1);
    int ix1 = std::min(width_ - 1, int(std::ceil(x1)) + 1),
        iy1 = std::min(height_ - 1, int(std::ceil(y1)) + 1);
    for (int y = iy0; y <= iy1; ++y)
      for (int x = ix0; x <= ix1; ++x) {
        float cov = coverage(float(x) + 0.5f, float(y) + 0.5f);
        if (cov > 0)
          blend(x, y, c, std::min(cov, 1.f));
      }
  }

  void fill(float x0, float y0, float x1, float y1, Color c) {
    shade(x0, y0, x1, y1, c, [&](float px, float py) {
      // Coverage is the overlap of the pixel's unit square with the rectangle, per axis,
      // multiplied: with x0 = 10.3 the pixel centred at 10.5 spans 10..11 and overlaps 0.7 of it,
      // while a pixel wholly inside gets 1 × 1.
      float cx = clamp01(std::min(px + 0.5f, x1) - std::max(px - 0.5f, x0));
      float cy = clamp01(std::min(py + 0.5f, y1) - std::max(py - 0.5f, y0));
      return cx * cy;
    });
  }

  // Signed distance from a point to a box with corners rounded by r: negative inside, zero on the
  // outline, positive outside. The box is shrunk by r on every side, the distance to that inner
  // box is taken (the outside part plus the negative inside part), and r is subtracted back.
  static float roundBox(float px, float py, float x0, float y0, float x1, float y1, float r) {
    float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    float hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 - r;
    float qx = std::fabs(px - cx) - hx, qy = std::fabs(py - cy) - hy;
    float ox = std::max(qx, 0.f), oy = std::max(qy, 0.f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.f) - r;
  }

  void roundRect(float x0, float y0, float x1, float y1, float r, Color c) {
    // 0.5 minus the distance gives a one-pixel ramp across the edge: a pixel centre 0.5 or more
    // inside is fully covered, one 0.5 or more outside not at all, and one on the outline half.
    shade(x0, y0, x1, y1, c,
          [&](float px, float py) { return clamp01(0.5f - roundBox(px, py, x0, y0, x1, y1, r)); });
  }

  void roundRectBorder(float x0, float y0, float x1, float y1, float r, float t, Color c) {
    shade(x0, y0, x1, y1, c, [&](float px, float py) {
      // The outline box is inset by t/2 so a stroke of width t stays inside the given rectangle;
      // |d| − t/2 is the distance to that band, whichever side of the outline the pixel is on.
      float d = roundBox(px, py, x0 + t / 2, y0 + t / 2, x1 - t / 2, y1 - t / 2, r);
      return clamp01(0.5f - (std::fabs(d) - t / 2));
    });
  }

  void circle(float cx, float cy, float radius, Color c) {
    shade(cx - radius, cy - radius, cx + radius, cy + radius, c, [&](float px, float py) {
      // The same one-pixel ramp, on the distance from the pixel centre to the circle's outline.
      return clamp01(0.5f - (std::hypot(px - cx, py - cy) - radius));
    });
  }

  void ring(float cx, float cy, float radius, float t, Color c) {
    // A band of width t centred on the radius; the box is padded by t, more than the t/2 the band
    // reaches, and shade's extra pixel covers the ramp.
    shade(cx - radius - t, cy - radius - t, cx + radius + t, cy + radius + t, c,
          [&](float px, float py) {
            return clamp01(0.5f - (std::fabs(std::hypot(px - cx, py - cy) - radius) - t / 2));
          });
  }

  void line(float ax, float ay, float bx, float by, float t, Color c) {
    // The box is padded by half the thickness plus one pixel for the anti-aliasing ramp.
    float h = t / 2 + 1;
    shade(std::min(ax, bx) - h, std::min(ay, by) - h, std::max(ax, bx) + h, std::max(ay, by) + h, c,
          [&](float px, float py) {
            float dx = bx - ax, dy = by - ay;
            float len2 = dx * dx + dy * dy;
            // s is the projection of the pixel centre onto the segment, clamped to 0..1, so beyond
            // the ends the distance is to the nearest end point and the ends come out round; a
            // zero-length segment uses s = 0 and draws a dot.
            float s = len2 > 0 ? clamp01(((px - ax) * dx + (py - ay) * dy) / len2) : 0;
            float d = std::hypot(px - ax - s * dx, py - ay - s * dy) - t / 2;
            return clamp01(0.5f - d);
          });
  }

  void verticalGradient(float x0, float y0, float x1, float y1, Color top, Color bottom) {
    // Rows are whole pixels (y0 and y1 truncated), each filled with the colour at its centre, t =
    // (y + 0.5 − y0) / (y1 − y0): for y0 = 0 and y1 = 100, row 0 gets t = 0.005 and row 99 t =
    // 0.995. The left and right edges still get fill's anti-aliasing.
    int iy0 = std::max(0, int(y0)), iy1 = std::min(height_, int(y1));
    for (int y = iy0; y < iy1; ++y) {
      float t = (float(y) + 0.5f - y0) / (y1 - y0);
      fill(x0, float(y), x1, float(y + 1), mix(top, bottom, t));
    }
  }

  /// Draws another canvas at (x, y) through a rounded-corner mask.
  void composite(const Canvas &source, int x, int y, float radius) {
    // Source-over using the source's premultiplied pixels; the corner mask scales all four
    // channels, so nothing of the source shows outside its rounded corners. Pixels falling off
    // this canvas are skipped, so a source may overhang the edges.
    float w = float(source.width()), h = float(source.height());
    for (int sy = 0; sy < source.height(); ++sy) {
      int dy = y + sy;
      if (dy < 0 || dy >= height_)
        continue;
      for (int sx = 0; sx < source.width(); ++sx) {
        int dx = x + sx;
        if (dx < 0 || dx >= width_)
          continue;
        float mask = 1;
        // The mask is computed only within radius of an edge, where a corner can be; deeper
        // inside, roundBox would give full coverage anyway.
        if (radius > 0 &&
            (sx < radius || sy < radius || sx > w - radius - 1 || sy > h - radius - 1))
          mask = clamp01(0.5f - roundBox(float(sx) + 0.5f, float(sy) + 0.5f, 0, 0, w, h, radius));
        const float *s = source.pixel(sx, sy);
        float *d = pixel(dx, dy);
        float a = s[3] * mask, keep = 1 - a;
        d[0] = s[0] * mask + d[0] * keep;
        d[1] = s[1] * mask + d[1] * keep;
        d[2] = s[2] * mask + d[2] * keep;
        d[3] = a + d[3] * keep;
      }
    }
  }

  /// A soft drop shadow under a rounded rectangle: its mask blurred by three
  /// box passes (close to a Gaussian of the given sigma), in black.
  void shadow(float x0, float y0, float x1, float y1, float radius, float offsetY, float sigma,
              float opacity) {
    // The mask spans the whole canvas, not just the rectangle, so the blur can spread past the
    // shape; it holds the rectangle's coverage shifted down by offsetY.
    std::vector<float> mask(std::size_t(width_) * height_, 0.f);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x)
        mask[std::size_t(y) * width_ + x] =
            clamp01(0.5f - roundBox(float(x) + 0.5f, float(y) + 0.5f, x0, y0 + offsetY, x1,
                                    y1 + offsetY, radius));
    // Box width for three box passes standing in for a Gaussian of sigma: sqrt(12σ²/3 + 1), at
    // least 1. For sigma 28 that is sqrt(3137) ≈ 56; half is 28 and the window actually averaged
    // is 2 × 28 + 1 = 57 samples.
    int box = std::max(1, int(std::lround(std::sqrt(12 * sigma * sigma / 3 + 1))));
    int half = box / 2;
    // Scratch copy of one row or column, sized for the longer side.
    std::vector<float> line(std::max(width_, height_));
    // One box blur over `lines` lines of `count` samples, samples `stride` apart and lines
    // `lineStride` apart: (width, 1, height, width) blurs rows, (height, width, width, 1) columns.
    // Each line is copied first so the running sum reads unblurred values while results go back in
    // place. Samples beyond the canvas count as zero, so shadows fade towards the edges.
    auto pass = [&](int count, int stride, int lines, int lineStride) {
      for (int l = 0; l < lines; ++l) {
        float *base = &mask[std::size_t(l) * lineStride];
        for (int i = 0; i < count; ++i)
          line[i] = base[std::size_t(i) * stride];
        float sum = 0;
        // Seeds the sum with samples −half−1 to half−1; the first step adds sample half and drops
        // sample −half−1, leaving the window −half..half centred on sample 0.
        for (int i = -half - 1; i < half; ++i)
          sum += (i >= 0 && i < count) ? line[i] : 0.f;
        for (int i = 0; i < count; ++i) {
          int in = i + half, out = i - half - 1;
          sum += (in < count ? line[in] : 0.f) - (out >= 0 ? line[out] : 0.f);
          base[std::size_t(i) * stride] = sum / float(2 * half + 1);
        }
      }
    };
    // Three rounds of rows then columns; three repeated box blurs come close to a Gaussian, which
    // is what the width above assumes.
    for (int repeat = 0; repeat < 3; ++repeat) {
      pass(width_, 1, height_, width_);
      pass(height_, width_, width_, 1);
    }
    // Blends black with the blurred coverage scaled by opacity, over whatever is already drawn.
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x)
        blend(x, y, Color{0, 0, 0, opacity}, mask[std::size_t(y) * width_ + x]);
  }

  /// 8-bit straight-alpha samples, 3 or 4 bands.
  std::vector<std::uint8_t> bytes(int bands) const {
    // For 4 bands the premultiplied colour is divided by alpha to get straight samples, zero alpha
    // giving black; for 3 bands the premultiplied values go out unchanged, which equals the
    // picture composited over black. A pixel stored as (0.5, 0.5, 0.5, 0.5) becomes 255, 255, 255,
    // 128 with 4 bands and 128, 128, 128 with 3.
    std::vector<std::uint8_t> out(std::size_t(width_) * height_ * bands);
    for (std::size_t i = 0; i < std::size_t(width_) * height_; ++i) {
      const float *p = &pixels_[i * 4];
      float a = p[3];
      for (int c = 0; c < 3; ++c) {
        float v = bands == 4 ? (a > 0 ? p[c] / a : 0.f) : p[c];
        out[i * bands + c] = std::uint8_t(std::lround(clamp01(v) * 255));
      }
      if (bands == 4)
        out[i * bands + 3] = std::uint8_t(std::lround(clamp01(a) * 255));
    }
    return out;
  }

private:
  int width_, height_;
  std::vector<float> pixels_;
};

// ---- Value noise, for photo-like textures and pictures inside the UI. ----

float hashNoise(int x, int y, std::uint32_t seed) {
  // A pure integer hash of the lattice point and seed with unsigned wrap-around; its low 24 bits
  // are scaled to 0..1, both ends included.
  std::uint32_t h =
      std::uint32_t(x) * 374761393u + std::uint32_t(y) * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  h ^= h >> 16;
  return float(h & 0xFFFFFF) / float(0xFFFFFF);
}

// Bilinear blend of the four surrounding lattice values, with weights passed through 3f² − 2f³ so
// the slope is zero at lattice points and no grid lines show. At integer coordinates the result is
// exactly that point's hash.
float valueNoise(float x, float y, std::uint32_t seed) {
  int ix = int(std::floor(x)), iy = int(std::floor(y));
  float fx = x - float(ix), fy = y - float(iy);
  fx = fx * fx * (3 - 2 * fx);
  fy = fy * fy * (3 - 2 * fy);
  float a = hashNoise(ix, iy, seed), b = hashNoise(ix + 1, iy, seed);
  float c = hashNoise(ix, iy + 1, seed), d = hashNoise(ix + 1, iy + 1, seed);
  return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

// Each octave raises the frequency by 2.03 and halves the weight, with its own seed offset;
// dividing by the summed weights keeps the result in 0..1. With 2 octaves the weights are 0.5 and
// 0.25, so the sum is divided by 0.75.
float fractal(float x, float y, int octaves, std::uint32_t seed) {
  float sum = 0, amplitude = 0.5f, total = 0;
  for (int o = 0; o < octaves; ++o) {
    sum += valueNoise(x, y, seed + std::uint32_t(o) * 101u) * amplitude;
    total += amplitude;
    x *= 2.03f;
    y *= 2.03f;
    amplitude *= 0.5f;
  }
  return sum / total;
}

/// A landscape-like picture: sky gradient, fractal hills, foliage texture and
/// sensor grain. Used for photos and for pictures shown inside screenshots.
void paintPhoto(Canvas &canvas, int x0, int y0, int w, int h, std::uint32_t seed, float grain) {
  // The four colours and the horizon take the first five draws; after that the picture depends
  // only on seed and size, since hills, clouds, texture and grain come from the noise functions.
  Random random(seed);
  Color skyTop = mix(rgb(0x3a6fb0), rgb(0xe59a5c), float(random.unit() * 0.6));
  Color skyBottom = mix(rgb(0xbcd6ee), rgb(0xf6d7a7), float(random.unit()));
  Color near = mix(rgb(0x2f5d2a), rgb(0x6b4f2a), float(random.unit()));
  Color far = mix(rgb(0x6f8aa0), rgb(0x5d7f56), float(random.unit()));
  float horizon = float(random.between(0.35, 0.6));
  // Noise frequency is set relative to the picture width, so a 180-pixel thumbnail and a
  // 4032-pixel photo show the same features at their own scale.
  float scale = 6.f / float(w);
  std::vector<float> hills(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x)
    hills[std::size_t(x)] =
        horizon + (fractal(float(x) / float(w) * 3, 0.5f, 5, seed) - 0.5f) * 0.35f;
  for (int y = 0; y < h; ++y) {
    float v = float(y) / float(h);
    for (int x = 0; x < w; ++x) {
      float hill = hills[std::size_t(x)];
      Color c;
      // v runs from 0 at the top to just under 1 at the bottom; above the column's hill line is
      // sky, whitened where the cloud noise passes 0.55, and below it ground.
      if (v < hill) {
        c = mix(skyTop, skyBottom, v / hill);
        float cloud = fractal(float(x) * scale, float(y) * scale * 2.5f, 6, seed + 7);
        c = mix(c, rgb(0xffffff), clamp01((cloud - 0.55f) * 2.5f) * 0.8f);
      } else {
        // depth goes from 0 at the hill line to about 1 at the bottom; the 1e-3 keeps the division
        // finite if a hill reaches the bottom edge.
        float depth = clamp01((v - hill) / (1 - hill + 1e-3f));
        float tex = fractal(float(x) * scale * 4, float(y) * scale * 4, 7, seed + 13);
        c = mix(far, near, depth);
        c = mix(c, rgb(0x101a0c), (1 - tex) * 0.55f);
        c = mix(c, rgb(0xd9c27a), clamp01((tex - 0.62f) * 3) * 0.5f);
      }
      if (grain > 0) {
        // The same offset on all three channels, within ±grain/2, so the grain has no colour of
        // its own.
        float n = (hashNoise(x, y, seed + 99) - 0.5f) * grain;
        c.r += n;
        c.g += n;
        c.b += n;
      }
      // Pixels are written opaque, replacing rather than blending, and clipped, so a picture may
      // be placed partly off the canvas.
      int px = x0 + x, py = y0 + y;
      if (px >= 0 && py >= 0 && px < canvas.width() && py < canvas.height()) {
        float *p = canvas.pixel(px, py);
        p[0] = clamp01(c.r);
        p[1] = clamp01(c.g);
        p[2] = clamp01(c.b);
        p[3] = 1;
      }
    }
  }
}

// ---- Text-like strokes: an invented alphabet of anti-aliased glyphs. ----

struct Stroke {
  float ax, ay, bx, by; // in em units, y up from the baseline; ring when ax < -9
  // radius matters only for rings, whose centre is bx, by; line strokes set it to 0.
  float radius;
};

struct Glyph {
  // Distance to the next glyph's origin in em units; for letters it includes 0.12 em of space
  // after the strokes.
  float advance;
  std::vector<Stroke> strokes;
};

const std::vector<Glyph> &alphabet() {
  // Built once on first use from a fixed seed: 36 glyphs, of which 26 to 35 are digits sharing one
  // advance so numbers keep a fixed width.
  static const std::vector<Glyph> glyphs = [] {
    std::vector<Glyph> result;
    Random random(0xA1FA);
    for (int i = 0; i < 36; ++i) {
      Glyph glyph;
      float w = float(random.between(0.32, 0.55));
      glyph.advance = w + 0.12f;
      float x = 0.04f;
      // The width, tall and descender draws happen for digits too, before the override below, so
      // digits consume the same draws letters would.
      bool tall = random.chance(0.35), descender = !tall && random.chance(0.2);
      if (i >= 26) { // digits: tall, uniform width
        w = 0.46f;
        glyph.advance = 0.58f;
        tall = true;
        descender = false;
      }
      // Heights are in em above the baseline: 0.72 for tall glyphs, 0.5 otherwise, and −0.22 below
      // the baseline for descenders.
      float top = tall ? 0.72f : 0.5f, bottom = descender ? -0.22f : 0.f;
      // One of five stroke patterns; ring strokes carry −10 in ax as the marker drawGlyph tests
      // for.
      switch (random.range(0, 4)) {
      case 0: // bowl and stem
        glyph.strokes.push_back({-10, 0, x + w / 2, 0.25f, w / 2});
        glyph.strokes.push_back({x + w, bottom, x + w, top, 0});
        break;
      case 1: // two stems and an arch
        glyph.strokes.push_back({x, 0, x, top, 0});
        glyph.strokes.push_back({x, 0.42f, x + w / 2, 0.5f, 0});
        glyph.strokes.push_back({x + w / 2, 0.5f, x + w, 0.4f, 0});
        glyph.strokes.push_back({x + w, 0.4f, x + w, bottom, 0});
        break;
      case 2: // diagonals
        glyph.strokes.push_back({x, top, x + w / 2, bottom, 0});
        glyph.strokes.push_back({x + w / 2, bottom, x + w, top, 0});
        break;
      case 3: // bars
        glyph.strokes.push_back({x, top, x + w, top, 0});
        glyph.strokes.push_back({x + w / 2, top, x + w / 2, bottom, 0});
        glyph.strokes.push_back({x, 0, x + w, 0, 0});
        break;
      default: // open bowl
        glyph.strokes.push_back({-10, 0, x + w / 2, 0.25f, w / 2});
        glyph.strokes.push_back({x, 0.25f, x + w, 0.25f, 0});
        if (tall)
          glyph.strokes.push_back({x, 0.25f, x, top, 0});
        break;
      }
      result.push_back(glyph);
    }
    return result;
  }();
  return glyphs;
}

/// Draws one glyph with its baseline at y; returns the advance in pixels.
float drawGlyph(Canvas &canvas, int index, float x, float y, float size, float weight, Color c) {
  // Any index wraps modulo the alphabet size. Em coordinates have y up while the canvas has y
  // down, hence y − by × size; stroke thickness is size × weight.
  const Glyph &glyph = alphabet()[std::size_t(index) % alphabet().size()];
  float t = size * weight;
  for (const Stroke &s : glyph.strokes) {
    if (s.ax < -9)
      canvas.ring(x + s.bx * size, y - s.by * size, s.radius * size, t, c);
    else
      canvas.line(x + s.ax * size, y - s.ay * size, x + s.bx * size, y - s.by * size, t, c);
  }
  return glyph.advance * size;
}

/// Words of random glyphs from x until maxX; returns where the text ended.
float drawWords(Canvas &canvas, Random &random, float x, float y, float size, float maxX, Color c,
                float weight = 0.085f, int maxWords = 1000) {
  // Each word takes 1 to 9 letters from the first 26 glyphs (never digits) and is measured before
  // drawing; the first word that does not fit ends the text, though its draws are already
  // consumed. Words are 0.3 em apart, and the returned x includes the space after the last word.
  for (int word = 0; word < maxWords; ++word) {
    int letters = random.range(1, 9);
    float width = 0;
    std::vector<int> indices;
    for (int i = 0; i < letters; ++i) {
      indices.push_back(random.range(0, 25));
      width += alphabet()[std::size_t(indices.back())].advance * size;
    }
    if (x + width > maxX)
      break;
    for (int index : indices)
      x += drawGlyph(canvas, index, x, y, size, weight, c);
    x += size * 0.3f;
  }
  return x;
}

float drawNumber(Canvas &canvas, Random &random, float x, float y, float size, int digits, Color c,
                 float weight = 0.085f) {
  // Digits are glyphs 26 to 35; unlike drawWords there is no width limit.
  for (int i = 0; i < digits; ++i)
    x += drawGlyph(canvas, 26 + random.range(0, 9), x, y, size, weight, c);
  return x;
}

// ---- UI pieces. ----

struct Theme {
  bool dark;
  // Colours for one window; only accent is drawn at random, the rest are fixed per light or dark
  // theme.
  Color window, sidebar, panel, text, secondary, separator, accent, control;
};

Theme theme(bool dark, Random &random) {
  // The accent is drawn before dark is tested, so both themes consume one draw.
  const int accents[] = {0x0a84ff, 0x30b158, 0xff9f0a, 0xbf5af2, 0xff375f, 0x64d2ff};
  Color accent = rgb(accents[random.range(0, 5)]);
  if (dark)
    return {true,          rgb(0x1e1e1e), rgb(0x2a2a2c), rgb(0x323234), rgb(0xe8e8e8),
            rgb(0x98989d), rgb(0x3d3d3f), accent,        rgb(0x48484a)};
  return {false,         rgb(0xffffff), rgb(0xf0eff4), rgb(0xf7f7f9), rgb(0x1d1d1f),
          rgb(0x86868b), rgb(0xdcdce0), accent,        rgb(0xe5e5ea)};
}

// One of four small shapes inside the size × size square at x, y; the choice consumes one draw.
void icon(Canvas &canvas, Random &random, float x, float y, float size, Color color) {
  switch (random.range(0, 3)) {
  case 0:
    canvas.roundRect(x, y, x + size, y + size, size * 0.22f, color);
    canvas.line(x + size * 0.3f, y + size * 0.5f, x + size * 0.7f, y + size * 0.5f, size * 0.1f,
                rgb(0xffffff));
    canvas.line(x + size * 0.5f, y + size * 0.3f, x + size * 0.5f, y + size * 0.7f, size * 0.1f,
                rgb(0xffffff));
    break;
  case 1:
    canvas.circle(x + size / 2, y + size / 2, size / 2, color);
    canvas.ring(x + size / 2, y + size / 2, size * 0.22f, size * 0.08f, rgb(0xffffff));
    break;
  case 2:
    canvas.roundRectBorder(x, y + size * 0.15f, x + size, y + size * 0.85f, size * 0.12f,
                           size * 0.08f, color);
    canvas.line(x + size * 0.2f, y + size * 0.4f, x + size * 0.8f, y + size * 0.4f, size * 0.07f,
                color);
    break;
  default:
    canvas.line(x + size * 0.1f, y + size * 0.55f, x + size * 0.4f, y + size * 0.85f, size * 0.11f,
                color);
    canvas.line(x + size * 0.4f, y + size * 0.85f, x + size * 0.9f, y + size * 0.15f, size * 0.11f,
                color);
    break;
  }
}

// A bar of the given height across the top: gradient, a 2-pixel separator at its bottom, three
// circles on the left, up to three title words near the centre and four icons from the right edge.
void titleBar(Canvas &c, Random &random, const Theme &t, float height) {
  c.verticalGradient(0, 0, float(c.width()), height, t.dark ? rgb(0x3a3a3c) : rgb(0xf6f6f6),
                     t.dark ? rgb(0x2c2c2e) : rgb(0xe8e8e8));
  c.fill(0, height - 2, float(c.width()), height, t.separator);
  const int lights[] = {0xff5f57, 0xfebc2e, 0x28c840};
  for (int i = 0; i < 3; ++i)
    c.circle(40 + float(i) * 40, height / 2, 12, rgb(lights[i]));
  float mid = float(c.width()) / 2;
  drawWords(c, random, mid - 160, height / 2 + 10, 27, mid + 200, t.text, 0.1f, 3);
  for (int i = 0; i < 4; ++i)
    icon(c, random, float(c.width()) - 80 - float(i) * 70, height / 2 - 18, 36, t.secondary);
}

// Rows are 68 pixels apart until 60 pixels from the bottom; rows 0, 7, 14 and so on are section
// headings 56 pixels tall. The selected row is drawn from 2 to 8; a draw of 7 lands on a heading,
// which is skipped before the highlight, so then no row is highlighted.
void sidebar(Canvas &c, Random &random, const Theme &t, float y0, float width) {
  c.fill(0, y0, width, float(c.height()), t.sidebar);
  c.fill(width - 2, y0, width, float(c.height()), t.separator);
  float y = y0 + 50;
  int selected = random.range(2, 8);
  for (int row = 0; y < float(c.height()) - 60; ++row) {
    if (row % 7 == 0) {
      drawWords(c, random, 36, y + 20, 22, width - 30, t.secondary, 0.11f, 2);
      y += 56;
      continue;
    }
    if (row == selected)
      c.roundRect(16, y - 10, width - 16, y + 54, 12, t.accent);
    Color text = row == selected ? rgb(0xffffff) : t.text;
    icon(c, random, 40, y + 4, 34, row == selected ? rgb(0xffffff) : t.accent);
    drawWords(c, random, 96, y + 32, 27, width - 30, text, 0.085f, random.range(1, 3));
    y += 68;
  }
}

void codeEditor(Canvas &c, Random &random, const Theme &t) {
  c.fill(0, 0, float(c.width()), float(c.height()), t.dark ? rgb(0x1f1f24) : rgb(0xffffff));
  titleBar(c, random, t, 100);
  float side = 520;
  sidebar(c, random, t, 100, side);
  c.fill(side, 100, float(c.width()), 170, t.panel);
  for (int tab = 0; tab < 4; ++tab) {
    float x = side + float(tab) * 330;
    if (tab == 0)
      c.fill(x, 100, x + 330, 170, t.dark ? rgb(0x1f1f24) : rgb(0xffffff));
    drawWords(c, random, x + 30, 146, 25, x + 300, tab == 0 ? t.text : t.secondary, 0.085f, 2);
  }
  const int keywords[] = {0xc678dd, 0xd73a49, 0x0451a5, 0xa626a4};
  const int strings[] = {0xe5a550, 0x50a14f, 0xa31515, 0xce9178};
  Color keyword = rgb(keywords[random.range(0, 3)]), string = rgb(strings[random.range(0, 3)]);
  Color comment = t.dark ? rgb(0x6a9955) : rgb(0x008000);
  float y = 230;
  int indent = 0;
  for (int line = 1; y < float(c.height()) - 70; ++line, y += 46) {
    // Line numbers come from a generator seeded with the line number, apart from the main stream,
    // so a given line always shows the same digits and the main stream's draws do not depend on
    // them.
    Random digits{std::uint64_t(line)};
    drawNumber(c, digits, side + 30, y, 24, line < 10 ? 1 : (line < 100 ? 2 : 3), t.secondary);
    // About 12% of lines keep only their number and stay blank.
    if (random.chance(0.12))
      continue;
    // Indentation moves by −1, 0 or +1 per line and stays between 0 and 5 steps of 60 pixels.
    indent = std::clamp(indent + random.range(-1, 1), 0, 5);
    float x = side + 140 + float(indent) * 60;
    float limit = float(c.width()) - 60;
    if (random.chance(0.15)) {
      drawWords(c, random, x, y, 27, std::min(limit, x + 1400), comment, 0.08f,
                random.range(3, 10));
      continue;
    }
    int tokens = random.range(1, 6);
    // Tokens stop once less than 300 pixels remain; the first takes the keyword colour, later ones
    // the string colour a quarter of the time.
    for (int i = 0; i < tokens && x < limit - 300; ++i) {
      Color color = i == 0 ? keyword : (random.chance(0.25) ? string : t.text);
      x = drawWords(c, random, x, y, 27, limit, color, 0.08f, 1);
      if (random.chance(0.3)) {
        c.line(x, y - 16, x + 10, y - 16, 4, t.secondary);
        x += 24;
      }
    }
  }
  // A 50-pixel strip in the accent along the bottom, with up to five words on it.
  c.fill(0, float(c.height()) - 50, float(c.width()), float(c.height()), t.accent);
  drawWords(c, random, 30, float(c.height()) - 16, 23, 900, rgb(0xffffff), 0.09f, 5);
}

void webPage(Canvas &c, Random &random, const Theme &t) {
  c.fill(0, 0, float(c.width()), float(c.height()), t.window);
  titleBar(c, random, t, 100);
  c.fill(0, 100, float(c.width()), 190, t.panel);
  c.roundRect(300, 116, float(c.width()) - 300, 174, 16, t.control);
  drawWords(c, random, 350, 156, 26, float(c.width()) - 400, t.secondary, 0.08f, 4);
  float w = float(c.width());
  c.fill(0, 190, w, 300, t.window);
  c.fill(0, 298, w, 300, t.separator);
  drawWords(c, random, 120, 262, 40, 600, t.text, 0.14f, 1);
  for (int i = 0; i < 5; ++i)
    drawWords(c, random, w - 1300 + float(i) * 230, 258, 26, w - 1100 + float(i) * 230, t.text,
              0.085f, 1);
  // The hero band runs from 300 down by 32% of the window height; the picture inside it takes 80%
  // of that band's height.
  float heroBottom = 300 + float(c.height()) * 0.32f;
  c.verticalGradient(0, 300, w, heroBottom, t.accent, mix(t.accent, rgb(0x000000), 0.45f));
  drawWords(c, random, 160, 520, 80, w * 0.5f, rgb(0xffffff), 0.12f, 4);
  drawWords(c, random, 160, 600, 34, w * 0.45f, mix(rgb(0xffffff), t.accent, 0.2f), 0.08f, 8);
  c.roundRect(160, 660, 520, 740, 40, rgb(0xffffff));
  drawWords(c, random, 210, 712, 28, 500, t.accent, 0.1f, 2);
  int pictureW = int(w * 0.36f), pictureH = int((heroBottom - 300) * 0.8f);
  paintPhoto(c, int(w * 0.58f), 340, pictureW, pictureH, std::uint32_t(random.next()), 0.04f);
  float y = heroBottom + 110;
  float cardW = (w - 160 * 2 - 60 * 2) / 3;
  for (int card = 0; card < 3; ++card) {
    float x = 160 + float(card) * (cardW + 60);
    // Cards reach 40 pixels below the window, where shade clips them, so only their top corners
    // show rounded.
    c.roundRect(x, y, x + cardW, float(c.height()) + 40, 24, t.panel);
    c.roundRectBorder(x, y, x + cardW, float(c.height()) + 40, 24, 2, t.separator);
    icon(c, random, x + 40, y + 40, 64, t.accent);
    drawWords(c, random, x + 40, y + 170, 38, x + cardW - 40, t.text, 0.12f, 3);
    for (float ly = y + 230; ly < float(c.height()) - 20; ly += 48)
      drawWords(c, random, x + 40, ly, 27, x + cardW - 40, t.secondary, 0.08f);
  }
}

void settingsPane(Canvas &c, Random &random, const Theme &t) {
  c.fill(0, 0, float(c.width()), float(c.height()), t.window);
  titleBar(c, random, t, 100);
  float side = 600;
  sidebar(c, random, t, 100, side);
  float x0 = side + 120, x1 = float(c.width()) - 120;
  float y = 200;
  drawWords(c, random, x0, y, 52, x1, t.text, 0.13f, 2);
  y += 60;
  // Groups of 2 to 5 rows, 96 pixels each, are stacked with a footnote line after each until 200
  // pixels from the bottom.
  while (y < float(c.height()) - 200) {
    int rows = random.range(2, 5);
    float groupBottom = y + float(rows) * 96;
    c.roundRect(x0, y, x1, groupBottom, 20, t.panel);
    c.roundRectBorder(x0, y, x1, groupBottom, 20, 2, t.separator);
    for (int row = 0; row < rows; ++row) {
      float ry = y + float(row) * 96;
      if (row > 0)
        c.fill(x0 + 40, ry, x1, ry + 2, t.separator);
      drawWords(c, random, x0 + 40, ry + 60, 28, x0 + 900, t.text, 0.085f, random.range(1, 4));
      // Half the rows end in a switch (on with probability 0.6: accent track, knob on the right),
      // the rest in a value and a chevron.
      if (random.chance(0.5)) {
        bool on = random.chance(0.6);
        c.roundRect(x1 - 150, ry + 26, x1 - 40, ry + 72, 23, on ? t.accent : t.control);
        c.circle(on ? x1 - 63 : x1 - 127, ry + 49, 20, rgb(0xffffff));
      } else {
        drawWords(c, random, x1 - 420, ry + 60, 28, x1 - 80, t.secondary, 0.085f, 2);
        c.line(x1 - 66, ry + 38, x1 - 54, ry + 50, 5, t.secondary);
        c.line(x1 - 54, ry + 50, x1 - 66, ry + 62, 5, t.secondary);
      }
    }
    y = groupBottom + 30;
    drawWords(c, random, x0 + 20, y + 24, 23, x1 - 300, t.secondary, 0.08f);
    y += 80;
  }
}

void chatApp(Canvas &c, Random &random, const Theme &t) {
  c.fill(0, 0, float(c.width()), float(c.height()), t.window);
  titleBar(c, random, t, 100);
  float side = 760;
  c.fill(0, 100, side, float(c.height()), t.sidebar);
  c.fill(side - 2, 100, side, float(c.height()), t.separator);
  // Conversation list entries every 140 pixels: an avatar circle, a name, a short right-hand label
  // and a preview line.
  for (float y = 130; y < float(c.height()) - 100; y += 140) {
    c.circle(80, y + 60, 44, mix(t.accent, rgb(int(random.next() & 0xffffff)), 0.5f));
    drawWords(c, random, 150, y + 48, 28, side - 140, t.text, 0.11f, 2);
    drawWords(c, random, side - 110, y + 48, 22, side - 20, t.secondary, 0.08f, 1);
    drawWords(c, random, 150, y + 92, 25, side - 40, t.secondary, 0.08f);
  }
  float x0 = side + 60, x1 = float(c.width()) - 60;
  float y = 160;
  while (y < float(c.height()) - 300) {
    // Bubbles are right-aligned in the accent or left-aligned in the control colour at random, 1
    // to 4 lines of 46 pixels plus 40 of padding, 30 pixels apart.
    bool mine = random.chance(0.5);
    int lines = random.range(1, 4);
    float width = float(random.between(500, 1200));
    float bx0 = mine ? x1 - width : x0, bx1 = mine ? x1 : x0 + width;
    float by1 = y + float(lines) * 46 + 40;
    c.roundRect(bx0, y, bx1, by1, 34, mine ? t.accent : t.control);
    for (int l = 0; l < lines; ++l)
      drawWords(c, random, bx0 + 36, y + 56 + float(l) * 46, 28, bx1 - 36,
                mine ? rgb(0xffffff) : t.text, 0.085f);
    y = by1 + 30;
  }
  float fy = float(c.height()) - 140;
  c.fill(side, fy - 30, float(c.width()), float(c.height()), t.panel);
  c.roundRect(x0, fy, x1 - 100, fy + 80, 40, t.window);
  c.roundRectBorder(x0, fy, x1 - 100, fy + 80, 40, 2, t.separator);
  drawWords(c, random, x0 + 40, fy + 52, 27, x0 + 500, t.secondary, 0.08f, 3);
  c.circle(x1 - 40, fy + 40, 38, t.accent);
}

void dashboard(Canvas &c, Random &random, const Theme &t) {
  c.fill(0, 0, float(c.width()), float(c.height()), t.sidebar);
  titleBar(c, random, t, 100);
  float w = float(c.width()), h = float(c.height());
  float x = 60;
  // Four cards with 60-pixel gaps at both sides and between them: (w − 5 × 60) / 4 each.
  float cardW = (w - 60 * 5) / 4;
  for (int card = 0; card < 4; ++card, x += cardW + 60) {
    c.roundRect(x, 160, x + cardW, 400, 24, t.window);
    drawWords(c, random, x + 40, 230, 26, x + cardW - 40, t.secondary, 0.08f, 2);
    drawNumber(c, random, x + 40, 330, 72, random.range(3, 5), t.text, 0.11f);
    drawWords(c, random, x + 40, 375, 24, x + cardW - 40, t.accent, 0.08f, 2);
  }
  float cx0 = 60, cx1 = w * 0.62f, cy0 = 460, cy1 = h * 0.62f;
  c.roundRect(cx0, cy0, cx1, cy1, 24, t.window);
  for (int g = 1; g < 6; ++g) {
    float gy = cy0 + 80 + (cy1 - cy0 - 140) * float(g) / 6;
    c.fill(cx0 + 120, gy, cx1 - 40, gy + 2, t.separator);
    drawNumber(c, random, cx0 + 30, gy + 9, 22, 3, t.secondary);
  }
  // Two series, each a random walk of 40 steps of up to ±60 pixels, clamped inside the chart.
  for (int series = 0; series < 2; ++series) {
    Color color = series == 0 ? t.accent : rgb(0xff9f0a);
    float px = cx0 + 120, py = (cy0 + cy1) / 2;
    for (int i = 0; i < 40; ++i) {
      float nx = cx0 + 120 + (cx1 - cx0 - 160) * float(i + 1) / 40;
      float ny = std::clamp(py + float(random.between(-60, 60)), cy0 + 90, cy1 - 60);
      c.line(px, py, nx, ny, 5, color);
      px = nx;
      py = ny;
    }
  }
  float bx0 = w * 0.62f + 60, bx1 = w - 60;
  c.roundRect(bx0, cy0, bx1, cy1, 24, t.window);
  // Eight bars of random height, each a little lighter than the one before.
  for (int bar = 0; bar < 8; ++bar) {
    float bx = bx0 + 60 + float(bar) * (bx1 - bx0 - 120) / 8;
    float top = float(random.between(cy0 + 100, cy1 - 100));
    c.roundRect(bx, top, bx + (bx1 - bx0 - 120) / 8 - 30, cy1 - 60, 8,
                mix(t.accent, rgb(0xffffff), float(bar) * 0.06f));
  }
  float ty = cy1 + 60;
  // The table runs 40 pixels past the bottom, so only its top corners show rounded.
  c.roundRect(60, ty, w - 60, h + 40, 24, t.window);
  for (float ry = ty + 80; ry < h - 20; ry += 70) {
    c.fill(100, ry + 22, w - 100, ry + 24, t.separator);
    float col = 120;
    for (int cell = 0; cell < 6; ++cell, col += (w - 240) / 6) {
      // The last column gets a pill behind its text; odd columns hold numbers, even ones words.
      if (cell == 5)
        c.roundRect(col, ry - 30, col + 160, ry + 6, 18, mix(t.accent, t.window, 0.75f));
      if (cell % 2 == 1)
        drawNumber(c, random, col + 20, ry, 25, random.range(2, 6), t.text);
      else
        drawWords(c, random, col + 20, ry, 25, col + (w - 240) / 6 - 40, t.text, 0.08f, 2);
    }
  }
}

void fileGrid(Canvas &c, Random &random, const Theme &t) {
  c.fill(0, 0, float(c.width()), float(c.height()), t.window);
  titleBar(c, random, t, 100);
  float side = 480;
  sidebar(c, random, t, 100, side);
  float y = 170;
  // Cells 260 wide and 300 tall; about 35% hold a small picture, the rest a folder shape.
  for (int row = 0; y < float(c.height()) - 100; ++row, y += 300) {
    for (float x = side + 80; x < float(c.width()) - 240; x += 260) {
      if (random.chance(0.35)) {
        paintPhoto(c, int(x), int(y), 180, 140, std::uint32_t(random.next()), 0.05f);
      } else {
        Color folder = mix(rgb(0x1e9bf0), rgb(0x7cc7ff), float(random.unit() * 0.4));
        c.roundRect(x, y + 10, x + 90, y + 50, 10, mix(folder, rgb(0x000000), 0.15f));
        c.roundRect(x, y + 30, x + 180, y + 150, 14, folder);
        c.verticalGradient(x + 6, y + 36, x + 174, y + 60, rgb(0xffffff, 0.25f), rgb(0xffffff, 0));
      }
      drawWords(c, random, x, y + 200, 24, x + 200, t.text, 0.085f, 2);
    }
  }
}

using Layout = std::function<void(Canvas &, Random &, const Theme &)>;
// A layout fills a whole window canvas; callers pick one with range(0, 5), one index per entry.
const std::array<Layout, 6> layouts = {codeEditor, webPage,   settingsPane,
                                       chatApp,    dashboard, fileGrid};

/// A desktop: wallpaper, menu bar, windows with shadows, a dock.
Canvas desktop(int width, int height, Random &random, bool dark) {
  // Wallpaper first, then soft patches, windows, menu bar and dock, each drawn over what came
  // before.
  Canvas canvas(width, height);
  Color a = mix(rgb(0x1b3b6f), rgb(0x6a3d8f), float(random.unit()));
  Color b = mix(rgb(0xf08a5d), rgb(0x3fa796), float(random.unit()));
  canvas.verticalGradient(0, 0, float(width), float(height), a, b);
  // Five soft patches on the wallpaper: shadow with no offset and sigma width/24 (120 at 2880
  // wide) darkens blurred rounded boxes at 25% opacity.
  for (int blob = 0; blob < 5; ++blob) {
    float bx = float(random.between(0, width)), by = float(random.between(0, height));
    float r = float(random.between(0.1, 0.3)) * float(width);
    canvas.shadow(bx - r, by - r * 0.6f, bx + r, by + r * 0.6f, r * 0.5f, 0, float(width) / 24,
                  0.25f);
  }
  // One or two windows, 52–80% of the width and 55–80% of the height; wy is drawn from 64 to
  // height − wh − 170, and when that span is empty range returns 64.
  int windows = random.range(1, 2);
  for (int i = 0; i < windows; ++i) {
    int ww = random.range(width * 52 / 100, width * 80 / 100);
    int wh = random.range(height * 55 / 100, height * 80 / 100);
    int wx = random.range(60, width - ww - 60), wy = random.range(64, height - wh - 170);
    // Each window's shadow is drawn before the window, 22 pixels down with sigma 28; the theme and
    // layout take their draws from the same stream.
    canvas.shadow(float(wx), float(wy), float(wx + ww), float(wy + wh), 20, 22, 28, 0.45f);
    Canvas window(ww, wh);
    Theme t = theme(dark, random);
    layouts[std::size_t(random.range(0, 5))](window, random, t);
    canvas.composite(window, wx, wy, 20);
  }
  // A translucent menu bar over wallpaper and windows alike.
  canvas.fill(0, 0, float(width), 48, dark ? rgb(0x202020, 0.75f) : rgb(0xffffff, 0.7f));
  Color menu = dark ? rgb(0xf0f0f0) : rgb(0x111111);
  canvas.circle(44, 24, 14, menu);
  drawWords(canvas, random, 90, 34, 26, 900, menu, 0.11f, 6);
  drawNumber(canvas, random, float(width) - 200, 34, 26, 4, menu, 0.09f);
  for (int i = 0; i < 5; ++i)
    icon(canvas, random, float(width) - 300 - float(i) * 64, 8, 32, menu);
  // Dock 48% of the width, centred, from 150 above the bottom to 16 above it; tiles 100 pixels
  // square every 124 pixels, each drawn on its own canvas and composited with rounded corners.
  float dockW = float(width) * 0.48f, dx = (float(width) - dockW) / 2, dy = float(height) - 150;
  canvas.roundRect(dx, dy, dx + dockW, float(height) - 16, 36, rgb(0xffffff, 0.35f));
  canvas.roundRectBorder(dx, dy, dx + dockW, float(height) - 16, 36, 2, rgb(0xffffff, 0.5f));
  for (float ix = dx + 24; ix < dx + dockW - 100; ix += 124) {
    Color top = rgb(int(random.next() & 0xffffff)), bottom = mix(top, rgb(0x000000), 0.35f);
    Canvas tile(100, 100);
    tile.verticalGradient(0, 0, 100, 100, top, bottom);
    icon(tile, random, 22, 22, 56, rgb(0xffffff));
    canvas.composite(tile, int(ix), int(dy) + 18, 22);
  }
  return canvas;
}

/// A window capture: the window with rounded corners over transparency, with
/// a soft shadow in the margin around it.
Canvas windowCapture(int width, int height, Random &random, bool dark) {
  // Margins of 112 at the sides, 72 on top and 136 below leave room for the shadow shifted 24
  // pixels down; beyond the shadow the canvas stays transparent, so bytes(4) keeps the soft alpha
  // edge.
  Canvas canvas(width, height);
  int marginX = 112, top = 72, bottom = 136;
  canvas.shadow(float(marginX), float(top), float(width - marginX), float(height - bottom), 20, 24,
                30, 0.5f);
  // A faint 1.5-pixel outline just outside the window's edge, drawn before the window itself.
  canvas.roundRectBorder(float(marginX) - 1, float(top) - 1, float(width - marginX) + 1,
                         float(height - bottom) + 1, 21, 1.5f, rgb(0x000000, 0.25f));
  Canvas window(width - 2 * marginX, height - top - bottom);
  Theme t = theme(dark, random);
  layouts[std::size_t(random.range(0, 5))](window, random, t);
  canvas.composite(window, marginX, top, 20);
  return canvas;
}

// kind 1 is dark; kind 2 fills the content with a photo grid, the others with a list.
Canvas phone(int width, int height, Random &random, int kind) {
  Canvas c(width, height);
  Theme t = theme(kind == 1, random);
  c.fill(0, 0, float(width), float(height), t.window);
  drawNumber(c, random, 110, 100, 46, 4, t.text, 0.12f);
  c.roundRectBorder(float(width) - 190, 68, float(width) - 100, 108, 12, 4, t.text);
  c.roundRect(float(width) - 184, 74, float(width) - 130, 102, 8, t.text);
  c.roundRect(float(width) / 2 - 190, 30, float(width) / 2 + 190, 140, 55, rgb(0x000000));
  drawWords(c, random, 60, 330, 100, float(width) - 60, t.text, 0.13f, 2);
  c.roundRect(48, 380, float(width) - 48, 490, 30, t.control);
  drawWords(c, random, 110, 452, 48, 600, t.secondary, 0.09f, 2);
  float y = 540;
  if (kind == 2) { // a photo grid
    // Three cells per row with 6-pixel gaps: each cell is (width − 12) / 3, and y moves down after
    // the third cell of a row.
    float cell = (float(width) - 12) / 3;
    for (int i = 0; y < float(height) - 250; ++i) {
      paintPhoto(c, int(float(i % 3) * (cell + 6)), int(y), int(cell), int(cell),
                 std::uint32_t(random.next()), 0.05f);
      if (i % 3 == 2)
        y += cell + 6;
    }
  } else {
    for (; y < float(height) - 300; y += 200) {
      c.circle(130, y + 100, 70, mix(t.accent, rgb(int(random.next() & 0xffffff)), 0.5f));
      drawWords(c, random, 240, y + 80, 50, float(width) - 200, t.text, 0.12f, 2);
      drawWords(c, random, float(width) - 180, y + 80, 40, float(width) - 40, t.secondary, 0.08f,
                1);
      drawWords(c, random, 240, y + 145, 44, float(width) - 60, t.secondary, 0.085f);
      c.fill(240, y + 198, float(width), y + 200, t.separator);
    }
  }
  // A 250-pixel tab bar along the bottom with five icons and labels, the first in the accent.
  c.fill(0, float(height) - 250, float(width), float(height), t.panel);
  c.fill(0, float(height) - 250, float(width), float(height) - 248, t.separator);
  for (int tab = 0; tab < 5; ++tab) {
    float x = float(width) / 5 * (float(tab) + 0.5f);
    icon(c, random, x - 36, float(height) - 220, 72, tab == 0 ? t.accent : t.secondary);
    drawWords(c, random, x - 60, float(height) - 110, 30, x + 80, tab == 0 ? t.accent : t.secondary,
              0.08f, 1);
  }
  // A thin rounded bar centred just above the bottom edge.
  c.roundRect(float(width) / 2 - 210, float(height) - 40, float(width) / 2 + 210,
              float(height) - 24, 8, t.text);
  return c;
}

// ---- Writing. ----

vips::VImage image(const std::vector<std::uint8_t> &bytes, int width, int height, int bands) {
  // libvips reads the pixels from the vector rather than taking them over, so each caller keeps
  // bytes alive until its save returns; copy tags the result as sRGB.
  return vips::VImage::new_from_memory(const_cast<std::uint8_t *>(bytes.data()), bytes.size(),
                                       width, height, bands, VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

void writePNG(const Canvas &canvas, int bands, const std::string &path) {
  // strip drops metadata, so the file depends on the pixels alone.
  std::vector<std::uint8_t> bytes = canvas.bytes(bands);
  image(bytes, canvas.width(), canvas.height(), bands)
      .pngsave(path.c_str(), vips::VImage::option()->set("strip", true));
}

// Written by hand: a 14-byte file header and a 40-byte info header (54 bytes in all), then 24-bit
// pixel rows.
void writeBMP(const Canvas &canvas, const std::string &path) {
  std::vector<std::uint8_t> bytes = canvas.bytes(3);
  int w = canvas.width(), h = canvas.height();
  // Each row is padded to a multiple of 4 bytes: width 5 gives 15 bytes, rounded to 16; 1440
  // pixels give 4320 bytes, which need no padding.
  int row = (w * 3 + 3) & ~3;
  std::uint32_t dataSize = std::uint32_t(row * h);
  std::vector<std::uint8_t> file(54 + dataSize, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      file[at + i] = std::uint8_t(v >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  // Fields are little-endian: file size, offset of the pixels (54), info header size (40), width
  // and a positive height, then 1 plane and 24 bits per pixel.
  put32(2, std::uint32_t(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, std::uint32_t(w));
  put32(22, std::uint32_t(h));
  file[26] = 1;
  file[28] = 24;
  put32(34, dataSize);
  put32(38, 5669); // 144 dpi
  put32(42, 5669);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A positive height means rows are stored bottom-up, so file row y takes canvas row h − 1 −
      // y, and each pixel is written blue, green, red.
      const std::uint8_t *p = &bytes[(std::size_t(h - 1 - y) * w + x) * 3];
      std::uint8_t *q = &file[54 + std::size_t(y) * row + std::size_t(x) * 3];
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
    }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
}

} // namespace
} // namespace kestrova::bench

int main(int argc, char **argv) {
  using namespace kestrova::bench;
  // libvips must be initialised before any image call; failure exits with 1.
  if (VIPS_INIT(argv[0]))
    return 1;
  if (argc != 2) {
    std::cerr << "usage: bench_media_corpus FOLDER\n";
    return 2;
  }
  std::filesystem::path folder(argv[1]);
  for (const char *sub : {"screenshots", "phone", "photos", "other"})
    std::filesystem::create_directories(folder / sub);
  char name[64];

  // 20 Retina screenshots: even ones are RGBA, of which most are window
  // captures with a transparent shadow margin; odd ones are RGB desktops.
  for (int i = 1; i <= 20; ++i) {
    // Each file has its own seed (1000 + i here; 2000 + i, 3000 + i, 3100, 4001 and 4002 below),
    // so any one image can be rebuilt alone.
    Random random(std::uint64_t(1000 + i));
    // i of 3, 6, 9, 12, 15 and 18 give dark themes.
    bool dark = i % 3 == 0;
    bool rgba = i % 2 == 0;
    // Captures are 2, 4, 8, 12, 14, 16 and 18; 6, 10 and 20 are desktops written with an alpha
    // band, which the wallpaper fills opaque.
    bool capture = rgba && i % 10 != 0 && i != 6;
    Canvas canvas =
        capture ? windowCapture(2880, 1800, random, dark) : desktop(2880, 1800, random, dark);
    std::snprintf(name, sizeof name, "screenshot-%02d.png", i);
    writePNG(canvas, rgba ? 4 : 3, (folder / "screenshots" / name).string());
    // One progress dot per screenshot on standard error.
    std::cerr << "." << std::flush;
  }
  for (int i = 1; i <= 3; ++i) {
    Random random(std::uint64_t(2000 + i));
    std::snprintf(name, sizeof name, "phone-%d.png", i);
    // kind i − 1: a light list, a dark list and a photo grid.
    writePNG(phone(1170, 2532, random, i - 1), 3, (folder / "phone" / name).string());
  }
  for (int i = 1; i <= 5; ++i) {
    Canvas canvas(4032, 3024);
    // Each photo fills its canvas from the seed alone and is saved as JPEG at quality 90.
    paintPhoto(canvas, 0, 0, 4032, 3024, std::uint32_t(3000 + i), 0.06f);
    std::vector<std::uint8_t> bytes = canvas.bytes(3);
    std::snprintf(name, sizeof name, "photo-%d.jpg", i);
    image(bytes, 4032, 3024, 3)
        .jpegsave((folder / "photos" / name).string().c_str(),
                  vips::VImage::option()->set("Q", 90)->set("strip", true));
    std::cerr << "." << std::flush;
  }
  {
    Canvas canvas(4032, 3024);
    // A further photo with its own seed, saved as HEIC at quality 50.
    paintPhoto(canvas, 0, 0, 4032, 3024, 3100u, 0.06f);
    std::vector<std::uint8_t> bytes = canvas.bytes(3);
    image(bytes, 4032, 3024, 3)
        .heifsave((folder / "other" / "photo.heic").string().c_str(),
                  vips::VImage::option()->set("Q", 50)->set("strip", true));
  }
  {
    Random random(4001);
    // A window capture keeping its alpha band, saved as LZW-compressed TIFF.
    Canvas canvas = windowCapture(2880, 1800, random, false);
    std::vector<std::uint8_t> bytes = canvas.bytes(4);
    image(bytes, 2880, 1800, 4)
        .tiffsave((folder / "other" / "screenshot.tiff").string().c_str(),
                  vips::VImage::option()
                      ->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW)
                      ->set("strip", true));
  }
  {
    Random random(4002);
    // A desktop at half the screenshot size, written as 24-bit BMP from three bands.
    writeBMP(desktop(1440, 900, random, false), (folder / "other" / "screenshot.bmp").string());
  }
  std::cerr << "\n";
  // Called after every save has returned.
  vips_shutdown();
  return 0;
}
