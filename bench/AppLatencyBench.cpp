// Round trips of the review app over real sockets: the latency a browser
// sees for one request, on a connection it keeps alive between requests
// (as browsers do) and on a fresh connection each time. The server is the
// app's own, on 127.0.0.1 with a cases folder of a few cases under
// $TMPDIR/kestrova-bench-latency, signed in as a browser is; the client is
// httplib's. Each figure is the median and the 90th percentile of the runs.
// Run: bench_app_latency [RUNS]   (default 200)

#include "app/ReviewServer.h"
#include "kit/model/EvidenceCase.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/TemporaryDirectory.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

struct Session {
  std::string host;
  std::string cookie;
};

/// Follows the printed address to the app's host and its cookie.
Session signIn(int port, const std::string &address) {
  httplib::Client loopback("127.0.0.1", port);
  std::string target = address.substr(address.find('/', 7));
  httplib::Result first = loopback.Get(target);
  std::string location = first ? first->get_header_value("Location") : "";
  std::size_t slash = location.find('/', 7);
  if (!first || first->status != 303 || slash == std::string::npos) {
    std::fprintf(stderr, "the printed address did not redirect\n");
    std::exit(1);
  }
  Session session{.host = location.substr(7, slash - 7), .cookie = ""};
  httplib::Client app("127.0.0.1", port);
  httplib::Result second = app.Get(location.substr(slash), {{"Host", session.host}});
  std::string setCookie = second ? second->get_header_value("Set-Cookie") : "";
  if (setCookie.empty()) {
    std::fprintf(stderr, "the app set no cookie\n");
    std::exit(1);
  }
  session.cookie = setCookie.substr(0, setCookie.find(';'));
  return session;
}

struct Figures {
  double median = 0, p90 = 0;
  std::size_t bytes = 0;
};

template <typename Ask> Figures timed(int runs, Ask ask) {
  std::vector<double> seconds;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    httplib::Result answer = ask();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "a request was not answered with 200\n");
      std::exit(1);
    }
    bytes = answer->body.size();
  }
  std::sort(seconds.begin(), seconds.end());
  return {seconds[seconds.size() / 2], seconds[seconds.size() * 9 / 10], bytes};
}

} // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  fs::path scratch = userTemporaryDirectory() / "kestrova-bench-latency";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  EvidenceCaseStore store(scratch / "cases");
  fs::create_directories(store.root());
  for (int i = 0; i < 20; ++i) {
    EvidenceCase c = EvidenceCase::newCase("Settings panel spacing " + std::to_string(i), "",
                                           "acme/shop", "feature/spacing");
    fs::create_directory(store.caseFolder(c.id));
    std::ofstream(store.manifestPath(c.id)) << encodeManifest(c);
  }

  ReviewRoutes routes({.casesFolder = store.folder()});
  ReviewServer server(routes, {});
  if (!server.bind(0)) {
    std::fprintf(stderr, "no port on 127.0.0.1\n");
    return 1;
  }
  std::thread serving([&] { server.serve(); });
  Session session = signIn(server.port(), server.address("/cases"));
  const httplib::Headers headers = {{"Host", session.host}, {"Cookie", session.cookie}};

  struct Row {
    const char *what;
    std::string path;
  };
  const Row rows[] = {{"/state (the idle poll)", "/state"}, {"/cases (20 cases)", "/cases"}};
  std::printf("%d requests each:\n", runs);
  for (const Row &row : rows) {
    httplib::Client keptAlive("127.0.0.1", server.port());
    keptAlive.set_keep_alive(true);
    Figures kept = timed(runs, [&] { return keptAlive.Get(row.path, headers); });
    Figures fresh = timed(runs, [&] {
      httplib::Client client("127.0.0.1", server.port());
      return client.Get(row.path, headers);
    });
    std::printf("  %-24s kept alive: median %6.2f ms, p90 %6.2f ms; new connection each: "
                "median %6.2f ms, p90 %6.2f ms; %6.1f KB\n",
                row.what, kept.median * 1e3, kept.p90 * 1e3, fresh.median * 1e3, fresh.p90 * 1e3,
                static_cast<double>(kept.bytes) / 1e3);
  }
  server.stop();
  serving.join();
  fs::remove_all(scratch);
  return 0;
}
