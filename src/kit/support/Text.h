#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// The pieces joined with `separator` between each two, and nothing at either
/// end.
std::string joined(const std::vector<std::string> &pieces, std::string_view separator);

/// Whether the text holds a NUL character. Such a text names no file: the
/// system would read a path only up to the NUL, so `a.dat` NUL `.png` would
/// pass an extension check as a PNG and open `a.dat`.
bool holdsNUL(std::string_view text);

} // namespace kestrova
