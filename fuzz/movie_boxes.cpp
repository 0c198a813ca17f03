// Any bytes as a movie file: the box walk never crashes, fails only with
// invalidMedia, agrees with a walk over the same bytes in memory, and never
// looks past the byte count it is given.

#include "kit/store/EvidenceCaseStoreError.h"
#include "kit/store/EvidenceMediaValidator.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Makes one unique folder under the system temp directory with mkdtemp, once per process, and
// aborts if that fails; every input then overwrites the same file inside it.
const std::filesystem::path &scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrova-fuzz-movie-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// Folds the bytes in most-significant first, so "\0\0\0\x10" gives 16; up to eight bytes fit in
// the result.
std::uint64_t bigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char byte : bytes)
    value = (value << 8) | static_cast<std::uint8_t>(byte);
  return value;
}

/// The same rules over bytes held in memory.
bool referenceWalk(std::string_view bytes) {
  bool movie = false, data = false;
  std::uint64_t offset = 0, count = bytes.size();
  // The walk needs a whole 8-byte header, so a tail of fewer than 8 bytes is ignored rather than
  // rejected.
  while (count - offset >= 8) {
    std::uint64_t remaining = count - offset;
    std::uint64_t size = bigEndian(bytes.substr(offset, 4));
    std::uint64_t header = 8;
    // A 32-bit size of 1 means a 64-bit size follows the type, making the header 16 bytes long.
    if (size == 1) {
      if (remaining < 16)
        return false;
      size = bigEndian(bytes.substr(offset + 8, 8));
      header = 16;
      if (size < 16 || size > remaining)
        return false;
    } else if (size == 0) {
      // A size of 0 means the box runs to the end of the bytes.
      size = remaining;
    } else if (size < 8 || size > remaining) {
      return false;
    }
    // Only a box with payload counts, so an 8-byte "moov" with nothing after its header does not.
    if (size > header) {
      std::string_view type = bytes.substr(offset + 4, 4);
      movie = movie || type == "moov";
      data = data || type == "mdat";
      // Acceptance comes as soon as both have been seen, in either order; boxes after that point
      // are not checked.
      if (movie && data)
        return true;
    }
    // The size is at least 8 here, so the walk always moves forward and ends.
    offset += size;
  }
  return false;
}

// A store error other than invalidMedia aborts the run; exceptions of any other type propagate out
// of the fuzz target.
bool accepted(const std::filesystem::path &file, std::int64_t byteCount) {
  try {
    kestrova::EvidenceMediaValidator::validate(file, kestrova::EvidenceKind::video, byteCount);
    return true;
  } catch (const kestrova::EvidenceCaseStoreError &error) {
    if (error.code() != kestrova::EvidenceCaseStoreError::Code::invalidMedia)
      std::abort();
    return false;
  }
}

void write(const std::filesystem::path &file, std::string_view bytes) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  std::filesystem::path file = scratchFolder() / "movie.mp4";
  write(file, bytes);
  auto count = static_cast<std::int64_t>(size);
  bool result = accepted(file, count);
  if (result != referenceWalk(bytes))
    std::abort();
  // Bytes past the given count change nothing.
  write(file, std::string(bytes) + "\0\0\0\x10mdat\0\0\0\x10moov" + std::string(bytes));
  if (accepted(file, count) != result)
    std::abort();
  return 0;
}
