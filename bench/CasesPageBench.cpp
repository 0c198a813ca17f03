// Server time of the review app's Cases page and its neighbours with many
// cases: the routes answer as the HTTP layer would call them, without a
// socket, so the figures are the app's own work (reading every manifest,
// searching, rendering). Cases are written as manifests with four items in
// a mix of states under $TMPDIR/kestrova-bench-pages and removed at the end.
// Run: bench_cases_page [COUNT]...   (default 1000 and 10000)

#include "app/AppRoutes.h"
#include "app/ReviewRoutes.h"
#include "kit/model/EvidenceCase.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/TemporaryDirectory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

/// `count` cases: most waiting for review, some approved, drafts without a
/// pair and archived ones, newest last.
std::vector<EvidenceCase> writeCases(const EvidenceCaseStore &store, int count) {
  // The store root must exist before the case folders are created inside it.
  fs::create_directories(store.root());
  std::vector<EvidenceCase> cases;
  for (int i = 0; i < count; ++i) {
    EvidenceCase c = EvidenceCase::newCase("Settings panel spacing " + std::to_string(i),
                                           "SHOP-" + std::to_string(i), "acme/shop",
                                           "feature/spacing-" + std::to_string(i));
    // updatedAt rises with `i`, so the last case written is the newest.
    c.updatedAt = Date{800'000'000.0 + i};
    // Every seventh case (0, 7, 14, …) has a single item, and k = 0 puts it in the before slot: a
    // draft without a pair.
    int items = i % 7 == 0 ? 1 : 4;
    for (int k = 0; k < items; ++k) {
      EvidenceFile file{Uuid::random(), "png", "screen-" + std::to_string(k) + ".png", 2'400'000,
                        std::string(64, 'a')};
      c.evidence.push_back(EvidenceItem::newItem(k % 2 ? EvidenceSlot::after : EvidenceSlot::before,
                                                 EvidenceKind::image, EvidenceOrigin::agent, file,
                                                 "Caption " + std::to_string(k)));
    }
    // Cases 1, 6, 11, … are approved; the rest keep the status that newCase gives them.
    if (i % 5 == 1)
      c.status = EvidenceCaseStatus::approved;
    // Cases 3, 7, 11, … are archived, so some archived cases are also drafts or approved, such as
    // 7 and 11.
    c.isArchived = i % 4 == 3;
    fs::create_directory(store.caseFolder(c.id));
    std::ofstream(store.manifestPath(c.id)) << encodeManifest(c);
    cases.push_back(c);
  }
  return cases;
}

struct Timing {
  double best = 0, median = 0;
  std::size_t bytes = 0;
};

// Calls respond() directly, with no socket. Only a status of 400 or above stops the benchmark, so
// the 3xx redirect row passes.
Timing timed(ReviewRoutes &routes, const AppRequest &request, int runs) {
  std::vector<double> seconds;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    AppResponse response = routes.respond(request);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (response.status >= 400) {
      std::fprintf(stderr, "%s answered %d\n", request.path.c_str(), response.status);
      std::exit(1);
    }
    bytes = response.body.size();
  }
  std::sort(seconds.begin(), seconds.end());
  // After sorting, the front is the fastest run; with 15 runs the median is the entry at index 7.
  return {seconds.front(), seconds[seconds.size() / 2], bytes};
}

void bench(const fs::path &scratch, int count) {
  fs::path folder = scratch / ("cases-" + std::to_string(count));
  EvidenceCaseStore store(folder);
  std::vector<EvidenceCase> cases = writeCases(store, count);
  ReviewRoutes routes({.casesFolder = folder});
  // The middle case is used for the case-page rows; its lowercased id, cut to 8 characters, gives
  // the prefix for the redirect row.
  std::string someID = cases[cases.size() / 2].id.lowercased();

  struct Row {
    std::string what;
    AppRequest request;
  };
  const std::string casesPath = address<RouteName::cases>();
  const std::string statePath = address<RouteName::listingState>();
  const Row rows[] = {
      {casesPath + " (first 100 of each list)", {.method = "GET", .path = casesPath}},
      {casesPath + "?q=spacing 12 (search)",
       {.method = "GET", .path = casesPath, .query = {{"q", "spacing 12"}}}},
      {casesPath + "?status=waiting-for-review",
       {.method = "GET", .path = casesPath, .query = {{"status", "waiting-for-review"}}}},
      {casesPath + "?shown=1000000 (every case)",
       {.method = "GET", .path = casesPath, .query = {{"shown", "1000000"}}}},
      {statePath + " (the idle poll)", {.method = "GET", .path = statePath}},
      {casesPath + "/<8-digit prefix> (redirect)",
       {.method = "GET", .path = address<RouteName::casePage>(someID.substr(0, 8))}},
      {casesPath + "/<id> (a case page with neighbours)",
       {.method = "GET", .path = address<RouteName::casePage>(someID)}},
  };
  std::printf("%d cases:\n", count);
  for (const Row &row : rows) {
    Timing timing = timed(routes, row.request, 15);
    std::printf("  %-44s best %6.1f ms, median %6.1f ms, %7.1f KB\n", row.what.c_str(),
                timing.best * 1e3, timing.median * 1e3, static_cast<double>(timing.bytes) / 1e3);
  }
  // Each count gets its own folder, which is removed afterwards so the next count starts empty.
  fs::remove_all(folder);
}

} // namespace

int main(int argc, char **argv) {
  fs::path scratch = userTemporaryDirectory() / "kestrova-bench-pages";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i)
    counts.push_back(std::atoi(argv[i]));
  // With no arguments both default sizes run, in order.
  if (counts.empty())
    counts = {1000, 10000};
  for (int count : counts)
    bench(scratch, count);
  fs::remove_all(scratch);
  return 0;
}
