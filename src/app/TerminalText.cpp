/*
 * Rewrites text for a terminal one UTF-8 scalar at a time: bytes that are not UTF-8, C0 controls,
 * DEL and the hidden formatting characters become backslash escapes, and every other scalar keeps
 * its own bytes. terminalLines does the same line by line so that its line feeds stay real.
 */
#include "app/TerminalText.h"

#include "kit/support/Unicode.h"

namespace kestrova {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

/// The short form of a C0 control, or 0 when it has none.
char shortEscape(char32_t control) {
  switch (control) {
  case 0x07:
    return 'a';
  case 0x08:
    return 'b';
  case 0x09:
    return 't';
  case 0x0A:
    return 'n';
  case 0x0B:
    return 'v';
  case 0x0C:
    return 'f';
  case 0x0D:
    return 'r';
  case 0x1B:
    return 'e';
  default:
    return 0;
  }
}

/// Characters a terminal acts on or that change the order or lines of what
/// follows them, beyond the C0 controls.
bool isHiddenFormatting(char32_t scalar) {
  return (scalar >= 0x80 && scalar <= 0x9F) || scalar == 0x061C || scalar == 0x200E ||
         scalar == 0x200F || (scalar >= 0x2028 && scalar <= 0x202E) ||
         (scalar >= 0x2066 && scalar <= 0x2069);
}

} // namespace

std::string terminalText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const UTF8Scalar &scalar : utf8Scalars(text)) {
    char32_t value = scalar.value;
    // A lone byte decoded as U+FFFD is one that is not UTF-8, and it is written as its hex value,
    // so 0x9B gives \x9b. A real U+FFFD takes three bytes and is kept.
    bool malformed = value == 0xFFFD && scalar.bytes.size() == 1;
    if (malformed) {
      unsigned char byte = static_cast<unsigned char>(scalar.bytes[0]);
      shown += "\\x";
      shown += hexDigits[byte >> 4];
      shown += hexDigits[byte & 15];
    } else if (value < 0x20 || value == 0x7F) {
      shown += '\\';
      // For example, 0x1B gives \e, while 0x01 and DEL have no short form and give \x01 and \x7f.
      if (char letter = shortEscape(value)) {
        shown += letter;
      } else {
        shown += 'x';
        shown += hexDigits[value >> 4];
        shown += hexDigits[value & 15];
      }
    } else if (isHiddenFormatting(value)) {
      shown += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        shown += hexDigits[(value >> shift) & 15];
    } else {
      shown += scalar.bytes;
    }
  }
  return shown;
}

std::string terminalLines(std::string_view text) {
  std::string shown;
  for (;;) {
    // On the last piece find gives npos and substr takes the rest, so text that ends in a line
    // feed leaves an empty last piece and the output ends in a line feed too.
    std::size_t end = text.find('\n');
    shown += terminalText(text.substr(0, end));
    if (end == std::string_view::npos)
      return shown;
    shown += '\n';
    text.remove_prefix(end + 1);
  }
}

} // namespace kestrova
