// Forgetting an interrupted publication. Without it a case whose publication
// GitHub keeps refusing, whose pull request became unreachable, or whose
// media block was removed by hand stays pending for good: it can neither
// change, nor be published elsewhere, and no other case can use its pull
// request.

#include "kit/store/EvidenceCaseStore.h"
#include "kit/store/ProcessLiveness.h"

namespace kestrova {

EvidenceCase EvidenceCaseStore::abandonPublication(const Uuid &caseID, const Uuid &revision) const {
  return coordinate(writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      if (!evidenceCase.pendingPullRequest && !evidenceCase.publicationAttempt)
        return;
      // Liveness is judged under the exclusive claim, so a publication
      // cannot start between the test and the write.
      if (evidenceCase.publicationAttempt && isRunning(*evidenceCase.publicationAttempt))
        throw EvidenceCaseStoreError(EvidenceCaseStoreError::Code::publicationBusy);
      evidenceCase.pendingPullRequest.reset();
      evidenceCase.publicationAttempt.reset();
      evidenceCase.revision = Uuid::random();
      evidenceCase.updatedAt = Date::now();
    });
  });
}

} // namespace kestrova
