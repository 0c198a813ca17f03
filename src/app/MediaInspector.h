#pragma once

#include "kit/model/EvidenceFile.h"
#include "kit/store/EvidenceCaseStore.h"

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova {

/// What became of a stored file since it was recorded.
enum class StoredFileState {
  intact,
  /// Missing, not a regular file, or reached through a symbolic link.
  missing,
  /// Present, but its digest differs from the recorded one.
  changed,
};

/// How a page shows a stored file.
enum class MediaDisplay {
  /// The browser shows the file itself (PNG, JPEG, GIF, WebP).
  image,
  /// The browser cannot show the format (HEIC, TIFF, BMP): a JPEG rendered
  /// from it stands in.
  convertedImage,
  video,
};

MediaDisplay mediaDisplay(const EvidenceFile &file);
/// The Content-Type a stored file is served with.
std::string_view contentType(const EvidenceFile &file);

/// Checks stored files and renders stand-in JPEGs, remembering both for as
/// long as a file stays the same on disk (same device, inode, size and
/// modification time), so that a page of large videos is not hashed again
/// on every refresh. Safe to use from several request threads.
class MediaInspector {
public:
  StoredFileState state(const EvidenceCaseStore &store, const EvidenceFile &file,
                        const Uuid &caseID);

  /// A JPEG of the stored image at `location`, at most `maxWidth` pixels
  /// wide; absent when it does not decode.
  std::optional<std::string> convertedJPEG(const std::filesystem::path &location);

  /// Widest side of a stand-in JPEG.
  static constexpr int maxWidth = 2400;

private:
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNanoseconds = 0;
    friend bool operator==(const Identity &, const Identity &) = default;
  };
  static std::optional<Identity> identity(const std::filesystem::path &location);

  struct Remembered {
    Identity identity;
    std::string value;
  };

  std::mutex mutex_;
  std::map<std::string, Remembered> digests_;
  /// Stand-ins, most recently used first; only a few are kept.
  std::list<std::pair<std::string, Remembered>> conversions_;
};

} // namespace kestrova
