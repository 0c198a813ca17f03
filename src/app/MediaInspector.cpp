#include "app/MediaInspector.h"

#include "kit/model/JPEGImageEncoder.h"
#include "kit/support/ImageLibrary.h"

#include <sys/stat.h>

namespace kestrova {

namespace {

constexpr std::size_t keptConversions = 12;

} // namespace

MediaDisplay mediaDisplay(const EvidenceFile &file) {
  const std::string &extension = file.fileExtension;
  if (extension == "mp4" || extension == "mov")
    return MediaDisplay::video;
  if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "gif" ||
      extension == "webp")
    return MediaDisplay::image;
  return MediaDisplay::convertedImage;
}

std::string_view contentType(const EvidenceFile &file) {
  const std::string &extension = file.fileExtension;
  if (extension == "png")
    return "image/png";
  if (extension == "jpg" || extension == "jpeg")
    return "image/jpeg";
  if (extension == "gif")
    return "image/gif";
  if (extension == "webp")
    return "image/webp";
  if (extension == "heic" || extension == "heif")
    return "image/heic";
  if (extension == "tif" || extension == "tiff")
    return "image/tiff";
  if (extension == "bmp")
    return "image/bmp";
  // QuickTime movies are ISO base media files like MP4; browsers that would
  // refuse video/quicktime play the same H.264 bytes labelled as MP4.
  if (extension == "mp4" || extension == "mov")
    return "video/mp4";
  return "application/octet-stream";
}

std::optional<MediaInspector::Identity>
MediaInspector::identity(const std::filesystem::path &location) {
  struct stat status {};
  if (::lstat(location.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  return Identity{.device = static_cast<std::uint64_t>(status.st_dev),
                  .inode = static_cast<std::uint64_t>(status.st_ino),
                  .size = static_cast<std::uint64_t>(status.st_size),
                  .modifiedNanoseconds =
                      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                      status.st_mtim.tv_nsec};
}

StoredFileState MediaInspector::state(const EvidenceCaseStore &store, const EvidenceFile &file,
                                      const Uuid &caseID) {
  std::filesystem::path location;
  try {
    location = store.mediaURL(file, caseID);
  } catch (const EvidenceCaseStoreError &) {
    return StoredFileState::missing;
  } catch (const std::filesystem::filesystem_error &) {
    return StoredFileState::missing;
  }
  std::optional<Identity> now = identity(location);
  if (!now)
    return StoredFileState::missing;
  {
    std::lock_guard lock(mutex_);
    auto found = digests_.find(location.string());
    if (found != digests_.end() && found->second.identity == *now)
      return found->second.value == file.sha256 ? StoredFileState::intact
                                                : StoredFileState::changed;
  }
  std::string digest;
  try {
    digest = EvidenceCaseStore::digest(location);
  } catch (const std::filesystem::filesystem_error &) {
    return StoredFileState::missing;
  }
  {
    std::lock_guard lock(mutex_);
    digests_[location.string()] = {*now, digest};
  }
  return digest == file.sha256 ? StoredFileState::intact : StoredFileState::changed;
}

std::optional<std::string> MediaInspector::convertedJPEG(const std::filesystem::path &location) {
  std::optional<Identity> now = identity(location);
  if (!now)
    return std::nullopt;
  std::string key = location.string();
  {
    std::lock_guard lock(mutex_);
    for (auto it = conversions_.begin(); it != conversions_.end(); ++it) {
      if (it->first == key && it->second.identity == *now) {
        conversions_.splice(conversions_.begin(), conversions_, it);
        return conversions_.front().second.value;
      }
    }
  }
  std::optional<DecodedImage> image = decodedImage(location, /*preservesOrientation=*/true);
  if (!image)
    return std::nullopt;
  std::optional<std::string> jpeg =
      JPEGImageEncoder::data(*image, ImageResizeTarget::maxWidth(maxWidth), 0.88);
  if (!jpeg)
    return std::nullopt;
  std::lock_guard lock(mutex_);
  std::erase_if(conversions_, [&](const auto &entry) { return entry.first == key; });
  conversions_.emplace_front(key, Remembered{*now, *jpeg});
  if (conversions_.size() > keptConversions)
    conversions_.pop_back();
  return jpeg;
}

} // namespace kestrova
