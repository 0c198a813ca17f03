#pragma once

#include <cstdint>

namespace kestrova {

class JSONValue;

/// The process that holds a case's publication reservation. The pair
/// identifies one run of a process, so a process id the system has handed
/// to a new process after the holder died does not pass for the holder.
/// Whether the holder still runs is decided by the store.
struct EvidencePublicationAttempt {
  std::int32_t processIdentifier = 0;
  /// Start time of the process in microseconds since 1970-01-01 UTC; 0 when
  /// the process existed but its start time could not be read.
  std::uint64_t processStart = 0;

  friend bool operator==(const EvidencePublicationAttempt &,
                         const EvidencePublicationAttempt &) = default;
};

JSONValue toJSON(const EvidencePublicationAttempt &attempt);
/// Both keys are required and must hold integers in the range of their
/// field.
bool fromJSON(const JSONValue &value, EvidencePublicationAttempt &attempt);

} // namespace kestrova
