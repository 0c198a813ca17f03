#include "app/MediaInspector.h"

#include "kit/image/ImageLibrary.h"
#include "kit/model/MediaFormat.h"
#include "kit/support/RetryAfterSignal.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/Sha256.h"
#include "kit/support/TemporaryDirectory.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace kestrova {

namespace {

constexpr double renditionQuality = 0.82;

FileIdentity identityOf(const struct stat &status) {
  auto nanoseconds = [](const timespec &time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
  };
  return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                      .inode = static_cast<std::uint64_t>(status.st_ino),
                      .size = static_cast<std::uint64_t>(status.st_size),
                      .modifiedNanoseconds = nanoseconds(status.st_mtim),
                      .changedNanoseconds = nanoseconds(status.st_ctim)};
}

/// The identity of what `descriptor` holds now; absent unless it is a
/// regular file.
std::optional<FileIdentity> currentIdentity(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  return identityOf(status);
}

ssize_t readAt(int descriptor, char *buffer, std::size_t length, std::uint64_t offset) {
  return retryAfterSignal(-1, ::pread, descriptor, buffer, length, static_cast<off_t>(offset));
}

/// A stored file opened as the store located it: never through a link, and
/// without waiting on a FIFO planted under its name.
struct OpenedFile {
  FileDescriptor descriptor;
  FileIdentity identity;
  std::string location;
};

std::optional<OpenedFile> openStored(const EvidenceCaseStore &store, const EvidenceFile &file,
                                     const Uuid &caseID) {
  std::filesystem::path location;
  try {
    location = store.mediaURL(file, caseID);
  } catch (const EvidenceCaseStoreError &) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error &) {
    return std::nullopt;
  }
  FileDescriptor descriptor(
      ::open(location.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!descriptor)
    return std::nullopt;
  std::optional<FileIdentity> identity = currentIdentity(descriptor.get());
  if (!identity)
    return std::nullopt;
  return OpenedFile{std::move(descriptor), *identity, location.string()};
}

/// Writes all of `verified` to a new file `copy`; false when the stored file
/// changed or turned out not to have its digest on the way (the copy is
/// then incomplete and must not be used), or writing failed.
bool copied(VerifiedMediaFile &verified, const std::filesystem::path &copy) {
  FileDescriptor output(
      ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!output || verified.size() == 0)
    return false;
  std::vector<char> buffer(Sha256::chunkSize);
  std::uint64_t offset = 0;
  while (offset < verified.size()) {
    std::size_t count = verified.read(offset, buffer.data(), buffer.size());
    if (count == 0)
      return false;
    for (std::size_t written = 0; written < count;) {
      ssize_t result =
          retryAfterSignal(-1, ::write, output.get(), buffer.data() + written, count - written);
      if (result <= 0)
        return false;
      written += static_cast<std::size_t>(result);
    }
    offset += count;
  }
  return true;
}

} // namespace

bool copiedIfRecorded(const std::filesystem::path &stored, const std::string &digest,
                      const std::filesystem::path &copy) {
  FileDescriptor descriptor(::open(stored.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!descriptor)
    return false;
  std::optional<FileIdentity> identity = currentIdentity(descriptor.get());
  if (!identity)
    return false;
  VerifiedMediaFile verified(std::move(descriptor), *identity, digest);
  return copied(verified, copy);
}

MediaDisplay mediaDisplay(const EvidenceFile &file) {
  const MediaFormat *format = mediaFormat(file.fileExtension);
  if (format && format->kind == EvidenceKind::video)
    return MediaDisplay::video;
  if (format && format->drawnByBrowsers)
    return MediaDisplay::image;
  return MediaDisplay::convertedImage;
}

std::string_view contentType(const EvidenceFile &file) {
  const MediaFormat *format = mediaFormat(file.fileExtension);
  return format ? format->servedType : "application/octet-stream";
}

VerifiedMediaFile::VerifiedMediaFile(FileDescriptor descriptor, FileIdentity identity,
                                     std::string digest)
    : descriptor_(std::move(descriptor)), identity_(identity), digest_(std::move(digest)),
      hasher_(std::make_unique<Sha256>()) {}

VerifiedMediaFile::~VerifiedMediaFile() = default;

std::size_t VerifiedMediaFile::read(std::uint64_t offset, char *buffer, std::size_t length) {
  if (offset >= identity_.size || length == 0)
    return 0;
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, identity_.size - offset));
  ssize_t count = readAt(descriptor_.get(), buffer, length, offset);
  if (count <= 0)
    return 0;
  // A write changes the change time before it changes any byte, so bytes
  // read while the identity still holds are the ones that were checked.
  if (currentIdentity(descriptor_.get()) != identity_)
    return 0;
  auto read = static_cast<std::size_t>(count);
  if (hasher_ && offset == hashed_) {
    hasher_->update(buffer, read);
    hashed_ += read;
    if (hashed_ == identity_.size) {
      bool same = Sha256::hex(hasher_->finish()) == digest_;
      hasher_.reset();
      if (!same)
        return 0;
    }
  }
  return read;
}

MediaInspector::MediaInspector(RenditionCache renditions) : renditions_(std::move(renditions)) {}

