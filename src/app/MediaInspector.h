#pragma once

#include "app/RenditionCache.h"
#include "kit/image/ImageLibrary.h"
#include "kit/image/JPEGImageEncoder.h"
#include "kit/model/EvidenceFile.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/ScratchFolder.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova {

class Sha256;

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
  /// The browser cannot show the format (HEIC, TIFF, BMP): only renditions
  /// stand in.
  convertedImage,
  video,
};

MediaDisplay mediaDisplay(const EvidenceFile &file);
/// The Content-Type a stored file is served with.
std::string_view contentType(const EvidenceFile &file);

/// What identifies the bytes of an open file without reading them: a write,
/// a truncation or a rename over it changes one of these. The change time is
/// part of it because nobody can set it back, unlike the modification time.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modifiedNanoseconds = 0, changedNanoseconds = 0;
  friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

/// A stored file opened for sending, whose bytes had the recorded digest when
/// it was opened. Reading goes on from the same descriptor and keeps
/// checking: a read after the file changed ends the answer, and when the
/// whole file is read in order, the last bytes are only handed out once all
/// of them are found to have the recorded digest, so a browser never
/// receives a complete copy of other bytes. One per answer; not shared
/// between threads.
class VerifiedMediaFile {
public:
  VerifiedMediaFile(FileDescriptor descriptor, FileIdentity identity, std::string digest);
  ~VerifiedMediaFile();
  VerifiedMediaFile(const VerifiedMediaFile &) = delete;
  VerifiedMediaFile &operator=(const VerifiedMediaFile &) = delete;

  std::uint64_t size() const { return identity_.size; }
  /// The recorded digest the bytes have.
  const std::string &digest() const { return digest_; }

  /// Reads up to `length` bytes at `offset` into `buffer`: how many, or 0
  /// when the answer must end here (the file changed, shrank, or does not
  /// have the digest after all).
  std::size_t read(std::uint64_t offset, char *buffer, std::size_t length);

private:
  FileDescriptor descriptor_;
  FileIdentity identity_;
  std::string digest_;
  /// The bytes from 0 read in order so far, hashed as they went; reads that
  /// skip around (ranges of a video) leave it behind and are checked by
  /// identity alone.
  std::unique_ptr<Sha256> hasher_;
  std::uint64_t hashed_ = 0;
};

/// Copies the stored file at `stored` to `copy` (a new file), opened
/// without following a link or waiting on a FIFO, and only when every byte
/// read has `digest`: false, with `copy` not to be used, when the file is
/// missing, a link, not regular, empty, changes meanwhile or holds other
/// bytes.
bool copiedIfRecorded(const std::filesystem::path &stored, const std::string &digest,
                      const std::filesystem::path &copy);

/// Checks stored files, opens them for sending, and makes the JPEG
/// renditions pages show. A file's digest is remembered for as long as it
/// stays the same on disk (`FileIdentity`), so a page of large videos is not
/// hashed again on every refresh; renditions are kept in a `RenditionCache`
/// under the digest they were made from, and only ever made from bytes that
/// have it. Safe to use from several request threads.
class MediaInspector {
public:
  /// Without a cache, renditions are made again each time they are asked for.
  explicit MediaInspector(RenditionCache renditions = RenditionCache(std::nullopt));

  /// The cache renditions are kept in.
  const RenditionCache &renditions() const { return renditions_; }

  StoredFileState state(const EvidenceCaseStore &store, const EvidenceFile &file,
                        const Uuid &caseID);

  /// The stored file, open and found to hold the recorded bytes; null when
  /// it is missing, a link, not regular, or holds other bytes.
  std::shared_ptr<VerifiedMediaFile> openVerified(const EvidenceCaseStore &store,
                                                  const EvidenceFile &file, const Uuid &caseID);

  /// The pixel size an image is drawn at (orientation applied), read from
  /// the header of a private copy of its recorded bytes and remembered by
  /// digest, also for an image too large to decode; absent when it is not
  /// intact or not an image.
  std::optional<ImageSize> imageSize(const EvidenceCaseStore &store, const EvidenceFile &file,
                                     const Uuid &caseID);

  /// Whether the stored image declares more than the byte budget lets be
  /// decoded (see ImageBudget.h): it has no renditions, and the browser is
  /// not handed it in their place either.
  bool tooLargeToDecode(const EvidenceCaseStore &store, const EvidenceFile &file,
                        const Uuid &caseID);

  /// A JPEG of the stored image at most `width` pixels wide (never
  /// enlarged), made from bytes that have the recorded digest; absent when
  /// the file is missing, changed, or does not decode.
  std::optional<std::string> rendition(const EvidenceCaseStore &store, const EvidenceFile &file,
                                       const Uuid &caseID, int width);

  /// The width of a case's thumbnail on the Cases page: twice the width it
  /// is drawn at, for high-density screens.
  static constexpr int thumbnailWidth = 144;
  /// The widths renditions are made at: what one column of a case page
  /// needs, twice that for high-density screens, the enlarged view, and the
  /// thumbnail.
  static constexpr int renditionWidths[] = {800, 1600, 2400, thumbnailWidth};
  /// The rendition of `file` at `width` is kept under this key.
  static std::string renditionKey(const EvidenceFile &file, int width);

private:
  /// A copy of a stored file's recorded bytes in a private folder, gone
  /// with the object.
  struct PrivateCopy {
    ScratchFolder folder;
    std::filesystem::path file;
  };
  std::optional<PrivateCopy> privateCopy(const EvidenceCaseStore &store, const EvidenceFile &file,
                                         const Uuid &caseID);
  std::optional<ImageHeader> header(const EvidenceCaseStore &store, const EvidenceFile &file,
                                    const Uuid &caseID);
  std::optional<std::string> verifiedDigest(int descriptor, const FileIdentity &identity,
                                            const std::string &location);

  std::mutex mutex_;
  /// Digests by stored path, with the identity they were taken at.
  std::map<std::string, std::pair<FileIdentity, std::string>> digests_;
  /// Image headers by digest.
  std::map<std::string, ImageHeader> headers_;
  RenditionCache renditions_;
};

} // namespace kestrova
