#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// The pieces joined with `separator` between each two, and nothing at either
/// end.
std::string joined(const std::vector<std::string> &pieces, std::string_view separator);

// ASCII letter case. Repository names, host names, extensions and pull request
// addresses compare ignoring ASCII letter case only: GitHub itself folds
// nothing else, and a locale must not change what matches.

/// `c` in lower case when it is an ASCII capital letter, else unchanged.
constexpr char asciiLowercased(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
/// `text` with its ASCII capital letters in lower case.
std::string asciiLowercased(std::string_view text);
/// Whether the texts are equal once ASCII letters are lower-cased.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);
/// Whether `part` occurs in `text`, ignoring ASCII letter case.
bool containsIgnoringASCIICase(std::string_view text, std::string_view part);
/// Whether `c` is an ASCII digit.
constexpr bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
/// Whether `c` is an ASCII letter or digit.
constexpr bool isASCIIAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isASCIIDigit(c);
}

/// The value of a hexadecimal digit in either letter case, or -1 for any
/// other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/// The extension of the file name without the dot, in lower case; empty when
/// the name has none.
std::string lowercasedExtension(const std::filesystem::path &file);

// Trimming: white space and line breaks in the Unicode sense, at both ends.

/// `text` without white space and line breaks at either end.
std::string trimmed(std::string_view text);
/// The trimmed text, absent when it was absent or nothing is left.
std::optional<std::string> trimmedOptional(const std::optional<std::string> &text);

/// Whether the text holds a NUL character. Such a text names no file: the
/// system would read a path only up to the NUL, so `a.dat` NUL `.png` would
/// pass an extension check as a PNG and open `a.dat`.
bool holdsNUL(std::string_view text);

} // namespace kestrova
