#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrova {

/// Narrows rows of 8-bit RGB pixels with a Lanczos-3 kernel, giving exactly
/// the pixels of libvips' horizontal reduction (`reduceh`, the second half of
/// `vips_resize` with its default kernel) several times faster: the same
/// 12-bit fixed-point coefficients, the same 64 sub-pixel phases, the same
/// sample positions and the edge pixels repeated beyond the row, but the sums
/// are taken two taps and three bands at a time in vector registers. Integer
/// sums do not depend on their order, so the bytes are the same.
///
/// The horizontal pass is most of the cost of scaling a screenshot: libvips
/// vectorises its vertical pass but not this one.
class LanczosReduction {
public:
  /// The reduction of rows `inputWidth` pixels wide by `shrink` (input pixels
  /// per output pixel), the output width rounded to the nearest integer as
  /// libvips rounds it. Absent when `shrink` is below 1 or so large that
  /// libvips would box-filter first (more than twice the kernel's reach).
  static std::optional<LanczosReduction> make(int inputWidth, double shrink);

  int inputWidth() const { return inputWidth_; }
  int outputWidth() const { return outputWidth_; }

  /// Output pixels `first` to `first + count - 1` of one row. `row` holds the
  /// whole input row (3 × inputWidth bytes), `out` receives 3 × count bytes.
  /// A row computed in pieces equals libvips' when the pieces start where
  /// libvips' regions do (positions are summed from a piece's first pixel).
  void reduce(const std::uint8_t *row, int first, int count, std::uint8_t *out) const;

  /// The same with plain scalar code, for machines without SSSE3 (and to
  /// prove that both give the same bytes).
  void reducePortably(const std::uint8_t *row, int first, int count, std::uint8_t *out) const;

private:
  LanczosReduction() = default;

  /// Where output pixel `first + i` starts in the input (the first tap, which
  /// may lie left of the row) and which phase's coefficients it takes.
  struct Sample {
    int start;
    int phase;
  };
  void place(int first, int count, std::vector<Sample> &samples) const;
  void reduceVectorised(const std::uint8_t *row, const std::vector<Sample> &samples,
                        std::uint8_t *out) const;

  int inputWidth_ = 0;
  int outputWidth_ = 0;
  double shrink_ = 1;
  double offset_ = 0;
  /// Taps per output pixel, and the same rounded up to an even count.
  int taps_ = 0;
  int pairedTaps_ = 0;
  /// For each of the 65 phases, `pairedTaps_` coefficients (the last one 0
  /// when `taps_` is odd).
  std::vector<std::int16_t> coefficients_;
};

} // namespace kestrova
