#pragma once

#include "kit/model/EvidenceCase.h"

#include <utility>
#include <variant>
#include <vector>

namespace kestrova {

/// The outcome of creating a case with suggestions: either the case that was
/// created, or the active cases on the same repository and branch that are
/// suggested instead (and then nothing was created).
class EvidenceCaseCreation {
public:
  static EvidenceCaseCreation created(EvidenceCase evidenceCase) {
    return EvidenceCaseCreation(std::move(evidenceCase));
  }
  static EvidenceCaseCreation existing(std::vector<EvidenceCase> cases) {
    return EvidenceCaseCreation(std::move(cases));
  }

  /// The new case; nullptr when cases were suggested instead.
  const EvidenceCase *createdCase() const { return std::get_if<EvidenceCase>(&value_); }
  /// The suggested cases; nullptr when a case was created.
  const std::vector<EvidenceCase> *existingCases() const {
    return std::get_if<std::vector<EvidenceCase>>(&value_);
  }

  friend bool operator==(const EvidenceCaseCreation &, const EvidenceCaseCreation &) = default;

private:
  explicit EvidenceCaseCreation(std::variant<EvidenceCase, std::vector<EvidenceCase>> value)
      : value_(std::move(value)) {}

  std::variant<EvidenceCase, std::vector<EvidenceCase>> value_;
};

} // namespace kestrova
