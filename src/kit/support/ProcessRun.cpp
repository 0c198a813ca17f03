#include "kit/support/ProcessRun.h"

#include "kit/support/FileContents.h"

#include <cerrno>
#include <charconv>
#include <mutex>
#include <signal.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kestrova {

namespace {

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

/// Clock ticks after boot at which the process started: field 22 of
/// /proc/<pid>/stat. The second field is the command name in parentheses and
/// may itself hold spaces and parentheses, so fields are counted from the
/// last closing parenthesis, after which the third field begins.
std::optional<std::uint64_t> startTicks(std::int32_t processIdentifier) {
  std::optional<std::string> stat =
      fileContents("/proc/" + std::to_string(processIdentifier) + "/stat");
  if (!stat)
    return std::nullopt;
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    std::string_view token = rest.substr(0, end);
    if (++field == 22)
      return parseUnsigned(token);
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

/// Seconds since 1970 at which the system booted (`btime` in /proc/stat).
std::optional<std::uint64_t> bootTime() {
  std::optional<std::string> stat = fileContents("/proc/stat");
  if (!stat)
    return std::nullopt;
  std::string_view text = *stat;
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t end = text.find('\n', line);
    std::string_view current = text.substr(line, end == std::string_view::npos ? end : end - line);
    if (current.starts_with("btime "))
      return parseUnsigned(current.substr(6));
    if (end == std::string_view::npos)
      break;
    line = end + 1;
  }
  return std::nullopt;
}

/// The start time from the process table, or absent when it cannot be read.
std::optional<std::uint64_t> recordedStartTime(std::int32_t processIdentifier) {
  std::optional<std::uint64_t> ticks = startTicks(processIdentifier);
  if (!ticks)
    return std::nullopt;
  std::optional<std::uint64_t> boot = bootTime();
  long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticksPerSecond <= 0)
    return std::nullopt;
  std::uint64_t hertz = static_cast<std::uint64_t>(ticksPerSecond);
  return *boot * 1000000 + *ticks / hertz * 1000000 + *ticks % hertz * 1000000 / hertz;
}

/// Signal 0 tests existence only. EPERM means the process exists but belongs
/// to someone else.
bool processExists(std::int32_t processIdentifier) {
  return ::kill(processIdentifier, 0) == 0 || errno == EPERM;
}

} // namespace

std::optional<std::uint64_t> startTime(std::int32_t processIdentifier) {
  if (processIdentifier < 1)
    return std::nullopt;
  if (std::optional<std::uint64_t> start = recordedStartTime(processIdentifier))
    return start;
  if (processExists(processIdentifier))
    return 0;
  return std::nullopt;
}

bool isProcessRunning(std::int32_t processIdentifier, std::uint64_t processStart) {
  if (processIdentifier < 1)
    return false;
  if (std::optional<std::uint64_t> start = recordedStartTime(processIdentifier))
    return processStart == 0 || *start == 0 || *start == processStart;
  return processExists(processIdentifier);
}

ProcessRun ProcessRun::current() {
  // Read once per process: a start time is computed from the boot time,
  // which moves when the wall clock is stepped, and this run must keep
  // recognising the records it wrote. A forked child reads its own.
  static std::mutex mutex;
  static ProcessRun known;
  const std::int32_t processIdentifier = ::getpid();
  std::lock_guard lock(mutex);
  if (known.processIdentifier != processIdentifier)
    known = {.processIdentifier = processIdentifier,
             .processStart = startTime(processIdentifier).value_or(0)};
  return known;
}

std::string ProcessRun::name() const {
  return std::to_string(processIdentifier) + "-" + std::to_string(processStart);
}

std::optional<ProcessRun> ProcessRun::named(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos)
    return std::nullopt;
  const std::string_view id = text.substr(0, dash), start = text.substr(dash + 1);
  // Only what name() writes: digits without a sign or leading zeros.
  auto canonical = [](std::string_view digits) {
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
           (digits.size() == 1 || digits[0] != '0');
  };
  if (!canonical(id) || !canonical(start))
    return std::nullopt;
  const std::optional<std::uint64_t> processIdentifier = parseUnsigned(id);
  const std::optional<std::uint64_t> processStart = parseUnsigned(start);
  if (!processIdentifier || !processStart || *processIdentifier < 1 ||
      *processIdentifier > static_cast<std::uint64_t>(INT32_MAX))
    return std::nullopt;
  return ProcessRun{.processIdentifier = static_cast<std::int32_t>(*processIdentifier),
                    .processStart = *processStart};
}

} // namespace kestrova
