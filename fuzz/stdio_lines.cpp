// Any bytes on standard input: the loop hands on exactly the lines a plain
// split at line feeds gives (a CR before the LF removed, blank lines
// skipped, over-long lines refused), in order, and nothing else.

#include "server/StdioLoop.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  const std::string text(reinterpret_cast<const char *>(data), size);

  std::vector<std::string> expected;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    const bool terminated = end != std::string::npos;
    if (!terminated)
      end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() > maxLineBytes) {
      expected.push_back("refused");
      continue;
    }
    if (terminated && !line.empty() && line.back() == '\r')
      line.pop_back();
    if (!isBlankLine(line))
      expected.push_back("line " + line);
  }

  std::istringstream input(text);
  std::vector<std::string> events;
  serve(
      input,
      [&](std::string_view line) -> std::optional<std::string> {
        events.push_back("line " + std::string(line));
        return std::string("answer");
      },
      [](std::string_view written) { return written == "answer\n" || written == "refused\n"; },
      [&] {
        events.push_back("refused");
        return std::string("refused");
      });
  if (events != expected)
    std::abort();
  return 0;
}
