#include "server/MediaPreparer.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/image/JPEGImageEncoder.h"
#include "kit/model/MediaFormat.h"
#include "kit/support/AtomicFile.h"
#include "kit/support/OrderedWork.h"
#include "kit/support/Text.h"
#include "server/MediaToolError.h"

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kestrova {

namespace {

bool isCompressible(std::string_view extension) {
  const MediaFormat *format = mediaFormat(extension);
  return format && format->reencoded;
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

/// Whether the file is to be decoded and encoded as JPEG rather than passed
/// through, going by its name.
bool isConverted(const std::filesystem::path &file, const MediaPreparer::Settings &settings) {
  const std::string extension = lowercasedExtension(file);
  return isCompressible(extension) &&
         (settings.compress || !GitHubAttachmentUpload::isAcceptedExtension(extension));
}

/// What became of one file before anything is written: its result when it
/// passes through, else the JPEG to write for it.
struct Examined {
  std::optional<PreparedMediaFile> passedThrough;
  std::string jpeg;
  std::int64_t originalByteCount = 0;
};

/// Checks one file and encodes it, on up to `threads` threads, when it is to
/// be converted; throws the MediaToolError of its failure. Touches nothing on
/// disk.
Examined examined(const std::filesystem::path &file, const MediaPreparer::Settings &settings,
                  int threads, DecodingBuffers buffers) {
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
    return {passedThrough(file, byteCount), {}, byteCount};
  }
  if (!settings.compress && accepted)
    return {passedThrough(file, byteCount), {}, byteCount};

  std::optional<std::string> jpeg;
  if (std::optional<DecodedImage> image = decodedImage(file, settings.preservesOrientation))
    jpeg = JPEGImageEncoder::data(*image, ImageResizeTarget::maxWidth(settings.maxWidth),
                                  settings.quality, threads, buffers);
  if (!jpeg)
    throw MediaToolError("Could not read image: " + file.string());
  // A JPEG that is no smaller does not help when the input can be uploaded
  // as it is.
  if (static_cast<std::int64_t>(jpeg->size()) >= byteCount && accepted)
    return {passedThrough(file, byteCount), {}, byteCount};
  return {std::nullopt, std::move(*jpeg), byteCount};
}

/// The result of the file at `position` (0-based), writing its JPEG if it
/// has one.
PreparedMediaFile kept(std::size_t position, const std::filesystem::path &file,
                       Examined &&examinedFile, const MediaPreparer::Settings &settings) {
  if (examinedFile.passedThrough)
    return std::move(*examinedFile.passedThrough);
  // A folder that is not an absolute path (one that could not be made
  // absolute, such as the empty text) would put the JPEG wherever the
  // server happens to run.
  const std::filesystem::path output = settings.directory / jpegName(position + 1, file);
  if (!settings.directory.is_absolute() || holdsNUL(settings.directory.native()))
    throw MediaToolError("Could not write to " + settings.directory.string());
  try {
    std::filesystem::create_directories(settings.directory);
    // A prepared JPEG is made again from its source by preparing it again;
    // flushing it would put two disk waits on every call.
    writeFileAtomically(output, examinedFile.jpeg, WriteDurability::remakeable);
  } catch (const std::filesystem::filesystem_error &) {
    throw MediaToolError("Could not write to " + settings.directory.string());
  }
  return {file, output, examinedFile.originalByteCount,
          static_cast<std::int64_t>(examinedFile.jpeg.size())};
}

/// Marks the files that may be the JPEG written for an earlier position of
/// the same call (an agent preparing the output of an earlier run together
/// with its sources). One at a time, such a file is read after that JPEG is
/// written; so it is examined only then, never ahead.
std::vector<char> readsEarlierOutput(const std::vector<std::filesystem::path> &files,
                                     const MediaPreparer::Settings &settings) {
  std::vector<char> marks(files.size(), 0);
  std::set<std::filesystem::path> outputs;
  std::optional<std::filesystem::path> directory;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::filesystem::path &file = files[i];
    const std::string name = file.filename().string();
    // Every JPEG written is named "NN_….jpg": a decimal digit first.
    const bool mayBeOutput =
        !outputs.empty() && !name.empty() && isASCIIDigit(name[0]) && file.extension() == ".jpg";
    if (mayBeOutput) {
      std::error_code error;
      const std::filesystem::path resolved = std::filesystem::weakly_canonical(file, error);
      marks[i] = error || outputs.count(resolved) != 0;
    }
    if (!isConverted(file, settings))
      continue;
    if (!directory) {
      std::error_code error;
      directory = std::filesystem::weakly_canonical(settings.directory, error);
      if (error)
        directory = settings.directory.lexically_normal();
    }
    outputs.insert(*directory / jpegName(i + 1, file));
  }
  return marks;
}

/// glibc gives each new thread that allocates an arena of its own, and each
/// arena keeps some megabytes of what its thread freed: with the workers and
/// the threads inside their images, that came to more memory than a decoded
/// screenshot. Two arenas serve them as fast, since they allocate per image
/// and per strip, never per pixel. Done before the first workers start: the
/// threads that already have an arena keep it.
void shareAllocatorArenas() {
  static const bool shared = [] { return mallopt(M_ARENA_MAX, 2) == 1; }();
  (void)shared;
}

} // namespace

unsigned MediaPreparer::defaultWorkerCount() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, maximumWorkers);
}

unsigned MediaPreparer::defaultThreadCount() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, maximumThreads);
}

MediaPreparer::MediaPreparer(unsigned workers, unsigned threads)
    : workers_(std::max(workers, 1u)), threads_(std::max(threads, 1u)) {}

std::vector<PreparedMediaFile>
MediaPreparer::prepared(const std::vector<std::filesystem::path> &files, const Settings &settings,
                        const std::stop_token &cancellation) const {
  // Passing a file through costs nothing: only images are worth a thread.
  const auto converted = static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(), [&](const std::filesystem::path &file) {
        return isConverted(file, settings);
      }));
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(workers_, converted));
  const std::vector<char> deferred =
      workers > 1 ? readsEarlierOutput(files, settings) : std::vector<char>(files.size(), 0);
  const auto threads = static_cast<int>(std::max(threads_ / std::max(workers, 1u), 1u));
  // One image at a time keeps its decoding buffer whole for the next: no
  // other image's buffer is held beside it.
  const DecodingBuffers buffers = workers > 1 ? DecodingBuffers::trimmed : DecodingBuffers::whole;
  if (workers > 1 || threads > 1)
    shareAllocatorArenas();

  std::vector<PreparedMediaFile> results;
  results.reserve(files.size());
  std::vector<std::optional<Examined>> examinedFiles(files.size());
  forEachInOrder(
      files.size(), workers,
      [&](std::size_t i) {
        if (!deferred[i])
          examinedFiles[i] = examined(files[i], settings, threads, buffers);
      },
      [&](std::size_t i) {
        if (!examinedFiles[i])
          examinedFiles[i] = examined(files[i], settings, threads, buffers);
        results.push_back(kept(i, files[i], std::move(*examinedFiles[i]), settings));
        examinedFiles[i].reset();
        if (settings.didPrepare)
          settings.didPrepare(i);
      },
      cancellation);
  return results;
}

} // namespace kestrova
