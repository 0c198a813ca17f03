// How long a comparison takes in a running process: for each pair of files
// given, imageDifference(before, after) (both decoded, compared, regions
// found and explained), after one warm-up round, the median of the rounds.
// Prints one line a pair: milliseconds, the size and the sentence.
//
//   bench_difference_engine [--rounds N] BEFORE AFTER [BEFORE AFTER...]

#include "app/ImageDifference.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  using namespace kestrova;
  int rounds = 11;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      files.push_back(argument);
  }
  if (files.empty() || files.size() % 2 != 0) {
    std::fprintf(stderr, "usage: bench_difference_engine [--rounds N] BEFORE AFTER...\n");
    return 2;
  }
  for (std::size_t i = 0; i < files.size(); i += 2) {
    std::vector<double> times;
    std::optional<ImageDifference> difference;
    for (int round = 0; round <= rounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      difference = imageDifference(files[i], files[i + 1], DifferenceSettings{});
      auto end = std::chrono::steady_clock::now();
      if (!difference) {
        std::fprintf(stderr, "%s or %s does not decode\n", files[i].c_str(), files[i + 1].c_str());
        return 1;
      }
      if (round > 0) // the first warms up
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%.1f ms\t%dx%d\t%s\t%s\n", times[times.size() / 2], difference->width,
                difference->height, files[i + 1].c_str(), changeSentence(*difference).c_str());
  }
  return 0;
}
