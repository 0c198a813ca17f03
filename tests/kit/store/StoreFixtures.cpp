/*
 * Builds fixtures for the store tests: ISO base media box bytes, seeded media files, sorted folder
 * listings and process records. Box helpers compose: `movieBox` sizes a header through `bigEndian`
 * and `validMovie` nests boxes inside boxes. `endedProcess` and `RunningProcess` both fork; the
 * first reads the child's start time before reaping it, and the second keeps its child paused
 * until the destructor kills and reaps it.
 */
#include "StoreFixtures.h"

#include "kit/store/ProcessLiveness.h"
#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrova::test {

namespace {

// Writes the low `bytes` bytes of `value`, most significant first; for example 24 with 4 bytes
// gives 00 00 00 18. Any higher bytes are dropped.
std::string bigEndian(std::uint64_t value, int bytes) {
  std::string text;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    text.push_back(static_cast<char>((value >> shift) & 0xFF));
  return text;
}

} // namespace

std::string movieBoxHeader(std::uint32_t size, std::string_view type) {
  return bigEndian(size, 4) + std::string(type);
}

std::string largeMovieBoxHeader(std::uint64_t size, std::string_view type) {
  // A size field of 1 marks the large form, where the real 64-bit size follows the type.
  return bigEndian(1, 4) + std::string(type) + bigEndian(size, 8);
}

std::string movieBox(const MovieBox &box) {
  // The size counts the header too: 16 bytes in the large form (size, type, 64-bit size) and 8
  // otherwise, so 100 bytes of content give 108.
  if (box.largeSize)
    return largeMovieBoxHeader(16 + box.content.size(), box.type) + box.content;
  return movieBoxHeader(static_cast<std::uint32_t>(8 + box.content.size()), box.type) + box.content;
}

std::string validMovie() {
  return movieBox({"ftyp", std::string("isom\0\0\2\0isomiso2mp41", 20)}) +
         movieBox({"moov", movieBox({"mvhd", std::string(100, '\0')})}) +
         movieBox({"mdat", std::string(64, '\x5a')});
}

std::filesystem::path writeMedia(const std::filesystem::path &folder, std::string_view name,
                                 unsigned seed) {
  std::filesystem::path path = folder / std::string(name);
  std::filesystem::create_directories(folder);
  // Only these two extensions produce a movie; every other name goes to `writeTestImage`.
  if (path.extension() == ".mp4" || path.extension() == ".mov") {
    // Seed 0 appends nothing, and seed 3 appends "xxx".
    writeFile(path, validMovie() + std::string(seed, 'x'));
    // The trailing bytes belong to no box; the walk has met both boxes by
    // then. They only make files of different seeds differ.
  } else {
    writeTestImage(path, TestImage::noise(6, 5, 3, seed));
  }
  return path;
}

std::vector<std::string> folderEntries(const std::filesystem::path &folder) {
  std::vector<std::string> names;
  std::error_code error;
  // Any error ends the walk, so a missing folder yields an empty list instead of an exception.
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

EvidencePublicationAttempt endedProcess() {
  pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  // The start time is read before `waitpid`, while the id still names this unreaped child. If it
  // cannot be read, the record gets 1.
  std::optional<std::uint64_t> start = startTime(child);
  ::waitpid(child, nullptr, 0);
  return {.processIdentifier = child, .processStart = start.value_or(1)};
}

RunningProcess::RunningProcess() : pid_(::fork()) {
  // The child sleeps until a signal arrives; `_exit` keeps it out of the parent's code if `pause`
  // ever returns.
  if (pid_ == 0) {
    ::pause();
    ::_exit(0);
  }
}

RunningProcess::~RunningProcess() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

EvidencePublicationAttempt RunningProcess::attempt() const {
  // An unreadable start time becomes 0.
  return {.processIdentifier = pid_, .processStart = startTime(pid_).value_or(0)};
}

} // namespace kestrova::test
