// Forgetting an interrupted publication. Without it a case whose publication
// GitHub keeps refusing, whose pull request became unreachable, or whose
// media block was removed by hand stays pending for good: it can neither
// change, nor be published elsewhere, and no other case can use its pull
// request.

#include "kit/publication/CasePublication.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/store/ProcessLiveness.h"
#include "kit/support/Date.h"

namespace kestrova {

EvidenceCase CasePublication::abandon(const Uuid &caseID, const Uuid &revision) const {
  using ClaimedCases = EvidenceCaseStore::ClaimedCases;
  return store_->coordinate(EvidenceCaseStore::writing, [&](ClaimedCases &cases) {
    return cases.mutate(caseID, revision, [&](EvidenceCase &evidenceCase) {
      if (!evidenceCase.pendingPullRequest && !evidenceCase.publicationAttempt)
        return;
      // Liveness is judged under the exclusive claim, so a publication
      // cannot start between the test and the write.
      if (evidenceCase.publicationAttempt &&
          isRunning(*evidenceCase.publicationAttempt, store_->caseFolder(caseID)))
        throw EvidenceCaseStoreError(EvidenceCaseStoreError::Code::publicationBusy);
      evidenceCase.pendingPullRequest.reset();
      evidenceCase.publicationAttempt.reset();
      evidenceCase.revision = Uuid::random();
      evidenceCase.updatedAt = Date::now();
    });
  });
}

} // namespace kestrova
