#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrova {

/// Shrinks 8-bit RGB pixels along one axis with a Lanczos-3 kernel, giving
/// exactly the pixels of libvips' own reductions (`reducev`, then `reduceh`:
/// the two passes of `vips_resize` with its default kernel), several times
/// faster. The sample positions, the 64 sub-pixel phases, the coefficients
/// and the repeated edge pixels are libvips'; only the sums are taken with
/// wider vectors, and integer sums do not depend on their order.
///
/// The two axes round differently, as libvips does: horizontally with 12-bit
/// coefficients summed in 32 bits, vertically with the 6-bit coefficients
/// and saturating 16-bit sums of its vector (orc) code. libvips' horizontal
/// pass is not vectorised at all, and was most of the cost of scaling a
/// screenshot.
///
/// It follows libvips 8.14's `reduceh` and `reducev`, the version Debian 12
/// ships. libvips 8.15 vectorises both passes itself with the same results;
/// once Debian ships 8.15 or later this class can go, and `vips_resize`
/// called directly again.
class LanczosReduction {
public:
  /// The reduction of `inputSize` pixels (a row's width or a column's
  /// height) by `shrink` input pixels per output pixel, the output size
  /// rounded to the nearest integer as libvips rounds it. Absent when
  /// `shrink` is not above 1, or when libvips would first narrow by a whole
  /// factor with a box filter (an input four times the output or more).
  static std::optional<LanczosReduction> make(int inputSize, double shrink);

  int inputSize() const { return inputSize_; }
  int outputSize() const { return outputSize_; }
  /// Input pixels that make one output pixel.
  int taps() const { return taps_; }

  /// Where an output pixel reads: its first tap, which may lie before the
  /// first input pixel (edge pixels are repeated beyond either end), and the
  /// phase whose coefficients it takes.
  struct Sample {
    int start;
    int phase;
  };
  /// The samples of output pixels `first` to `first + count - 1`. Positions
  /// are summed from the first, as libvips sums them across the piece of
  /// the image it is asked for, so a piece must start where libvips' would.
  void place(int first, int count, std::vector<Sample> &samples) const;

  /// Output pixels `first` to `first + count - 1` of one row: `row` holds the
  /// whole input row (3 × inputSize bytes), `out` receives 3 × count bytes.
  void reduceRow(const std::uint8_t *row, int first, int count, std::uint8_t *out) const;
  /// Two rows at once: the same as two calls of reduceRow, faster with AVX2.
  void reduceRowPair(const std::uint8_t *firstRow, const std::uint8_t *secondRow, int first,
                     int count, std::uint8_t *firstOut, std::uint8_t *secondOut) const;
  /// The same with plain scalar code, as on machines without SSSE3.
  void reduceRowPortably(const std::uint8_t *row, int first, int count, std::uint8_t *out) const;

  /// One output row of the vertical reduction: `rows[i]` is the input row
  /// of tap i (from `sample.start + i`, clamped to the image), each `bytes`
  /// long, as is `out`.
  void reduceColumns(const std::uint8_t *const *rows, Sample sample, int bytes,
                     std::uint8_t *out) const;
  /// The same with plain scalar code.
  void reduceColumnsPortably(const std::uint8_t *const *rows, Sample sample, int bytes,
                             std::uint8_t *out) const;

private:
  LanczosReduction() = default;
  void reduceRowVectorised(const std::uint8_t *row, const std::vector<Sample> &samples,
                           std::uint8_t *out) const;
  void reduceRowPairVectorised(const std::uint8_t *firstRow, const std::uint8_t *secondRow,
                               const std::vector<Sample> &samples, std::uint8_t *firstOut,
                               std::uint8_t *secondOut) const;
  /// Sums the columns 32 bytes at a time while a whole 32 remain; returns how
  /// many bytes it did.
  int reduceColumnsVectorised(const std::uint8_t *const *rows, Sample sample, int bytes,
                              std::uint8_t *out) const;

  int inputSize_ = 0;
  int outputSize_ = 0;
  double shrink_ = 1;
  double offset_ = 0;
  int taps_ = 0;
  /// `taps_` rounded up to an even count, for summing taps in pairs.
  int pairedTaps_ = 0;
  /// For each of the 65 phases, `pairedTaps_` 12-bit coefficients (the last
  /// one 0 when `taps_` is odd), for rows.
  std::vector<std::int16_t> rowCoefficients_;
  /// For each phase, `taps_` 6-bit coefficients, for columns.
  std::vector<std::int16_t> columnCoefficients_;
  /// The samples of a whole row, the piece nearly always asked for.
  std::vector<Sample> wholeRow_;
};

} // namespace kestrova
