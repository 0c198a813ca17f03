#include "server/MediaPreparer.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/model/JPEGImageEncoder.h"
#include "kit/support/AtomicFile.h"
#include "kit/support/Text.h"
#include "server/MediaToolError.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kestrova {

namespace {

bool isCompressible(std::string_view extension) {
  const auto &set = MediaPreparer::compressibleExtensions;
  return std::find(set.begin(), set.end(), extension) != set.end();
}

/// "%02d_%@.jpg": the 1-based position, at least two digits, and the input's
/// name without its extension.
std::string jpegName(size_t position, const std::filesystem::path &input) {
  char number[32];
  std::snprintf(number, sizeof number, "%02zu", position);
  return std::string(number) + "_" + input.filename().stem().string() + ".jpg";
}

PreparedMediaFile passedThrough(const std::filesystem::path &file, std::int64_t size) {
  return {file, file, size, size};
}

} // namespace

std::vector<PreparedMediaFile>
MediaPreparer::prepared(const std::vector<std::filesystem::path> &files,
                        const Settings &settings) const {
  std::vector<PreparedMediaFile> results;
  results.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::filesystem::path &file = files[i];
    if (holdsNUL(file.native()))
      throw MediaToolError("File not found or empty: " + file.string());
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (::access(file.c_str(), R_OK) != 0 || error || size == 0 ||
        size > static_cast<std::uintmax_t>(INT64_MAX))
      throw MediaToolError("File not found or empty: " + file.string());
    const auto byteCount = static_cast<std::int64_t>(size);

    const std::string extension = lowercasedExtension(file);
    const bool accepted = GitHubAttachmentUpload::isAcceptedExtension(extension);
    if (!isCompressible(extension)) {
      if (!accepted)
        throw MediaToolError("Unsupported media type: " + file.filename().string() +
                             ". Use PNG, JPEG, HEIC, GIF, WebP, MP4, MOV, or WebM.");
      results.push_back(passedThrough(file, byteCount));
      continue;
    }
    if (!settings.compress && accepted) {
      results.push_back(passedThrough(file, byteCount));
      continue;
    }

    std::optional<std::string> jpeg;
    if (std::optional<DecodedImage> image = decodedImage(file, settings.preservesOrientation))
      jpeg = JPEGImageEncoder::data(*image, ImageResizeTarget::maxWidth(settings.maxWidth),
                                    settings.quality);
    if (!jpeg)
      throw MediaToolError("Could not read image: " + file.string());
    // A JPEG that is no smaller does not help when the input can be uploaded
    // as it is.
    if (static_cast<std::int64_t>(jpeg->size()) >= byteCount && accepted) {
      results.push_back(passedThrough(file, byteCount));
      continue;
    }

    // A folder that is not an absolute path (one that could not be made
    // absolute, such as the empty text) would put the JPEG wherever the
    // server happens to run.
    const std::filesystem::path output = settings.directory / jpegName(i + 1, file);
    if (!settings.directory.is_absolute() || holdsNUL(settings.directory.native()))
      throw MediaToolError("Could not write to " + settings.directory.string());
    try {
      std::filesystem::create_directories(settings.directory);
      writeFileAtomically(output, *jpeg);
    } catch (const std::filesystem::filesystem_error &) {
      throw MediaToolError("Could not write to " + settings.directory.string());
    }
    results.push_back({file, output, byteCount, static_cast<std::int64_t>(jpeg->size())});
  }
  return results;
}

} // namespace kestrova
