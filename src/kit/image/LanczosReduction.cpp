#include "kit/image/LanczosReduction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#include <tmmintrin.h>
#define KESTROVA_HAS_SSSE3_KERNEL 1
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Every floating-point step below is the one libvips takes, in the same
// order and precision, so that positions and coefficients come out
// bit-identical; this file is built without contracting multiplications and
// additions into fused ones (see src/kit/CMakeLists.txt).

namespace kestrova {

namespace {

/// Sub-pixel phases per input pixel, and the fixed-point scales of the
/// coefficients, as libvips has them: 12 bits for rows, 6 for columns.
constexpr int phaseCount = 64;
constexpr int coefficientScale = 1 << 12;
constexpr int columnCoefficientScale = 1 << 6;
/// Lanczos-3: three lobes either side.
constexpr int lobes = 3;
/// Taps per output pixel at most; a reduction that would need more is left
/// to libvips (it box-filters first anyway).
constexpr int maximumTaps = 64;
/// Input pixels a vectorised output pixel reads: its taps, rounded up to an
/// even count, and the 8-byte loads of the last pair reach one pixel further.
constexpr int maximumSpan = maximumTaps + 2;

constexpr double pi = 3.14159265358979323846;

int tapCount(double shrink) { return 2 * static_cast<int>(std::rint(lobes * shrink)) + 1; }

/// The Lanczos-3 weights of `taps` input pixels for a sample at fraction `x`
/// of a pixel, normalised to sum to 1.
void weights(double *weight, int taps, double shrink, double x) {
  const double half = x + taps / 2.0 - 1;
  double sum = 0;
  for (int i = 0; i < taps; ++i) {
    const double position = (i - half) / shrink;
    double value;
    if (position == 0.0)
      value = 1.0;
    else if (position < -lobes || position > lobes)
      value = 0.0;
    else
      value = static_cast<double>(lobes) * std::sin(pi * position) *
              std::sin(pi * position / static_cast<double>(lobes)) /
              (pi * pi * position * position);
    weight[i] = value;
    sum += value;
  }
  for (int i = 0; i < taps; ++i)
    weight[i] /= sum;
}

/// `weight` as integers of `scale` that sum to the rounded sum of the weights
/// times `scale`, rounded the way libvips' vector code rounds them: a scale
/// near `scale` is searched for that makes the rounded values add up, and
/// what is still missing after that is spread over the first ones.
void fixedPoint(const double *weight, std::int16_t *out, int count, int scale) {
  double total = 0.0;
  for (int i = 0; i < count; ++i)
    total += weight[i];
  const int target = static_cast<int>(std::rint(total * scale));
  double high = scale + (count + 1) / 2;
  double low = scale - (count + 1) / 2;
  std::array<int, maximumTaps> value{};
  int sum = 0;
  do {
    const double guess = (high + low) / 2.0;
    sum = 0;
    for (int i = 0; i < count; ++i) {
      value[static_cast<size_t>(i)] = static_cast<int>(std::rint(weight[i] * guess));
      sum += value[static_cast<size_t>(i)];
    }
    if (sum == target)
      break;
    if (sum < target)
      low = guess;
    if (sum > target)
      high = guess;
  } while (high - low > 0.01);
  if (sum != target) {
    const int each = (target - sum) / count;
    const int extra = (target - sum) % count;
    for (int i = 0; i < count; ++i)
      value[static_cast<size_t>(i)] += each;
    for (int i = 0; i < std::abs(extra); ++i)
      value[static_cast<size_t>(i)] += extra > 0 ? 1 : -1;
  }
  for (int i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(value[static_cast<size_t>(i)]);
}

/// One tap of a column sum as libvips' vector code takes it: the 16-bit
/// product added with saturation.
inline std::int16_t columnSum(std::int16_t sum, std::uint8_t pixel, std::int16_t coefficient) {
  const auto product = static_cast<std::int16_t>(pixel * coefficient);
  return static_cast<std::int16_t>(std::clamp(sum + product, -32768, 32767));
}

/// The `span` pixels of `row` from `start` on, with the edge pixels repeated
/// where that runs past either end: in place when it does not, else copied
/// into `scratch`.
inline const std::uint8_t *pixels(const std::uint8_t *row, int width, int start, int span,
                                  std::uint8_t *scratch) {
  if (start >= 0 && start + span <= width)
    return row + 3 * start;
  for (int i = 0; i < span; ++i)
    std::memcpy(scratch + 3 * i, row + 3 * std::clamp(start + i, 0, width - 1), 3);
  return scratch;
}

inline std::uint8_t clamped(int sum) {
  return static_cast<std::uint8_t>(std::clamp((sum + coefficientScale / 2) >> 12, 0, 255));
}

} // namespace

std::optional<LanczosReduction> LanczosReduction::make(int inputSize, double shrink) {
  if (inputSize < 1 || !(shrink > 1.0))
    return std::nullopt;
  const int outputSize = static_cast<int>(inputSize / shrink + 0.5);
  if (outputSize < 1)
    return std::nullopt;
  if (std::floor(static_cast<double>(inputSize) / outputSize / 2.0) > 1)
    return std::nullopt;
  const int taps = tapCount(shrink);
  if (taps > maximumTaps)
    return std::nullopt;

  LanczosReduction reduction;
  reduction.inputSize_ = inputSize;
  reduction.outputSize_ = outputSize;
  reduction.shrink_ = shrink;
  // Pixels invented (or dropped, when negative) at the far end: the samples
  // are moved by half of them so that both ends lose the same.
  const double extra = outputSize * shrink - inputSize;
  reduction.offset_ = (1 + extra) / 2.0 - 1;
  reduction.taps_ = taps;
  reduction.pairedTaps_ = (taps + 1) / 2 * 2;
  reduction.rowCoefficients_.assign(static_cast<size_t>((phaseCount + 1) * reduction.pairedTaps_),
                                    0);
  reduction.columnCoefficients_.assign(static_cast<size_t>((phaseCount + 1) * taps), 0);
  std::array<double, maximumTaps> weight{};
  for (int phase = 0; phase <= phaseCount; ++phase) {
    weights(weight.data(), taps, shrink,
            static_cast<double>(static_cast<float>(phase) / phaseCount));
    std::int16_t *row = reduction.rowCoefficients_.data() + phase * reduction.pairedTaps_;
    for (int i = 0; i < taps; ++i)
      row[i] = static_cast<std::int16_t>(
          static_cast<int>(weight[static_cast<size_t>(i)] * coefficientScale));
    fixedPoint(weight.data(), reduction.columnCoefficients_.data() + phase * taps, taps,
               columnCoefficientScale);
  }
  reduction.place(0, outputSize, reduction.wholeRow_);
  return reduction;
}

void LanczosReduction::place(int first, int count, std::vector<Sample> &samples) const {
  // The first tap lies this many pixels before the sample's own pixel.
  const int before = static_cast<int>(std::ceil(taps_ / 2.0)) - 1;
  samples.resize(static_cast<size_t>(count));
  double x = (first + 0.5) * shrink_ - 0.5 - offset_;
  for (Sample &sample : samples) {
    const int whole = static_cast<int>(x);
    // In half phases, rounded to the nearest phase.
    const int halfPhase = static_cast<int>(x * phaseCount * 2) & (phaseCount * 2 - 1);
    sample = {whole - before, (halfPhase + 1) >> 1};
    x += shrink_;
  }
}

void LanczosReduction::reduceRowPortably(const std::uint8_t *row, int first, int count,
                                         std::uint8_t *out) const {
  thread_local std::vector<Sample> samples;
  place(first, count, samples);
  std::array<std::uint8_t, 3 * maximumSpan> scratch;
  for (const Sample &sample : samples) {
    const std::uint8_t *p = pixels(row, inputSize_, sample.start, taps_, scratch.data());
    const std::int16_t *coefficient = rowCoefficients_.data() + sample.phase * pairedTaps_;
    for (int band = 0; band < 3; ++band) {
      int sum = 0;
      for (int tap = 0; tap < taps_; ++tap)
        sum += coefficient[tap] * p[3 * tap + band];
      out[band] = clamped(sum);
    }
    out += 3;
  }
}

#ifdef KESTROVA_HAS_SSSE3_KERNEL
// Two taps of three bands at once: the bytes of two neighbouring pixels are
// spread to 16-bit lanes as R R G G B B 0 0, multiplied by the two taps'
// coefficients and summed pairwise into 32-bit R, G and B.
__attribute__((target("ssse3"))) void
LanczosReduction::reduceRowVectorised(const std::uint8_t *row, const std::vector<Sample> &samples,
                                      std::uint8_t *out) const {
  const __m128i spread =
      _mm_setr_epi8(0, -128, 3, -128, 1, -128, 4, -128, 2, -128, 5, -128, -128, -128, -128, -128);
  const __m128i rounding = _mm_set1_epi32(coefficientScale / 2);
  // The 8-byte load of the last pair reaches into one more pixel.
  const int span = pairedTaps_ + 1;
  const int pairs = pairedTaps_ / 2;
  std::array<std::uint8_t, 3 * maximumSpan> scratch;
  for (const Sample &sample : samples) {
    const std::uint8_t *p = pixels(row, inputSize_, sample.start, span, scratch.data());
    const std::int16_t *coefficient = rowCoefficients_.data() + sample.phase * pairedTaps_;
    __m128i sum = _mm_setzero_si128();
    for (int pair = 0; pair < pairs; ++pair) {
      std::int32_t both;
      std::memcpy(&both, coefficient + 2 * pair, sizeof both);
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + 6 * pair));
      sum =
          _mm_add_epi32(sum, _mm_madd_epi16(_mm_shuffle_epi8(bytes, spread), _mm_set1_epi32(both)));
    }
    sum = _mm_srai_epi32(_mm_add_epi32(sum, rounding), 12);
    // Saturating to 16 and then to 8 bits clamps to 0 … 255.
    const __m128i narrowed = _mm_packus_epi16(_mm_packs_epi32(sum, sum), sum);
    const auto rgb = static_cast<std::uint32_t>(_mm_cvtsi128_si32(narrowed));
    out[0] = static_cast<std::uint8_t>(rgb);
    out[1] = static_cast<std::uint8_t>(rgb >> 8);
    out[2] = static_cast<std::uint8_t>(rgb >> 16);
    out += 3;
  }
}
#endif

