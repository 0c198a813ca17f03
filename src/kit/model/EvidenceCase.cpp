#include "kit/model/EvidenceCase.h"

#include <utility>

namespace kestrova {

EvidenceCase EvidenceCase::newCase(std::string title, std::optional<std::string> ticket,
                                   std::optional<std::string> repository,
                                   std::optional<std::string> branch) {
  EvidenceCase evidenceCase;
  evidenceCase.id = Uuid::random();
  evidenceCase.title = std::move(title);
  evidenceCase.ticket = std::move(ticket);
  evidenceCase.repository = std::move(repository);
  evidenceCase.branch = std::move(branch);
  evidenceCase.status = EvidenceCaseStatus::draft;
  evidenceCase.isArchived = false;
  evidenceCase.revision = Uuid::random();
  evidenceCase.updatedAt = Date::now();
  return evidenceCase;
}

bool EvidenceCase::canEdit() const {
  return !isArchived && status != EvidenceCaseStatus::published && !pendingPullRequest;
}

} // namespace kestrova
