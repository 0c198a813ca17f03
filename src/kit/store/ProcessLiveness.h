#pragma once

#include "kit/model/EvidencePublicationAttempt.h"
#include "kit/support/ProcessRun.h"

namespace kestrova {

/// Whether the process holding a publication reservation still runs.
bool isRunning(const EvidencePublicationAttempt &attempt);

/// The holder record of this process run: its id and start time (0 when the
/// start time cannot be read).
EvidencePublicationAttempt currentPublicationAttempt();

} // namespace kestrova
