#include "kit/store/EvidenceMediaValidator.h"

#include "kit/image/ImageLibrary.h"
#include "kit/model/MediaFormat.h"
#include "kit/store/EvidenceCaseStoreError.h"
#include "kit/support/Cancellation.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/RetryAfterSignal.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrova {

std::optional<EvidenceKind> kind(std::string_view extension) {
  if (const MediaFormat *format = mediaFormat(extension))
    return format->kind;
  return std::nullopt;
}

namespace {

/// Bytes taken as one big-endian unsigned number.
template <std::size_t count> std::uint64_t integer(const std::array<std::uint8_t, count> &bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes)
    value = (value << 8) | byte;
  return value;
}

/// pread until `count` bytes or the end of the file; the number read.
template <std::size_t count>
std::size_t readAt(int descriptor, std::array<std::uint8_t, count> &bytes, std::uint64_t offset,
                   const std::filesystem::path &file) {
  std::size_t total = 0;
  while (total < count) {
    ssize_t result = retryAfterSignal(-1, ::pread, descriptor, bytes.data() + total, count - total,
                                      static_cast<off_t>(offset + total));
    if (result < 0)
      throwSystemError("read movie", file);
    if (result == 0)
      break;
    total += static_cast<std::size_t>(result);
  }
  return total;
}

/// Walks the top-level boxes within the first `byteCount` bytes and answers
/// whether a non-empty "moov" and a non-empty "mdat" box both come before the
/// walk meets a malformed header or the end.
bool hasMovieData(const std::filesystem::path &file, std::uint64_t byteCount,
                  const std::stop_token &cancellation) {
  FileDescriptor descriptor = FileDescriptor::openRegularFile(file, "open movie");
  bool movieSeen = false;
  bool dataSeen = false;
  std::uint64_t offset = 0;
  for (;;) {
    std::uint64_t remaining = byteCount - offset;
    if (remaining < 8)
      return false;
    throwIfCancelled(cancellation);
    std::array<std::uint8_t, 8> header{};
    if (readAt(descriptor.get(), header, offset, file) < header.size())
      return false;
    std::uint64_t size =
        integer(std::array<std::uint8_t, 4>{header[0], header[1], header[2], header[3]});
    std::uint64_t headerLength = 8;
    if (size == 1) {
      std::array<std::uint8_t, 8> largeSize{};
      if (readAt(descriptor.get(), largeSize, offset + 8, file) < largeSize.size())
        return false;
      size = integer(largeSize);
      headerLength = 16;
      if (size < 16 || size > remaining)
        return false;
    } else if (size == 0) {
      size = remaining;
    } else if (size < 8 || size > remaining) {
      return false;
    }
    if (size > headerLength) {
      // Box types are four bytes compared as they are; bytes that are not
      // valid UTF-8 could never spell either name.
      std::string_view type(reinterpret_cast<const char *>(header.data()) + 4, 4);
      if (type == "moov")
        movieSeen = true;
      else if (type == "mdat")
        dataSeen = true;
      if (movieSeen && dataSeen)
        return true;
    }
    offset += size;
  }
}

[[noreturn]] void invalidMedia() {
  throw EvidenceCaseStoreError(EvidenceCaseStoreError::Code::invalidMedia);
}

} // namespace

void EvidenceMediaValidator::validate(const std::filesystem::path &file, EvidenceKind kind,
                                      std::int64_t byteCount, const std::stop_token &cancellation) {
  switch (kind) {
  case EvidenceKind::video:
    if (byteCount < 1 || !hasMovieData(file, static_cast<std::uint64_t>(byteCount), cancellation))
      invalidMedia();
    return;
  case EvidenceKind::image:
    // Only a thumbnail made from the full image proves the pixels decode; an
    // embedded preview could be intact while the image itself is not.
    if (imagePageCount(file) != 1 || !decodesThumbnail(file, 32))
      invalidMedia();
    return;
  }
  invalidMedia();
}

} // namespace kestrova
