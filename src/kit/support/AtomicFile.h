#pragma once

#include <filesystem>
#include <string_view>

namespace kestrova {

/// Replaces `target` with `contents` so that a reader, or a crash at any
/// instant, sees either the old file or the new one, never a partial or empty
/// one: the bytes go to a hidden temporary file in the same folder, are
/// flushed to disk, renamed over the target, and then the folder itself is
/// flushed so that the rename survives a power loss.
///
/// The temporary name starts with a dot and is not a UUID, so the case
/// listing never mistakes it for a case. A new file gets the permissions of
/// an ordinary new file (0666 less the umask). Failures are thrown as
/// std::filesystem::filesystem_error with the system's error number; the
/// temporary file is removed again and the target is left as it was.
void writeFileAtomically(const std::filesystem::path &target, std::string_view contents);

/// Whether `name` is one that `writeFileAtomically` gives its temporary
/// files. One found while no write can be in progress in its folder was left
/// by a write that was cut short.
bool isAtomicWriteTemporary(std::string_view name);

} // namespace kestrova
