#pragma once

#include <filesystem>

namespace kestrova {

/// The per-user temporary directory: $TMPDIR when it is set to an absolute
/// path, else /tmp.
std::filesystem::path userTemporaryDirectory();

} // namespace kestrova
