/*
 * Builds a newly added evidence item by drawing a random id and copying in the caller's slot,
 * kind, origin, file, caption and pairing.
 */
#include "kit/model/EvidenceItem.h"

#include <utility>

namespace kestrova {

EvidenceItem EvidenceItem::newItem(EvidenceSlot slot, EvidenceKind kind, EvidenceOrigin origin,
                                   EvidenceFile original, std::optional<std::string> caption,
                                   std::optional<Uuid> matchingEvidenceID) {
  // Default construction leaves `edited` and `keepsEmptyCounterpart` empty, which is what
  // `newItem` promises.
  EvidenceItem item;
  item.id = Uuid::random();
  item.slot = slot;
  item.kind = kind;
  item.origin = origin;
  item.matchingEvidenceID = matchingEvidenceID;
  item.original = std::move(original);
  item.caption = std::move(caption);
  return item;
}

} // namespace kestrova
