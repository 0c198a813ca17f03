#pragma once

#include <string_view>

namespace kestrova {

/// Whether `text` is well-formed UTF-8: no stray continuation bytes, no
/// overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text);

/// `text` without white space and line breaks at either end: tabs, line
/// feeds, vertical tabs, form feeds, carriage returns, next line (U+0085) and
/// every space, line and paragraph separator of Unicode. Bytes that are not
/// well-formed UTF-8 are never removed.
std::string_view trimmedWhitespace(std::string_view text);

} // namespace kestrova
