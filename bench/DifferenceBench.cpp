// Computing a difference picture against preparing one of its screenshots.
// For each screenshot given, an after picture is made from it with one
// changed rectangle (a button that changed colour and label), and then,
// interleaved, each round measures, each in a process of its own after a
// warm-up in it:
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
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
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

/// This program again, in a mode that measures one thing each time it reads
/// a line, and writes one line back.
class Worker {
public:
  Worker(const std::string &self, const std::vector<std::string> &arguments) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        ::close(fd);
      std::vector<char *> argv{const_cast<char *>(self.c_str())};
      for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(self.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = ::fdopen(toChild[1], "w");
    out_ = ::fdopen(fromChild[0], "r");
  }
  ~Worker() {
    std::fclose(in_);
    std::fclose(out_);
    ::waitpid(pid_, nullptr, 0);
  }
  /// Asks for one measurement and answers its line.
  std::string measure(const std::string &request) {
    std::fprintf(in_, "%s\n", request.c_str());
    std::fflush(in_);
    char line[512] = {};
    return std::fgets(line, sizeof line, out_) ? line : "";
  }

private:
  pid_t pid_ = -1;
  FILE *in_ = nullptr;
  FILE *out_ = nullptr;
};

// Each side is measured in a running process of its own, as each runs in
// its own long-running program: preparing in kestrova-mcp, whose preparer
// sets up the allocator for its workers, comparing in kestrova, where
// nothing does. Each process is warmed up before it is measured.

/// Prepares the screenshot whose path each line names; writes milliseconds.
int prepareLoop() {
  char line[4096];
  int round = 0;
  while (std::fgets(line, sizeof line, stdin)) {
    std::string request(line);
    request.pop_back();
    const std::size_t space = request.find(' ');
    const std::filesystem::path before = request.substr(0, space);
    const std::filesystem::path output = request.substr(space + 1);
    Clock::time_point start = Clock::now();
    kestrova::MediaPreparer(1).prepared({before}, {.compress = true,
                                                   .maxWidth = 1200,
                                                   .quality = 0.8,
                                                   .directory = output / std::to_string(round++),
                                                   .preservesOrientation = false});
    std::printf("%.3f\n", milliseconds(start));
    std::fflush(stdout);
  }
  return 0;
}

/// Compares the pair each line names (before, after, a folder to keep it
/// in); writes milliseconds computing, milliseconds reading the kept result
/// in a fresh cache, the picture's bytes and what it found.
int differenceLoop() {
  using namespace kestrova;
  char line[4096];
  while (std::fgets(line, sizeof line, stdin)) {
    std::string request(line);
    request.pop_back();
    const std::size_t first = request.find(' '), second = request.find(' ', first + 1);
    const std::filesystem::path before = request.substr(0, first);
    const std::filesystem::path after = request.substr(first + 1, second - first - 1);
    const std::filesystem::path kept = request.substr(second + 1);
    Clock::time_point start = Clock::now();
    std::optional<DifferencePicture> picture = differencePicture(before, after, {});
    const double computed = milliseconds(start);
    if (!picture)
      return 1;
    const DifferenceCache::Pair pair{.before = before,
                                     .beforeDigest = EvidenceCaseStore::digest(before),
                                     .after = after,
                                     .afterDigest = EvidenceCaseStore::digest(after)};
    DifferenceCache(RenditionCache(kept)).picture(pair);
    start = Clock::now();
    DifferenceCache fresh{RenditionCache(kept)};
    if (!fresh.difference(pair) || !fresh.picture(pair))
      return 1;
    const double read = milliseconds(start);
    std::printf("%.3f %.3f %zu %s, %zu region(s)\n", computed, read, picture->png.size(),
                changeSentence(picture->difference).c_str(), picture->difference.regions.size());
    std::fflush(stdout);
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc == 2 && std::string(argv[1]) == "--prepare-loop")
    return prepareLoop();
  if (argc == 2 && std::string(argv[1]) == "--difference-loop")
    return differenceLoop();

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
  Worker preparer(self, {"--prepare-loop"});
  Worker comparer(self, {"--difference-loop"});
  if (VIPS_INIT(argv[0]) != 0)
    return 1;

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
    std::vector<double> prepare, compute, cached;
    std::size_t pictureBytes = 0;
    std::string found;
    for (int round = 0; round <= rounds; ++round) {
      const std::string tag = before.stem().string() + "-" + std::to_string(round);
      std::string prepared =
          preparer.measure(before.string() + " " + (scratch.path() / ("prepared-" + tag)).string());
      std::string compared = comparer.measure(before.string() + " " + after.string() + " " +
                                              (scratch.path() / ("kept-" + tag)).string());
      double computed = 0, read = 0;
      int consumed = 0;
      if (prepared.empty() || std::sscanf(compared.c_str(), "%lf %lf %zu %n", &computed, &read,
                                          &pictureBytes, &consumed) < 3) {
        std::fprintf(stderr, "bench_difference: a measurement failed for %s\n", before.c_str());
        return 1;
      }
      if (round == 0)
        continue; // warm-up
      prepare.push_back(std::atof(prepared.c_str()));
      compute.push_back(computed);
      cached.push_back(read);
      found = compared.substr(static_cast<std::size_t>(consumed));
      while (!found.empty() && found.back() == '\n')
        found.pop_back();
    }
    std::printf("| %s | %.1f | %.1f | %.2f | %zu | %s |\n", before.filename().c_str(),
                median(prepare), median(compute), median(cached), pictureBytes, found.c_str());
  }
  return 0;
}
