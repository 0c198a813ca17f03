#pragma once

#include <filesystem>
#include <optional>

namespace kestrova {

/// The per-user temporary directory: $TMPDIR when it is set to an absolute
/// path, else /tmp.
std::filesystem::path userTemporaryDirectory();

/// This user's scratch folder at `location` (the working directory, usually
/// `kestrova-mcp` in a temporary folder shared by every user), created with
/// no access for anyone else when missing. Anyone may plant an entry under
/// that name first, so it is used only when it is a real directory (not a
/// symbolic link to one) owned by this user with no group or other access;
/// otherwise a folder beside it named after the user id
/// (`kestrova-mcp-1000`) is used under the same checks. Absent when neither
/// is usable.
std::optional<std::filesystem::path> privateWorkingDirectory(const std::filesystem::path &location);

} // namespace kestrova
