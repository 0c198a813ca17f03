// Computing a difference picture against preparing one of its screenshots.
// For each screenshot given, an after picture is made from it with one
// changed rectangle (a button that changed colour and label), and then,
// interleaved, after a warm-up, each round measures:
//
//   prepare   one MediaPreparer call on the before screenshot, as
//             prepare_media makes it (max_width 1200, quality 0.8), on the
//             calling thread as a single image is
//   compute   differencePicture(before, after): both decoded, compared,
//             regions found and the picture encoded
//   cached    a fresh DifferenceCache reading the kept summary and picture
//
// Prints the median milliseconds of each, the picture's size and what it
// found.
//
//   bench_difference [--rounds N] SCREENSHOT...

#include "app/DifferenceCache.h"
#include "app/ImageDifference.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/TemporaryDirectory.h"
#include "server/MediaPreparer.h"

#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// The screenshot with a 360 × 96 rectangle of another colour at its
/// centre, written as a PNG the way a screenshot tool writes one.
bool writeChanged(const std::filesystem::path &source, const std::filesystem::path &target) {
  VipsImage *image = nullptr;
  if (vips_pngload(source.c_str(), &image, "access", VIPS_ACCESS_RANDOM, nullptr) != 0)
    return false;
  VipsImage *copy = vips_image_copy_memory(image);
  g_object_unref(image);
  if (!copy)
    return false;
  double ink[] = {31, 138, 91, 255};
  const int status = vips_draw_rect(copy, ink, std::min(copy->Bands, 4), copy->Xsize / 2 - 180,
                                    copy->Ysize / 2 - 48, 360, 96, "fill", TRUE, nullptr) ||
                     vips_pngsave(copy, target.c_str(), "compression", 6, nullptr);
  g_object_unref(copy);
  return status == 0;
}

} // namespace

int main(int argc, char **argv) {
  int rounds = 9;
  std::vector<std::filesystem::path> screenshots;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      screenshots.emplace_back(argument);
  }
  if (screenshots.empty()) {
    std::fprintf(stderr, "usage: bench_difference [--rounds N] SCREENSHOT...\n"
                         "(bench/media/make-corpus writes screenshots to "
                         "/tmp/kestrova-media-corpus/screenshots)\n");
    return 2;
  }
  if (VIPS_INIT(argv[0]) != 0)
    return 1;
  vips_concurrency_set(1);

  using namespace kestrova;
  ScratchFolder scratch(userTemporaryDirectory(), "kestrova-difference-bench-");
  std::printf("| screenshot | prepare ms | compute ms | cached ms | picture bytes | changed |\n"
              "|---|---:|---:|---:|---:|---|\n");
  for (const std::filesystem::path &before : screenshots) {
    const std::filesystem::path after = scratch.path() / ("after-" + before.filename().string());
    if (!writeChanged(before, after)) {
      std::fprintf(stderr, "bench_difference: cannot read %s\n", before.c_str());
      return 1;
    }
    const DifferenceCache::Pair pair{.before = before,
                                     .beforeDigest = EvidenceCaseStore::digest(before),
                                     .after = after,
                                     .afterDigest = EvidenceCaseStore::digest(after)};
    std::vector<double> prepare, compute, cached;
    std::size_t pictureBytes = 0;
    std::string found;
    for (int round = 0; round <= rounds; ++round) {
      const std::filesystem::path output = scratch.path() / ("prepared-" + std::to_string(round));
      Clock::time_point start = Clock::now();
      MediaPreparer(1).prepared({before}, {.compress = true,
                                           .maxWidth = 1200,
                                           .quality = 0.8,
                                           .directory = output,
                                           .preservesOrientation = false});
      const double prepared = milliseconds(start);

      start = Clock::now();
      std::optional<DifferencePicture> picture = differencePicture(before, after, {});
      const double computed = milliseconds(start);
      if (!picture)
        return 1;

      const std::filesystem::path kept = scratch.path() / ("kept-" + std::to_string(round));
      DifferenceCache(RenditionCache(kept)).picture(pair, [] { return true; });
      start = Clock::now();
      DifferenceCache fresh{RenditionCache(kept)};
      if (!fresh.difference(pair, [] { return true; }) || !fresh.picture(pair, [] { return true; }))
        return 1;
      const double read = milliseconds(start);

      if (round == 0)
        continue; // warm-up
      prepare.push_back(prepared);
      compute.push_back(computed);
      cached.push_back(read);
      pictureBytes = picture->png.size();
      found = changeSentence(picture->difference) + ", " +
              std::to_string(picture->difference.regions.size()) + " region(s)";
    }
    std::printf("| %s | %.1f | %.1f | %.2f | %zu | %s |\n", before.filename().c_str(),
                median(prepare), median(compute), median(cached), pictureBytes, found.c_str());
  }
  return 0;
}
