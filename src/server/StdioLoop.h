#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// Answers one request line: the response line without its line feed, or
/// nothing for a notification.
using LineResponder = std::function<std::optional<std::string>(std::string_view)>;

/// Writes one whole response line; false when the reader has gone away.
using LineSink = std::function<bool(std::string_view)>;

/// Answers a line that was longer than `maxLineBytes`; its text is gone.
using OversizedLineResponder = std::function<std::string()>;

/// The longest request line that is read and answered. A longer one is read
/// to its end and discarded as it goes, so it never costs more memory than
/// this, and is answered with `OversizedLineResponder`.
constexpr std::size_t maxLineBytes = 8 * 1024 * 1024;

/// Reads requests line by line (LF or CR LF), skips blank lines, answers
/// each line before reading the next, and returns at the end of input or
/// when the output can no longer be written.
void serve(std::istream &input, const LineResponder &respond, const LineSink &write,
           const OversizedLineResponder &refuse);

/// True when the line holds only horizontal white space (or nothing).
bool isBlankLine(std::string_view line);

/// A sink that writes each line to a file descriptor with as few write(2)
/// calls as the kernel allows (one, for a pipe that has room), so the host
/// never sees half a response. False once the descriptor is closed (EPIPE).
LineSink fileDescriptorSink(int fd);

} // namespace kestrova
