#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrova {

/// The whole content of a small file (a /proc record, a summary this
/// program wrote); absent when it cannot be opened or read.
std::optional<std::string> fileContents(const std::filesystem::path &path);

} // namespace kestrova
