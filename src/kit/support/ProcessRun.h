#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// When the process with this id started, in microseconds since
/// 1970-01-01 00:00:00 UTC; every reading of one process run gives the same
/// value, and a later process that reuses the id gives another. 0 when the
/// process exists but its start time cannot be read (for example it belongs
/// to another user and the system hides it); absent when there is no such
/// process or the id is below 1.
std::optional<std::uint64_t> startTime(std::int32_t processIdentifier);

/// Whether the process run named by an id and a start time (as `startTime`
/// gave it) still runs. A start time of 0 on either side cannot tell runs
/// apart and counts as the same run; an id that now belongs to a process
/// started at another time does not.
bool isProcessRunning(std::int32_t processIdentifier, std::uint64_t processStart);

/// One run of a process: its id and start time.
struct ProcessRun {
  std::int32_t processIdentifier = 0;
  std::uint64_t processStart = 0;

  /// This process run (start time 0 when it cannot be read), read once.
  static ProcessRun current();
  bool isRunning() const { return isProcessRunning(processIdentifier, processStart); }

  /// "<id>-<start>" in decimal: the part of a file or folder name that tells
  /// whose it is, so that leftovers of ended runs can be found.
  std::string name() const;
  /// The run a `name()` names; absent for any other text.
  static std::optional<ProcessRun> named(std::string_view text);

  friend bool operator==(const ProcessRun &, const ProcessRun &) = default;
};

} // namespace kestrova