#ifdef KESTROVA_HAS_SSSE3_KERNEL
// As reduceRowVectorised, with one row in each half of a 256-bit register:
// both take the same coefficients.
__attribute__((target("avx2"))) void LanczosReduction::reduceRowPairVectorised(
    const std::uint8_t *firstRow, const std::uint8_t *secondRow, const std::vector<Sample> &samples,
    std::uint8_t *firstOut, std::uint8_t *secondOut) const {
  const __m256i spread = _mm256_setr_epi8(0, -128, 3, -128, 1, -128, 4, -128, 2, -128, 5, -128,
                                          -128, -128, -128, -128, 0, -128, 3, -128, 1, -128, 4,
                                          -128, 2, -128, 5, -128, -128, -128, -128, -128);
  const __m256i rounding = _mm256_set1_epi32(coefficientScale / 2);
  const int span = pairedTaps_ + 1;
  const int pairs = pairedTaps_ / 2;
  std::array<std::uint8_t, 3 * maximumSpan> firstScratch, secondScratch;
  for (const Sample &sample : samples) {
    const std::uint8_t *p = pixels(firstRow, inputSize_, sample.start, span, firstScratch.data());
    const std::uint8_t *q = pixels(secondRow, inputSize_, sample.start, span, secondScratch.data());
    const std::int16_t *coefficient = rowCoefficients_.data() + sample.phase * pairedTaps_;
    __m256i sum = _mm256_setzero_si256();
    for (int pair = 0; pair < pairs; ++pair) {
      std::int32_t both;
      std::memcpy(&both, coefficient + 2 * pair, sizeof both);
      const __m256i bytes = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + 6 * pair))),
          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q + 6 * pair)), 1);
      sum = _mm256_add_epi32(
          sum, _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, spread), _mm256_set1_epi32(both)));
    }
    sum = _mm256_srai_epi32(_mm256_add_epi32(sum, rounding), 12);
    const __m256i narrowed = _mm256_packus_epi16(_mm256_packs_epi32(sum, sum), sum);
    const auto first = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(narrowed));
    const auto second =
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(narrowed, 1)));
    for (int band = 0; band < 3; ++band) {
      firstOut[band] = static_cast<std::uint8_t>(first >> (8 * band));
      secondOut[band] = static_cast<std::uint8_t>(second >> (8 * band));
    }
    firstOut += 3;
    secondOut += 3;
  }
}

