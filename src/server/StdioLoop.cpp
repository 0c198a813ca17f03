#include "server/StdioLoop.h"

#include "kit/support/Unicode.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace kestrova {

bool isBlankLine(std::string_view line) {
  // Every request passes here, so stop at the first visible character (for a
  // JSON line, usually the first byte) instead of decoding the whole line.
  while (!line.empty()) {
    const auto lead = static_cast<unsigned char>(line.front());
    if (lead < 0x80) {
      if (lead != ' ' && lead != '\t')
        return false;
      line.remove_prefix(1);
      continue;
    }
    const UTF8Scalar scalar = utf8Scalars(line.substr(0, 4)).front();
    if (!isHorizontalWhitespace(scalar.value))
      return false;
    line.remove_prefix(scalar.bytes.size());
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
