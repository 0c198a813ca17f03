#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrova {

/// The per-user temporary directory: $TMPDIR when it is set to an absolute
/// path, else /tmp.
std::filesystem::path userTemporaryDirectory();

/// This user's scratch folder at `location` (the working directory, usually
/// `kestrova-mcp` in a temporary folder shared by every user), created with
/// no access for anyone else when missing. Anyone may plant an entry under
/// that name first, so it is used only when it is a real directory (not a
/// symbolic link to one) owned by this user with no group or other access;
/// otherwise, under the same checks, a folder beside it named after the user
/// id (`kestrova-mcp-1000`), then one of the same name as `location` in
/// `$XDG_RUNTIME_DIR` (which only this user can write to) when that is set
/// to a private folder. Every process of the user takes the same one as long
/// as nothing changes between them. Absent when none is usable.
std::optional<std::filesystem::path> privateWorkingDirectory(const std::filesystem::path &location);

/// Whether `path` is a real directory (not a symbolic link to one) owned by
/// this user, with no group or other access.
bool isPrivateDirectory(const std::filesystem::path &path);

/// A new folder `parent/<prefix>XXXXXX` (random letters) that only this user
/// can enter; absent when it cannot be made.
std::optional<std::filesystem::path> freshPrivateDirectory(const std::filesystem::path &parent,
                                                           std::string_view prefix);

/// `$XDG_RUNTIME_DIR` when it names a private folder of this user, else the
/// temporary directory: where a fresh private folder is best made.
std::filesystem::path privateRuntimeDirectory();

} // namespace kestrova
