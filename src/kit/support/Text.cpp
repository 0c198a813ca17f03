/*
 * Byte-level string helpers: joining, ASCII-only case handling, extensions and trimming. Trimming
 * hands off to the Unicode-aware scan and copies the view it returns.
 */
#include "kit/support/Text.h"

#include "kit/support/Unicode.h"

#include <algorithm>

namespace kestrova {

std::string joined(const std::vector<std::string> &pieces, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The separator goes before every piece but the first: {"a","b","c"} with ", " gives "a, b,
    // c", and an empty list gives "".
    if (i > 0)
      text += separator;
    text += pieces[i];
  }
  return text;
}

std::string asciiLowercased(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    c = asciiLowercased(c);
  return lower;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal with three iterators reads as many characters of
  // b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLowercased(x) == asciiLowercased(y);
         });
}

bool containsIgnoringASCIICase(std::string_view text, std::string_view part) {
  // An empty part matches at the start of a non-empty text, but in an empty text search returns
  // end, so the result is false.
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char x, char y) {
           return asciiLowercased(x) == asciiLowercased(y);
         }) != text.end();
}

std::string lowercasedExtension(const std::filesystem::path &file) {
  std::string extension = file.filename().extension().string();
  // "Photo.PNG" gives ".PNG", then "PNG" once the dot is erased, then "png".
  if (!extension.empty())
    extension.erase(0, 1);
  return asciiLowercased(extension);
}

std::string trimmed(std::string_view text) {
  return std::string(trimmingWhitespaceAndNewlines(text));
}

std::optional<std::string> trimmedOptional(const std::optional<std::string> &text) {
  if (!text)
    return std::nullopt;
  std::string result = trimmed(*text);
  // Text made only of white space counts as absent.
  if (result.empty())
    return std::nullopt;
  return result;
}

bool holdsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

} // namespace kestrova
