#include "server/StdioLoop.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace kestrova {

bool isBlankLine(std::string_view line) {
  // Horizontal white space: tab and the Unicode space separators.
  static constexpr std::string_view wideSpaces[] = {
      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000",
  };
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    bool matched = false;
    for (std::string_view space : wideSpaces) {
      if (line.substr(i, space.size()) == space) {
        i += space.size();
        matched = true;
        break;
      }
    }
    if (!matched)
      return false;
  }
  return true;
}

void serve(std::istream &input, const LineResponder &respond, const LineSink &write) {
  std::string line;
  while (std::getline(input, line)) {
    if (!line.empty() && line.back() == '\r' && !input.eof())
      line.pop_back(); // CR LF
    if (isBlankLine(line))
      continue;
    std::optional<std::string> response = respond(line);
    if (!response)
      continue;
    response->push_back('\n');
    if (!write(*response))
      return;
  }
}

LineSink fileDescriptorSink(int fd) {
  return [fd](std::string_view text) {
    while (!text.empty()) {
      ssize_t written = ::write(fd, text.data(), text.size());
      if (written < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  };
}

} // namespace kestrova
