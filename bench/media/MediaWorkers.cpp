// How preparing a batch scales with the number of workers: one
// MediaPreparer call over the files with a given worker count, as
// prepare_media makes it (max_width 1200, quality 0.8). bench/media/run runs
// it under /usr/bin/time for each count, so that wall time and peak memory
// are those of a whole process. THREADS (workers and the threads inside
// images together) is MediaPreparer's default unless given.
//
//   bench_media_workers WORKERS[/THREADS] OUTPUT_FOLDER FILE...

#include "server/MediaPreparer.h"
#include "server/MediaToolError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_media_workers WORKERS[/THREADS] OUTPUT_FOLDER FILE...\n");
    return 2;
  }
  const int workers = std::atoi(argv[1]);
  const char *slash = std::strchr(argv[1], '/');
  const int threads = slash ? std::atoi(slash + 1)
                            : static_cast<int>(kestrova::MediaPreparer::defaultThreadCount());
  if (workers < 1 || threads < 1) {
    std::fprintf(stderr, "bench_media_workers: WORKERS and THREADS must be at least 1\n");
    return 2;
  }
  const std::vector<std::filesystem::path> files(argv + 3, argv + argc);
  try {
    const std::vector<kestrova::PreparedMediaFile> prepared =
        kestrova::MediaPreparer(static_cast<unsigned>(workers), static_cast<unsigned>(threads))
            .prepared(files, {.compress = true,
                              .maxWidth = 1200,
                              .quality = 0.8,
                              .directory = argv[2],
                              .preservesOrientation = false});
    for (const kestrova::PreparedMediaFile &file : prepared)
      std::printf("%s\n", file.url.c_str());
  } catch (const kestrova::MediaToolError &error) {
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return 1;
  }
  return 0;
}
