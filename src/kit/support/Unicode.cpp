/*
 * Handles Unicode text on top of utf8proc. Decoding never fails: readScalar turns each bad byte
 * into U+FFFD and consumes just that byte. Scalar lists, trimming and grapheme splitting all build
 * on it, so the views they return point into the caller's text and live only as long as it does.
 * Character classes come from utf8proc's general categories, with control characters tested by
 * hand.
 */
#include "kit/support/Unicode.h"

#include "kit/support/Text.h"

#include <utf8proc.h>

#include <cstdlib>

namespace kestrova {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

/// Reads the scalar at the start of `text`, which must not be empty.
UTF8Scalar readScalar(std::string_view text) {
  utf8proc_int32_t codepoint = 0;
  utf8proc_ssize_t length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(text.data()),
                       static_cast<utf8proc_ssize_t>(text.size()), &codepoint);
  // No positive length means a malformed sequence; consuming only one byte keeps decoding moving,
  // so "a\xFFb" yields a, U+FFFD, b.
  if (length <= 0)
    return {replacementCharacter, text.substr(0, 1)};
  return {static_cast<char32_t>(codepoint), text.substr(0, static_cast<size_t>(length))};
}

} // namespace

std::vector<UTF8Scalar> utf8Scalars(std::string_view text) {
  std::vector<UTF8Scalar> scalars;
  while (!text.empty()) {
    UTF8Scalar scalar = readScalar(text);
    text.remove_prefix(scalar.bytes.size());
    scalars.push_back(scalar);
  }
  return scalars;
}

bool isValidUTF8(std::string_view text) {
  while (!text.empty()) {
    utf8proc_int32_t codepoint = 0;
    utf8proc_ssize_t length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(text.data()),
                         static_cast<utf8proc_ssize_t>(text.size()), &codepoint);
    if (length <= 0)
      return false;
    text.remove_prefix(static_cast<size_t>(length));
  }
  return true;
}

std::string utf8Encoded(char32_t scalar) {
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(scalar)))
    scalar = replacementCharacter;
  // Four bytes hold any scalar up to U+10FFFF, the largest the check above lets through.
  utf8proc_uint8_t buffer[4];
  utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(scalar), buffer);
  return std::string(reinterpret_cast<const char *>(buffer), static_cast<size_t>(length));
}

bool isAlphanumeric(char32_t scalar) {
  // Only values in range reach utf8proc_category.
  if (scalar > 0x10FFFF)
    return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(scalar))) {
  case UTF8PROC_CATEGORY_LU:
  case UTF8PROC_CATEGORY_LL:
  case UTF8PROC_CATEGORY_LT:
  case UTF8PROC_CATEGORY_LM:
  case UTF8PROC_CATEGORY_LO:
  case UTF8PROC_CATEGORY_MN:
  case UTF8PROC_CATEGORY_MC:
  case UTF8PROC_CATEGORY_ME:
  case UTF8PROC_CATEGORY_ND:
  case UTF8PROC_CATEGORY_NL:
  case UTF8PROC_CATEGORY_NO:
    return true;
  default:
    return false;
  }
}

bool isWhitespaceOrNewline(char32_t scalar) {
  // These controls are in category Cc, which the switch below does not accept, so they are tested
  // here.
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85)
    return true;
  if (scalar > 0x10FFFF)
    return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(scalar))) {
  case UTF8PROC_CATEGORY_ZS:
  case UTF8PROC_CATEGORY_ZL:
  case UTF8PROC_CATEGORY_ZP:
    return true;
  default:
    return false;
  }
}

bool isHorizontalWhitespace(char32_t scalar) {
  // Tab is also in Cc, so it is tested before the category.
  if (scalar == '\t')
    return true;
  return scalar <= 0x10FFFF &&
         utf8proc_category(static_cast<utf8proc_int32_t>(scalar)) == UTF8PROC_CATEGORY_ZS;
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  std::vector<UTF8Scalar> scalars = utf8Scalars(text);
  size_t first = 0;
  while (first < scalars.size() && isWhitespaceOrNewline(scalars[first].value))
    ++first;
  size_t last = scalars.size();
  while (last > first && isWhitespaceOrNewline(scalars[last - 1].value))
    --last;
  // This covers both empty text and text made only of white space.
  if (first == last)
    return text.substr(0, 0);
  // Each scalar's bytes view text itself, so the span from the first kept scalar to the end of the
  // last is a slice of text. A bad byte decodes to U+FFFD, which is not white space, so trimming
  // stops there and keeps it.
  const char *begin = scalars[first].bytes.data();
  const char *end = scalars[last - 1].bytes.data() + scalars[last - 1].bytes.size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

std::string caseFolded(std::string_view text) {
  utf8proc_uint8_t *folded = nullptr;
  utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t *>(text.data()),
      static_cast<utf8proc_ssize_t>(text.size()), &folded,
      static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_COMPOSE | UTF8PROC_STABLE));
  // A negative length is an error from utf8proc, such as input that is not valid UTF-8.
  if (length < 0)
    return asciiLowercased(text);
  std::string result(reinterpret_cast<const char *>(folded), static_cast<size_t>(length));
  // utf8proc_map allocates the result with malloc, so it is released with free once copied.
  std::free(folded);
  return result;
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
  std::vector<std::string_view> clusters;
  // utf8proc keeps the state of the break rules that look further back than
  // one scalar (emoji sequences, regional indicator pairs).
  utf8proc_int32_t state = 0;
  size_t clusterStart = 0;
  size_t offset = 0;
  char32_t previous = 0;
  while (offset < text.size()) {
    UTF8Scalar scalar = readScalar(text.substr(offset));
    // No break is tested before the first scalar. From the second scalar on, utf8proc decides from
    // the previous scalar, the current one and state whether a cluster ends here.
    if (offset > 0 &&
        utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                         static_cast<utf8proc_int32_t>(scalar.value), &state)) {
      clusters.push_back(text.substr(clusterStart, offset - clusterStart));
      clusterStart = offset;
    }
    previous = scalar.value;
    offset += scalar.bytes.size();
  }
  // The last cluster has no break after it, so it is added here; empty text adds none.
  if (offset > clusterStart)
    clusters.push_back(text.substr(clusterStart, offset - clusterStart));
  return clusters;
}

} // namespace kestrova
