#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// One Unicode scalar read from UTF-8 text, with the bytes it came from.
struct UTF8Scalar {
  /// The scalar value; U+FFFD for a byte that does not start a well-formed
  /// sequence.
  char32_t value = 0;
  /// The bytes that were read for it: a whole well-formed sequence, or the
  /// single offending byte, so that decoding always moves forward.
  std::string_view bytes;
};

/// The scalars of UTF-8 text, in order. Never fails: text that is not valid
/// UTF-8 (which JSON decoding already refuses) yields U+FFFD per bad byte.
std::vector<UTF8Scalar> utf8Scalars(std::string_view text);

/// Whether `text` is well-formed UTF-8: no stray continuation bytes, no
/// overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text);

/// The UTF-8 form of a scalar. A value that is not a scalar (a surrogate or
/// beyond U+10FFFF) is written as U+FFFD.
std::string utf8Encoded(char32_t scalar);

/// Whether the scalar is a letter, a mark or a number (Unicode general
/// categories L*, M* and N*): what escaping code may leave as it is.
bool isAlphanumeric(char32_t scalar);

/// Whether the scalar is white space or a line break: the Unicode
/// separators (general categories Zs, Zl, Zp), U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

/// Whether the scalar is horizontal white space: a tab or a space separator
/// (general category Zs).
bool isHorizontalWhitespace(char32_t scalar);

/// `text` without white space and line breaks at either end.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

/// `text` case-folded and composed (NFC), for matching what a person typed
/// against names regardless of letter case in any script: "Größe" and
/// "GRÖSSE" fold alike. Text that is not UTF-8 is lower-cased in ASCII only.
std::string caseFolded(std::string_view text);

/// The user-perceived characters of UTF-8 text (extended grapheme clusters),
/// as views into `text`. A CR LF pair is one character, as are a letter with
/// its combining marks and an emoji sequence joined by ZWJ.
std::vector<std::string_view> graphemeClusters(std::string_view text);

} // namespace kestrova
