#pragma once

#include "kit/model/EvidenceAgentConnection.h"
#include "kit/model/EvidenceCase.h"
#include "kit/support/Uuid.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace kestrova {

/// What a reading of the whole cases folder found. Held in memory only.
struct EvidenceCaseListing {
  /// Every readable case, newest `updatedAt` first.
  std::vector<EvidenceCase> cases;
  /// Case folders whose manifest could not be read, ascending.
  std::vector<Uuid> unavailableCaseIDs;
  /// Absent when the record is missing or unreadable.
  std::optional<EvidenceAgentConnection> agentConnection;

  std::size_t unavailableCount() const { return unavailableCaseIDs.size(); }

  friend bool operator==(const EvidenceCaseListing &, const EvidenceCaseListing &) = default;
};

} // namespace kestrova
