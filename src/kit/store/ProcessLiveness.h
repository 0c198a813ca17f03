#pragma once

#include "kit/model/EvidencePublicationAttempt.h"

#include <cstdint>
#include <optional>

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

/// Whether the process holding a publication reservation still runs.
bool isRunning(const EvidencePublicationAttempt &attempt);

/// The holder record of this process run: its id and start time (0 when the
/// start time cannot be read).
EvidencePublicationAttempt currentPublicationAttempt();

} // namespace kestrova