std::optional<std::string> MediaInspector::verifiedDigest(int descriptor,
                                                          const FileIdentity &identity,
                                                          const std::string &location) {
  {
    std::lock_guard lock(mutex_);
    auto found = digests_.find(location);
    if (found != digests_.end() && found->second.first == identity)
      return found->second.second;
  }
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  Sha256 hasher;
  std::vector<char> buffer(Sha256::chunkSize);
  std::uint64_t offset = 0;
  for (;;) {
    ssize_t count = readAt(descriptor, buffer.data(), buffer.size(), offset);
    if (count < 0)
      return std::nullopt;
    if (count == 0)
      break;
    hasher.update(buffer.data(), static_cast<std::size_t>(count));
    offset += static_cast<std::uint64_t>(count);
  }
  // Bytes that changed while they were hashed have no digest worth keeping.
  if (offset != identity.size || currentIdentity(descriptor) != identity)
    return std::nullopt;
  std::string digest = Sha256::hex(hasher.finish());
  // File times come from a coarse clock: a rewrite within the same tick as
  // the change before it leaves every time as it was. A digest is only
  // remembered once the file's last change is well before the hashing
  // began, so a later change cannot share its time.
  constexpr std::int64_t settled = 1'000'000'000;
  std::int64_t startedNanoseconds =
      static_cast<std::int64_t>(started.tv_sec) * 1000000000 + started.tv_nsec;
  if (identity.changedNanoseconds < startedNanoseconds - settled) {
    std::lock_guard lock(mutex_);
    digests_[location] = {identity, digest};
  }
  return digest;
}

StoredFileState MediaInspector::state(const EvidenceCaseStore &store, const EvidenceFile &file,
                                      const Uuid &caseID) {
  std::optional<OpenedFile> opened = openStored(store, file, caseID);
  if (!opened)
    return StoredFileState::missing;
  std::optional<std::string> digest =
      verifiedDigest(opened->descriptor.get(), opened->identity, opened->location);
  return digest == file.sha256 ? StoredFileState::intact : StoredFileState::changed;
}

std::shared_ptr<VerifiedMediaFile> MediaInspector::openVerified(const EvidenceCaseStore &store,
                                                                const EvidenceFile &file,
                                                                const Uuid &caseID) {
  std::optional<OpenedFile> opened = openStored(store, file, caseID);
  if (!opened)
    return nullptr;
  std::optional<std::string> digest =
      verifiedDigest(opened->descriptor.get(), opened->identity, opened->location);
  if (digest != file.sha256)
    return nullptr;
  return std::make_shared<VerifiedMediaFile>(std::move(opened->descriptor), opened->identity,
                                             *digest);
}

std::optional<ImageHeader> MediaInspector::header(const EvidenceCaseStore &store,
                                                  const EvidenceFile &file, const Uuid &caseID) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = headers_.find(file.sha256); found != headers_.end())
      return found->second;
  }
  // Read from a private copy of the recorded bytes, as renditions are: the
  // shared file could be a FIFO or change under the decoder.
  std::optional<ImageHeader> header;
  try {
    std::optional<PrivateCopy> copy = privateCopy(store, file, caseID);
    if (copy)
      header = imageHeader(copy->file);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  if (!header)
    return std::nullopt;
  std::lock_guard lock(mutex_);
  headers_[file.sha256] = *header;
  return header;
}

std::optional<ImageSize> MediaInspector::imageSize(const EvidenceCaseStore &store,
                                                   const EvidenceFile &file, const Uuid &caseID) {
  std::optional<ImageHeader> found = header(store, file, caseID);
  if (!found)
    return std::nullopt;
  return ImageSize{found->width, found->height};
}

bool MediaInspector::tooLargeToDecode(const EvidenceCaseStore &store, const EvidenceFile &file,
                                      const Uuid &caseID) {
  std::optional<ImageHeader> found = header(store, file, caseID);
  return found && !found->withinBudget;
}

std::optional<MediaInspector::PrivateCopy>
MediaInspector::privateCopy(const EvidenceCaseStore &store, const EvidenceFile &file,
                            const Uuid &caseID) {
  std::shared_ptr<VerifiedMediaFile> verified = openVerified(store, file, caseID);
  if (!verified)
    return std::nullopt;
  std::optional<PrivateCopy> copy;
  try {
    copy.emplace(
        PrivateCopy{.folder = ScratchFolder(renditions_.folder().value_or(userTemporaryDirectory()),
                                            ".making-"),
                    .file = {}});
  } catch (const std::filesystem::filesystem_error &) {
    return std::nullopt;
  }
  copy->file = copy->folder.path() / ("source." + file.fileExtension);
  if (!copied(*verified, copy->file))
    return std::nullopt;
  return copy;
}

std::string MediaInspector::renditionKey(const EvidenceFile &file, int width) {
  // The first part names how renditions are made; a change to that gets
  // keys of its own rather than serving what the old way made.
  return "r1-" + file.sha256 + "-" + std::to_string(width) + ".jpg";
}

std::optional<std::string> MediaInspector::rendition(const EvidenceCaseStore &store,
                                                     const EvidenceFile &file, const Uuid &caseID,
                                                     int width) {
  if (std::ranges::find(renditionWidths, width) == std::end(renditionWidths) ||
      !RenditionCache::isKey(renditionKey(file, width)))
    return std::nullopt;
  return renditions_.obtain(renditionKey(file, width), [&]() -> std::optional<std::string> {
    // Decoded from a private copy of the bytes that were checked as they
    // were copied, never from the shared file, which could change between
    // a check and the decoder's reads.
    std::optional<PrivateCopy> copy = privateCopy(store, file, caseID);
    if (!copy)
      return std::nullopt;
    std::optional<DecodedImage> image = decodedImage(copy->file, /*preservesOrientation=*/true);
    if (!image)
      return std::nullopt;
    return JPEGImageEncoder::data(*image, ImageResizeTarget::maxWidth(width), renditionQuality);
  });
}

} // namespace kestrova