// The columns' sums of reduceColumns, 32 bytes at a time. Unpacking and
// packing work within each 128-bit half, so the bytes come back in order.
__attribute__((target("avx2"))) int
LanczosReduction::reduceColumnsVectorised(const std::uint8_t *const *rows, Sample sample, int bytes,
                                          std::uint8_t *out) const {
  const std::int16_t *coefficient = columnCoefficients_.data() + sample.phase * taps_;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i rounding = _mm256_set1_epi16(columnCoefficientScale / 2);
  int x = 0;
  for (; x + 32 <= bytes; x += 32) {
    __m256i low = rounding, high = rounding;
    for (int tap = 0; tap < taps_; ++tap) {
      const __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[tap] + x));
      const __m256i factor = _mm256_set1_epi16(coefficient[tap]);
      low = _mm256_adds_epi16(low, _mm256_mullo_epi16(_mm256_unpacklo_epi8(row, zero), factor));
      high = _mm256_adds_epi16(high, _mm256_mullo_epi16(_mm256_unpackhi_epi8(row, zero), factor));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x),
                        _mm256_packus_epi16(_mm256_srai_epi16(low, 6), _mm256_srai_epi16(high, 6)));
  }
  return x;
}

namespace {
bool hasAVX2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
} // namespace
#endif

