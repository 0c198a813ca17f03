#pragma once

#include <filesystem>

namespace kestrova {

/// Copies the content of the regular file `source` into a new file
/// `destination`, which must not exist yet, and flushes it to disk before
/// returning, so that a manifest written afterwards never refers to a file
/// whose bytes a power loss could still take away. The kernel copies the
/// bytes (copy_file_range, else sendfile, else read and write), so a large
/// movie never passes through this process's memory.
///
/// Failures are thrown as std::filesystem::filesystem_error with the system's
/// error number (EEXIST when the destination exists); a partly written
/// destination is deleted again.
void copyFile(const std::filesystem::path &source, const std::filesystem::path &destination);

/// As `copyFile`, into the empty file open for writing at `destination`
/// (named `destinationPath` in failures), which stays open and is neither
/// closed nor removed on a failure.
void copyFileInto(const std::filesystem::path &source, int destination,
                  const std::filesystem::path &destinationPath);

} // namespace kestrova
