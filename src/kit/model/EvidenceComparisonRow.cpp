/*
 * Derives a comparison row's present sides in before-then-after order, both to list its items and
 * to name the row by one id.
 */
#include "kit/model/EvidenceComparisonRow.h"

namespace kestrova {

std::vector<EvidenceItem> EvidenceComparisonRow::items() const {
  std::vector<EvidenceItem> present;
  if (before)
    present.push_back(*before);
  if (after)
    present.push_back(*after);
  return present;
}

std::optional<Uuid> EvidenceComparisonRow::id() const {
  if (before)
    return before->id;
  if (after)
    return after->id;
  return std::nullopt;
}

} // namespace kestrova
