/*
 * Decodes UTF-8 by hand, one scalar at a time, and rejects sequences that are malformed, overlong,
 * surrogates or beyond U+10FFFF. Validation walks the text forward. Trimming walks forward from
 * the front, then steps back over continuation bytes from the end. It stops at the first scalar
 * that fails to decode or is not white space.
 */
#include "kit/support/UTF8.h"

#include <cstdint>
#include <optional>

namespace kestrova {

namespace {

struct Scalar {
  char32_t value;
  size_t length;
};

/// The scalar that starts at `offset`, or nothing when the bytes there are
/// not a well-formed UTF-8 sequence.
std::optional<Scalar> scalarAt(std::string_view text, size_t offset) {
  auto byte = [&](size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80)
    return Scalar{lead, 1};
  size_t length;
  char32_t value;
  char32_t minimum;
  // Lead bytes 0xC0 and 0xC1 are left out because any two-byte form they start would encode a
  // value below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // The whole sequence must fit in the remaining bytes before any continuation byte is read.
  if (text.size() - offset < length)
    return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80)
      return std::nullopt;
    // Each continuation byte adds six bits: E3 80 80 gives 0x03, then 0xC0, then 0x3000, the
    // ideographic space.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return Scalar{value, length};
}

bool isWhitespaceOrLineBreak(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

} // namespace

bool isValidUTF8(std::string_view text) {
  for (size_t offset = 0; offset < text.size();) {
    std::optional<Scalar> scalar = scalarAt(text, offset);
    if (!scalar)
      return false;
    offset += scalar->length;
  }
  return true;
}

std::string_view trimmedWhitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    std::optional<Scalar> scalar = scalarAt(text, start);
    if (!scalar || !isWhitespaceOrLineBreak(scalar->value))
      break;
    start += scalar->length;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back over continuation bytes to the lead byte of the last scalar.
    size_t lead = end - 1;
    // At most three bytes are stepped over, since no sequence is longer than four.
    while (lead > start && end - lead < 4 && (static_cast<std::uint8_t>(text[lead]) & 0xC0) == 0x80)
      --lead;
    // Cutting the view at end stops the decoder from reading past the scalar under test. Requiring
    // that scalar to end exactly at end stops at a trailing stray continuation byte.
    std::optional<Scalar> scalar = scalarAt(text.substr(0, end), lead);
    if (!scalar || lead + scalar->length != end || !isWhitespaceOrLineBreak(scalar->value))
      break;
    end = lead;
  }
  return text.substr(start, end - start);
}

} // namespace kestrova
