// Timings of the case store against the plain tools doing the same bytes:
//   digest of a 1 GiB file            vs  openssl dgst -sha256
//   addEvidence of a 100 MB movie     vs  cp + openssl dgst -sha256
//   movie box walk of 1 MB and 100 MB (must not grow with the size)
//   listing of 1,000 and 10,000 cases vs  reading every manifest's bytes
// Data is generated under $TMPDIR/kestrova-bench (or /tmp) and removed at the
// end. Run: bench_case_store [digest|add|listing]...

#include "kit/store/EvidenceCaseStore.h"
#include "kit/store/EvidenceMediaValidator.h"
#include "kit/support/Sha256.h"
#include "kit/support/TemporaryDirectory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// Times one call of `body` on the steady clock, which no clock adjustment can move backwards, in
// seconds.
double seconds(const std::function<void()> &body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The best of `runs` timings: the least disturbed by the other work on the machine.
double best(int runs, const std::function<void()> &body) {
  // Starts above any real timing so that the first run always replaces it; the callers here pass
  // 3, 5 or 20 runs.
  double result = 1e300;
  for (int i = 0; i < runs; ++i)
    result = std::min(result, seconds(body));
  return result;
}

void run(const std::string &command) {
  // A nonzero result from the shell ends the whole benchmark, since any figure after it would
  // compare against work that was not done.
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// ru_maxrss is the high-water mark of the whole process, so a difference of two readings shows
// only growth above the peak reached before, for example while the file was written.
long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The fixed seed 7 makes every run write the same bytes. If `prefix` is already `size` bytes or
// longer, the loop never runs and the file is just the prefix.
void writeRandomFile(const fs::path &path, std::uint64_t size, const std::string &prefix = {}) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(1 << 17); // 1 MiB
  for (std::uint64_t written = prefix.size(); written < size;) {
    for (auto &word : block)
      word = random();
    // The last write is trimmed to what is left: a 1,048,576-byte file with a 444-byte prefix gets
    // one write of 1,048,132 bytes.
    std::uint64_t count = std::min<std::uint64_t>(block.size() * 8, size - written);
    stream.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(count));
    written += count;
  }
}

// Most significant byte first, so bigEndian(16, 4) gives the bytes 0, 0, 0, 16. Bits above `bytes`
// bytes are dropped.
std::string bigEndian(std::uint64_t value, int bytes) {
  std::string text;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    text.push_back(static_cast<char>((value >> shift) & 0xFF));
  return text;
}

/// A movie of `size` bytes: a few small boxes, then one "mdat" box with the rest.
void writeMovie(const fs::path &path, std::uint64_t size) {
  // The head is an ftyp box of 16 bytes, twenty free boxes of 16 bytes and a moov box of 108
  // bytes, 444 bytes in all before the mdat header.
  std::string head = bigEndian(16, 4) + "ftypisom" + std::string(4, '\0');
  for (int i = 0; i < 20; ++i)
    head += bigEndian(16, 4) + "free" + std::string(8, 'f');
  head += bigEndian(108, 4) + "moov" + std::string(100, 'm');
  // The mdat size counts its own 8 header bytes and everything after them, so the boxes add up to
  // exactly `size`. For 100,000,000 bytes that is 99,999,556, which still fits in 4 bytes.
  head += bigEndian(size - head.size(), 4) + "mdat";
  writeRandomFile(path, size, head);
}

void benchDigest(const fs::path &scratch) {
  fs::path file = scratch / "1GiB.bin";
  writeRandomFile(file, 1ull << 30);
  // Reading the file once first lets the timings below come from the page cache rather than the
  // disk.
  run("openssl dgst -sha256 " + file.string() + " >/dev/null"); // warm the page cache
  // The resident set is read around the three store digests only, so the openssl runs, which are
  // separate processes, do not count.
  long residentBefore = peakResidentKiB();
  std::string ours;
  double store = best(3, [&] { ours = EvidenceCaseStore::digest(file); });
  long residentAfter = peakResidentKiB();
  double openssl = best(3, [&] { run("openssl dgst -sha256 " + file.string() + " >/dev/null"); });
  std::printf("digest(of:) 1 GiB: %.3f s (%.0f MiB/s); openssl dgst -sha256: %.3f s; ratio %.2f; "
              "peak resident set grew by %ld KiB\n",
              store, 1024 / store, openssl, store / openssl, residentAfter - residentBefore);
  fs::remove(file);
}

