// Start-up and round-trip figures of the server as a host sees them: the time
// from spawning the process to the initialize answer, sequential ping round
// trips per second through a pipe, and the server's peak resident memory.
//
//   bench_server_startup [path/to/kestrova-mcp] [pings]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// posix_spawn below hands the server this process's own environment through environ.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// One spawned server process with its standard input and output wired to two pipes; messages go
// one per line, and buffer keeps any bytes read past the last line returned.
struct Server {
  pid_t pid = -1;
  int toServer = -1;
  int fromServer = -1;
  std::string buffer;

  explicit Server(const char *path) {
    // in carries requests into the server's standard input and out carries its standard output
    // back; in each pair index 0 is the read end and index 1 the write end.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      perror("pipe");
      std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child drops the ends the parent keeps, so the child's own copy of in[1] cannot hold its
    // input open after the parent closes toServer.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char *argv[] = {const_cast<char *>(path), nullptr};
    if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) {
      perror("posix_spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends for the same reason: once the server exits, read on
    // fromServer returns 0 instead of blocking.
    close(in[0]);
    close(out[1]);
    toServer = in[1];
    fromServer = out[0];
  }

  // write may take only part of the line, so it loops until every byte is out; an error or a
  // zero-byte write ends the benchmark.
  void send(const std::string &line) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = write(toServer, line.data() + done, line.size() - done);
      if (n <= 0) {
        perror("write");
        std::exit(1);
      }
      done += static_cast<size_t>(n);
    }
  }

  // Returns the next line without its newline, reading 64 KiB chunks until one arrives; bytes
  // after it stay in buffer for the next call. End of output or a read error exits the process.
  std::string receive() {
    for (;;) {
      size_t newline = buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = read(fromServer, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "server closed its output\n");
        std::exit(1);
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Closing toServer gives the server end-of-file on its input; waitpid then waits for it to exit,
  // and only reaped children count in the RUSAGE_CHILDREN figures read at the end.
  void finish() {
    close(toServer);
    close(fromServer);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

const std::string initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"bench"}}})"
    "\n";

} // namespace

int main(int argc, char **argv) {
  // The server path defaults to the build-time KESTROVA_SERVER_EXECUTABLE, and the ping count to
  // 200000.
  const char *path = argc > 1 ? argv[1] : KESTROVA_SERVER_EXECUTABLE;
  const int pings = argc > 2 ? std::atoi(argv[2]) : 200000;

  std::vector<double> startups;
  // Each run times spawn, start-up and the initialize round trip; finish is called only after the
  // time is recorded.
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    Server server(path);
    server.send(initialize);
    server.receive();
    startups.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    server.finish();
  }
  // Sorted so that index 25 of the 50 is the median and index 45 the 90th percentile.
  std::sort(startups.begin(), startups.end());

  Server server(path);
  server.send(initialize);
  server.receive();
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
                           "\n";
  auto start = Clock::now();
  // Each ping waits for its answer before the next is sent, so the rate is the inverse of one
  // round trip.
  for (int i = 0; i < pings; ++i) {
    server.send(ping);
    server.receive();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server.send(R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})"
              "\n");
  server.receive();
  server.finish();

  rusage usage{};
  // RUSAGE_CHILDREN covers every reaped child, the 50 start-up servers included; its ru_maxrss is
  // the largest peak among them.
  getrusage(RUSAGE_CHILDREN, &usage);
  std::printf("start-up to initialize answer: median %.2f ms, p90 %.2f ms (50 runs)\n",
              startups[startups.size() / 2], startups[startups.size() * 9 / 10]);
  std::printf("sequential ping round trips: %.0f per second (%d pings)\n", pings / seconds, pings);
  std::printf("peak resident memory of the server: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
