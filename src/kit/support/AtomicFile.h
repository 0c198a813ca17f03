#pragma once

#include <filesystem>
#include <string_view>

namespace kestrova {

/// How far `writeFileAtomically` makes sure a file has reached the disk.
enum class WriteDurability {
  /// The bytes and then the rename are flushed: the new file survives a
  /// power loss once the call returns. For records that nothing else can
  /// restore.
  durable,
  /// Left to the system to write back: readers and a crashed process still
  /// see the old file or the new one, but a power loss may take the new one
  /// away. For files made from others that can be made again, where two
  /// flushes would cost more than writing them.
  remakeable,
};

/// Replaces `target` with `contents` so that a reader, or a crash at any
/// instant, sees either the old file or the new one, never a partial or empty
/// one: the bytes go to a hidden temporary file in the same folder and are
/// renamed over the target. A durable write flushes the bytes before the
/// rename and the folder after it, so that the rename survives a power loss.
///
/// The temporary name starts with a dot and is not a UUID, so the case
/// listing never mistakes it for a case. A new file gets the permissions of
/// an ordinary new file (0666 less the umask). Failures are thrown as
/// std::filesystem::filesystem_error with the system's error number; the
/// temporary file is removed again and the target is left as it was.
void writeFileAtomically(const std::filesystem::path &target, std::string_view contents,
                         WriteDurability durability = WriteDurability::durable);

/// Whether `name` is one that `writeFileAtomically` gives its temporary
/// files. One found while no write can be in progress in its folder was left
/// by a write that was cut short.
bool isAtomicWriteTemporary(std::string_view name);

} // namespace kestrova