void benchAddEvidence(const fs::path &scratch) {
  fs::path small = scratch / "small.mp4", large = scratch / "large.mp4";
  writeMovie(small, 1 << 20);
  writeMovie(large, 100'000'000);
  // The box walk alone: the cost follows the number of boxes, not the size.
  for (const fs::path &movie : {small, large}) {
    auto size = static_cast<std::int64_t>(fs::file_size(movie));
    // Each movie is walked 20 times and the fastest is kept; a walk of about a microsecond would
    // be lost in noise in a single run.
    double walk =
        best(20, [&] { EvidenceMediaValidator::validate(movie, EvidenceKind::video, size); });
    std::printf("movie box walk, %lld bytes: %.1f us\n", static_cast<long long>(size), walk * 1e6);
  }

  fs::path selected = scratch / "cases";
  fs::create_directories(selected);
  EvidenceCaseStore store(selected);
  EvidenceCase target = store.createCase({.title = "Benchmark"});
  run("openssl dgst -sha256 " + large.string() + " >/dev/null"); // warm the page cache
  std::vector<double> ours, tools;
  // Each round adds the same movie to the same case again, so the case ends with five items. Each
  // tool copy is removed after it is timed, so only one copy exists at a time.
  for (int i = 0; i < 5; ++i) {
    ours.push_back(seconds([&] {
      store.addEvidence(target.id, EvidenceSlot::before, large, "run " + std::to_string(i),
                        EvidenceOrigin::agent, std::nullopt);
    }));
    fs::path copy = scratch / ("copy-" + std::to_string(i) + ".mp4");
    tools.push_back(seconds([&] {
      run("cp " + large.string() + " " + copy.string() + " && openssl dgst -sha256 " +
          copy.string() + " >/dev/null");
    }));
    fs::remove(copy);
  }
  // A third comparison adds `sync` of the copy, matching the flush to disk that the printed line
  // includes in addEvidence.
  std::vector<double> synced;
  for (int i = 0; i < 5; ++i) {
    fs::path copy = scratch / ("synced-" + std::to_string(i) + ".mp4");
    synced.push_back(seconds([&] {
      run("cp " + large.string() + " " + copy.string() + " && sync " + copy.string() +
          " && openssl dgst -sha256 " + copy.string() + " >/dev/null");
    }));
    fs::remove(copy);
  }
  // As in best(), the fastest of the five rounds is taken as the least disturbed one.
  double oursBest = *std::min_element(ours.begin(), ours.end());
  double toolsBest = *std::min_element(tools.begin(), tools.end());
  double syncedBest = *std::min_element(synced.begin(), synced.end());
  std::printf("addEvidence 100 MB movie (copy, flush to disk, box walk, digest): %.3f s; "
              "cp + openssl dgst: %.3f s (ratio %.2f); cp + sync FILE + openssl dgst: %.3f s "
              "(ratio %.2f)\n",
              oursBest, toolsBest, oursBest / toolsBest, syncedBest, oursBest / syncedBest);
  // This also removes the five copies that addEvidence kept in the case.
  fs::remove_all(selected);
}

void benchListing(const fs::path &scratch, int count) {
  fs::path selected = scratch / ("listing-" + std::to_string(count));
  fs::create_directories(selected);
  EvidenceCaseStore store(selected);
  // The store root must exist before the case folders are created inside it.
  fs::create_directory(store.root());
  // Realistic manifests: four items each, two of them with an edited file.
  for (int i = 0; i < count; ++i) {
    // Manifests are written directly rather than through createCase, so building 10,000 cases is
    // cheap and only listing() is measured.
    EvidenceCase c = EvidenceCase::newCase("Case " + std::to_string(i), "SHOP-" + std::to_string(i),
                                           "acme/shop", "feature/" + std::to_string(i));
    for (int k = 0; k < 4; ++k) {
      EvidenceFile file{Uuid::random(), "png", "screen-" + std::to_string(k) + ".png", 123456,
                        std::string(64, 'a')};
      EvidenceItem item = EvidenceItem::newItem(k % 2 ? EvidenceSlot::after : EvidenceSlot::before,
                                                EvidenceKind::image, EvidenceOrigin::agent, file,
                                                "Caption number " + std::to_string(k));
      // Odd k puts the item in the after slot and gives it an edited file, so two items in four
      // carry one.
      if (k % 2)
        item.edited = file;
      c.evidence.push_back(item);
    }
    fs::create_directory(store.caseFolder(c.id));
    std::ofstream(store.manifestPath(c.id)) << encodeManifest(c);
  }
  std::size_t listed = 0;
  // `listed` is printed next to `count` so that a listing that skipped manifests shows up.
  double ours = best(5, [&] { listed = store.listing().cases.size(); });
  std::size_t bytes = 0;
  double plain = best(5, [&] {
    // The total is reset on each run, so it holds the bytes of a single pass.
    bytes = 0;
    for (const auto &entry : fs::directory_iterator(store.root())) {
      std::ifstream stream(entry.path() / "case.json", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
      bytes += text.size();
    }
  });
  std::printf(
      "listing() of %d cases (%zu listed, %.1f MB of manifests): %.3f s; reading the manifests' "
      "bytes: %.3f s; ratio %.2f\n",
      count, listed, static_cast<double>(bytes) / 1e6, ours, plain, ours / plain);
  fs::remove_all(selected);
}

} // namespace

int main(int argc, char **argv) {
  fs::path scratch = userTemporaryDirectory() / "kestrova-bench";
  // Leftovers from an interrupted run are removed before anything is written.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty())
    parts = {"digest", "add", "listing"};
  // Parts run in the order given, a repeated name runs again, and an unknown name is skipped.
  for (const std::string &part : parts) {
    if (part == "digest")
      benchDigest(scratch);
    else if (part == "add")
      benchAddEvidence(scratch);
    else if (part == "listing") {
      // Two sizes ten times apart show how listing grows with the number of cases.
      benchListing(scratch, 1000);
      benchListing(scratch, 10000);
    }
  }
  fs::remove_all(scratch);
  return 0;
}
