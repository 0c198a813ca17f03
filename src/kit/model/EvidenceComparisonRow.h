#pragma once

#include "kit/model/EvidenceItem.h"
#include "kit/support/Uuid.h"

#include <optional>
#include <vector>

namespace kestrova {

/// One line of a before/after comparison: an item of each slot, or one item
/// with the other side empty. Rows are computed from a case's evidence on
/// demand and never stored.
struct EvidenceComparisonRow {
  std::optional<EvidenceItem> before;
  std::optional<EvidenceItem> after;

  /// The present items, before first.
  std::vector<EvidenceItem> items() const;
  /// The id of `before` when present, else of `after`; absent only for a row
  /// with neither side, which pairing never produces.
  std::optional<Uuid> id() const;

  friend bool operator==(const EvidenceComparisonRow &, const EvidenceComparisonRow &) = default;
};

} // namespace kestrova
