#include "server/StdioLoop.h"

#include "kit/support/RetryAfterSignal.h"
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

namespace {

/// One line read by `readLine`.
enum class LineEnd { lineFeed, endOfInput, nothing };

/// Reads up to and including the next line feed into `line` (without the
/// line feed), or to the end of input. A line longer than `maxLineBytes` is
/// read to its end in pieces but not kept: `line` is left empty and
/// `oversized` set.
LineEnd readLine(std::istream &input, std::string &line, bool &oversized) {
  // A long line's buffer is not kept for the many short ones that follow.
  if (line.capacity() > 1024 * 1024)
    std::string().swap(line);
  line.clear();
  oversized = false;
  char piece[65536];
  bool readAnything = false;
  for (;;) {
    input.getline(piece, sizeof piece);
    const auto count = static_cast<std::size_t>(input.gcount());
    readAnything = readAnything || count > 0;
    // getline stores at most sizeof piece - 1 bytes and sets failbit when
    // the piece filled up before the line ended; the line then goes on.
    const bool filled = input.fail() && !input.eof() && count == sizeof piece - 1;
    const std::size_t stored = filled || input.eof() ? count : count - 1;
    if (!oversized) {
      if (line.size() + stored > maxLineBytes) {
        oversized = true;
        std::string().swap(line);
      } else {
        line.append(piece, stored);
      }
    }
    if (filled) {
      input.clear();
      continue;
    }
    if (input.eof())
      return readAnything ? LineEnd::endOfInput : LineEnd::nothing;
    if (input.fail())
      return LineEnd::nothing;
    return LineEnd::lineFeed;
  }
}

} // namespace

void serve(std::istream &input, const LineResponder &respond, const LineSink &write,
           const OversizedLineResponder &refuse) {
  std::string line;
  bool oversized = false;
  for (;;) {
    const LineEnd end = readLine(input, line, oversized);
    if (end == LineEnd::nothing)
      return;
    std::optional<std::string> response;
    if (oversized) {
      response = refuse();
    } else {
      if (!line.empty() && line.back() == '\r' && end == LineEnd::lineFeed)
        line.pop_back(); // CR LF
      if (!isBlankLine(line))
        response = respond(line);
    }
    if (response) {
      response->push_back('\n');
      if (!write(*response))
        return;
    }
    if (end == LineEnd::endOfInput)
      return;
  }
}

LineSink fileDescriptorSink(int fd) {
  return [fd](std::string_view text) {
    while (!text.empty()) {
      ssize_t written = retryAfterSignal(-1, ::write, fd, text.data(), text.size());
      if (written < 0)
        return false;
      text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  };
}

} // namespace kestrova
