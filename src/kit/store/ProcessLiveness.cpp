#include "kit/store/ProcessLiveness.h"

namespace kestrova {

bool isRunning(const EvidencePublicationAttempt &attempt) {
  return isProcessRunning(attempt.processIdentifier, attempt.processStart);
}

EvidencePublicationAttempt currentPublicationAttempt() {
  const ProcessRun current = ProcessRun::current();
  return {.processIdentifier = current.processIdentifier, .processStart = current.processStart};
}

} // namespace kestrova