void LanczosReduction::reduceRowPair(const std::uint8_t *firstRow, const std::uint8_t *secondRow,
                                     int first, int count, std::uint8_t *firstOut,
                                     std::uint8_t *secondOut) const {
#ifdef KESTROVA_HAS_SSSE3_KERNEL
  if (hasAVX2()) {
    if (first == 0 && count == outputSize_) {
      reduceRowPairVectorised(firstRow, secondRow, wholeRow_, firstOut, secondOut);
      return;
    }
    thread_local std::vector<Sample> samples;
    place(first, count, samples);
    reduceRowPairVectorised(firstRow, secondRow, samples, firstOut, secondOut);
    return;
  }
#endif
  reduceRow(firstRow, first, count, firstOut);
  reduceRow(secondRow, first, count, secondOut);
}

void LanczosReduction::reduceRow(const std::uint8_t *row, int first, int count,
                                 std::uint8_t *out) const {
#ifdef KESTROVA_HAS_SSSE3_KERNEL
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    if (first == 0 && count == outputSize_) {
      reduceRowVectorised(row, wholeRow_, out);
      return;
    }
    thread_local std::vector<Sample> samples;
    place(first, count, samples);
    reduceRowVectorised(row, samples, out);
    return;
  }
#endif
  reduceRowPortably(row, first, count, out);
}

void LanczosReduction::reduceColumnsPortably(const std::uint8_t *const *rows, Sample sample,
                                             int bytes, std::uint8_t *out) const {
  const std::int16_t *coefficient = columnCoefficients_.data() + sample.phase * taps_;
  for (int x = 0; x < bytes; ++x) {
    // Half of the last step, so that the shift rounds.
    auto sum = static_cast<std::int16_t>(columnCoefficientScale / 2);
    for (int tap = 0; tap < taps_; ++tap)
      sum = columnSum(sum, rows[tap][x], coefficient[tap]);
    out[x] = static_cast<std::uint8_t>(std::clamp(sum >> 6, 0, 255));
  }
}

void LanczosReduction::reduceColumns(const std::uint8_t *const *rows, Sample sample, int bytes,
                                     std::uint8_t *out) const {
#ifdef __SSE2__
  int x = 0;
#ifdef KESTROVA_HAS_SSSE3_KERNEL
  if (hasAVX2())
    x = reduceColumnsVectorised(rows, sample, bytes, out);
#endif
  // Sixteen bytes of every row at once, in two halves of eight 16-bit sums.
  const std::int16_t *coefficient = columnCoefficients_.data() + sample.phase * taps_;
  const __m128i zero = _mm_setzero_si128();
  const __m128i rounding = _mm_set1_epi16(columnCoefficientScale / 2);
  for (; x + 16 <= bytes; x += 16) {
    __m128i low = rounding, high = rounding;
    for (int tap = 0; tap < taps_; ++tap) {
      const __m128i bytes16 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[tap] + x));
      const __m128i factor = _mm_set1_epi16(coefficient[tap]);
      low = _mm_adds_epi16(low, _mm_mullo_epi16(_mm_unpacklo_epi8(bytes16, zero), factor));
      high = _mm_adds_epi16(high, _mm_mullo_epi16(_mm_unpackhi_epi8(bytes16, zero), factor));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x),
                     _mm_packus_epi16(_mm_srai_epi16(low, 6), _mm_srai_epi16(high, 6)));
  }
  if (x < bytes) {
    std::array<const std::uint8_t *, maximumTaps> rest{};
    for (int tap = 0; tap < taps_; ++tap)
      rest[static_cast<size_t>(tap)] = rows[tap] + x;
    reduceColumnsPortably(rest.data(), sample, bytes - x, out + x);
  }
#else
  reduceColumnsPortably(rows, sample, bytes, out);
#endif
}

} // namespace kestrova
