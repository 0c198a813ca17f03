// Timings of the renditions a case page shows, for each file of the media
// corpus given (bench/media/make-corpus): making the three widths from the
// stored file (copying the checked bytes, decoding, scaling, encoding), then
// answering the same widths again from the kept files, and the sizes made.
// Run: bench_renditions [FILE]... (default: the corpus's screenshots 01-06,
// a phone screenshot, a photo and the HEIC, TIFF and BMP files).

#include "app/MediaInspector.h"
#include "app/RenditionCache.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/TemporaryDirectory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

double milliseconds(const std::function<void()> &body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::vector<fs::path> defaultFiles() {
  fs::path corpus = "/tmp/kestrova-media-corpus";
  std::vector<fs::path> files;
  for (const char *name :
       {"screenshots/screenshot-01.png", "screenshots/screenshot-02.png",
        "screenshots/screenshot-03.png", "screenshots/screenshot-04.png",
        "screenshots/screenshot-05.png", "screenshots/screenshot-06.png", "phone/phone-1.png",
        "photos/photo-1.jpg", "other/photo.heic", "other/screenshot.tiff", "other/screenshot.bmp"})
    if (fs::exists(corpus / name))
      files.push_back(corpus / name);
  return files;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<fs::path> files(argv + 1, argv + argc);
  if (files.empty())
    files = defaultFiles();
  if (files.empty()) {
    std::fprintf(stderr, "No files: run bench/media/make-corpus, or name files.\n");
    return 2;
  }
  ScratchFolder scratch(userTemporaryDirectory(), "kestrova-bench-renditions-");
  fs::create_directory(scratch.path() / "cases");
  EvidenceCaseStore store(scratch.path() / "cases");
  EvidenceCase evidenceCase = store.createCase({.title = "Renditions"});
  MediaInspector inspector{RenditionCache(scratch.path() / "renditions")};

  std::printf("%-28s %10s %12s %12s %12s %10s\n", "file", "bytes", "make ms", "kept ms",
              "800w bytes", "1600w");
  double made = 0, kept = 0;
  for (const fs::path &file : files) {
    evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::before, fs::absolute(file),
                                     std::nullopt, EvidenceOrigin::agent, std::nullopt);
    const EvidenceFile &stored = evidenceCase.evidence.back().original;
    std::size_t sizes[3] = {};
    double making = milliseconds([&] {
      for (std::size_t i = 0; i < 3; ++i) {
        std::optional<std::string> jpeg =
            inspector.rendition(store, stored, evidenceCase.id, MediaInspector::renditionWidths[i]);
        sizes[i] = jpeg ? jpeg->size() : 0;
      }
    });
    double answering = milliseconds([&] {
      for (int width : MediaInspector::renditionWidths)
        (void)inspector.rendition(store, stored, evidenceCase.id, width);
    });
    made += making;
    kept += answering;
    std::printf("%-28s %10ju %12.1f %12.2f %12zu %10zu\n",
                (file.parent_path().filename() / file.filename()).c_str(),
                static_cast<std::uintmax_t>(fs::file_size(file)), making, answering, sizes[0],
                sizes[1]);
  }
  std::printf("total: made in %.0f ms, answered again from the kept files in %.1f ms\n", made,
              kept);
  return 0;
}
