#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// The pieces joined with `separator` between each two, and nothing at either
/// end.
std::string joined(const std::vector<std::string> &pieces, std::string_view separator);

} // namespace kestrova
