// What decoding costs in memory. For documents of about 8 MiB (the longest
// line the server reads) in the shapes that cost most per byte of text, each
// decoded in a child of its own: the heap the decoded value keeps, and the
// growth of the peak resident set while decoding, both per byte of text and
// per element. Then the server's peak resident set for one line far above
// the limit, which is read and discarded without being kept.
//
//   bench_json_memory [path/to/kestrova-mcp]

#include "kit/support/JSONValue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr size_t documentBytes = 8 * 1024 * 1024 - 1024;

/// A JSON array of copies of `element` filling about `documentBytes`.
std::string arrayOf(const std::string &element, size_t &count) {
  std::string text = "[";
  count = 0;
  while (text.size() + element.size() + 2 < documentBytes) {
    if (count++ > 0)
      text += ',';
    text += element;
  }
  text += ']';
  return text;
}

/// A /proc/self/status field in KiB.
long statusKiB(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0)
      return std::atol(line.c_str() + prefix.size());
  return -1;
}

struct Figures {
  double retainedBytes;
  double peakBytes;
  double seconds;
};

/// Heap bytes in use, small and mapped chunks alike.
double heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

/// Decodes `text` (already in memory) and measures from here on.
Figures decode(const std::string &text) {
  // Writing 5 resets the peak resident set to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long baseline = statusKiB("VmRSS");
  const double heapBefore = heapInUse();
  const auto start = std::chrono::steady_clock::now();
  std::optional<kestrova::JSONValue> value = kestrova::JSONValue::decode(text);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Figures figures{heapInUse() - heapBefore, (statusKiB("VmHWM") - baseline) * 1024.0, seconds};
  if (!value)
    figures.retainedBytes = -1;
  return figures;
}

/// Runs this program again for one shape, so that each starts from a fresh
/// heap and its own high-water mark, and reads its figures from a pipe.
Figures measure(const char *self, size_t shape) {
  int channel[2];
  if (pipe(channel) != 0)
    std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, channel[1], 1);
  posix_spawn_file_actions_addclose(&actions, channel[0]);
  const std::string index = std::to_string(shape);
  char *argv[] = {const_cast<char *>(self), const_cast<char *>("--shape"),
                  const_cast<char *>(index.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0)
    std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  close(channel[1]);
  Figures figures{};
  (void)!read(channel[0], &figures, sizeof figures);
  close(channel[0]);
  waitpid(pid, nullptr, 0);
  return figures;
}

/// Peak resident set (VmHWM) of the server, in MiB, once it has answered
/// one line of `lineBytes` bytes and a ping. Read from /proc while it still
/// runs: the rusage of a child also counts what its parent had before exec.
double serverPeakMiB(const char *server, size_t lineBytes) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0)
    std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  char *argv[] = {const_cast<char *>(server), nullptr};
  if (posix_spawn(&pid, server, &actions, nullptr, argv, environ) != 0)
    std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  // A request whose parameters are a long array of small numbers: the
  // shape that costs most per byte of text once decoded.
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1)";
  while (line.size() + 4 < lineBytes)
    line += ",1";
  line += "]}\n";
  line += R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
          "\n";
  for (size_t done = 0; done < line.size();) {
    ssize_t n = write(in[1], line.data() + done, line.size() - done);
    if (n <= 0)
      std::exit(1);
    done += static_cast<size_t>(n);
  }
  std::string answers;
  char buffer[4096];
  while (std::count(answers.begin(), answers.end(), '\n') < 2) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    answers.append(buffer, static_cast<size_t>(n));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  double peak = -1;
  for (std::string field; std::getline(status, field);)
    if (field.rfind("VmHWM:", 0) == 0)
      peak = std::atol(field.c_str() + 6) / 1024.0;
  close(in[1]);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return peak;
}

} // namespace

int main(int argc, char **argv) {
  struct Shape {
    const char *name;
    std::string element;
  };
  const Shape shapes[] = {
      {"numbers [1,1,...]", "1"},
      {"empty arrays [[],[],...]", "[]"},
      {"empty objects [{},{},...]", "{}"},
      {"short strings [\"ab\",...]", "\"ab\""},
      {"pairs [[1,2],...]", "[1,2]"},
      {"strings of 40 [\"x...\",...]", "\"" + std::string(40, 'x') + "\""},
      {"objects [{\"id\":\"<uuid>\",\"n\":1},...]",
       R"({"id":"6f1fbb04-774a-454e-a86e-837f1ef82cd8","n":1})"},
  };
  if (argc == 3 && std::string(argv[1]) == "--shape") {
    size_t count = 0;
    const std::string text = arrayOf(shapes[std::atoi(argv[2])].element, count);
    const Figures figures = decode(text);
    return write(1, &figures, sizeof figures) == sizeof figures ? 0 : 1;
  }

  std::printf("%-36s %9s %12s %12s %12s %7s\n", "document of 8 MiB", "elements", "kept B/elem",
              "kept B/byte", "peak B/byte", "ms");
  for (size_t i = 0; i < std::size(shapes); ++i) {
    size_t count = 0;
    const size_t bytes = arrayOf(shapes[i].element, count).size();
    const Figures figures = measure(argv[0], i);
    std::printf("%-36s %9zu %12.1f %12.2f %12.2f %7.1f\n", shapes[i].name, count,
                figures.retainedBytes / count, figures.retainedBytes / bytes,
                figures.peakBytes / bytes, figures.seconds * 1000);
  }
  const char *server = argc > 1 ? argv[1] : KESTROVA_SERVER_EXECUTABLE;
  for (size_t megabytes : {1, 8, 24, 100})
    std::printf("server peak resident set after a %zu MB line of numbers and a ping: %.1f MiB\n",
                megabytes, serverPeakMiB(server, megabytes * 1000 * 1000));
  return 0;
}
