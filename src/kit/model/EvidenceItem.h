#pragma once

#include "kit/model/EvidenceEnumerations.h"
#include "kit/model/EvidenceFile.h"
#include "kit/support/Uuid.h"

#include <optional>
#include <string>

namespace kestrova {

class JSONValue;

/// One screenshot or recording in one slot of a case. `id`, `slot`, `kind`,
/// `origin`, `matchingEvidenceID` and `original` are fixed when the item is
/// added; a human may later set `edited`, `caption` and
/// `keepsEmptyCounterpart`.
struct EvidenceItem {
  Uuid id;
  EvidenceSlot slot = EvidenceSlot::before;
  EvidenceKind kind = EvidenceKind::image;
  EvidenceOrigin origin = EvidenceOrigin::agent;
  /// Explicit pairing: the id of the item in the other slot, of the same
  /// kind, that this one is compared with. It may name an item that has
  /// since been removed.
  std::optional<Uuid> matchingEvidenceID;
  /// The file as first added.
  EvidenceFile original;
  /// A replacement set by a human in the review app or with `kestrova`.
  std::optional<EvidenceFile> edited;
  /// Plain-text label shown under the media.
  std::optional<std::string> caption;
  /// When true the item keeps a row of its own instead of being paired by
  /// position; set on the remaining item when its counterpart is removed.
  /// Absent and false behave alike, but a stored false is written back.
  std::optional<bool> keepsEmptyCounterpart;

  /// A new item with a random id, no edited file and no
  /// `keepsEmptyCounterpart`.
  static EvidenceItem newItem(EvidenceSlot slot, EvidenceKind kind, EvidenceOrigin origin,
                              EvidenceFile original, std::optional<std::string> caption = {},
                              std::optional<Uuid> matchingEvidenceID = {});

  /// The file that everything shows, counts, publishes and checks: `edited`
  /// when present, else `original`.
  const EvidenceFile &effectiveFile() const { return edited ? *edited : original; }

  friend bool operator==(const EvidenceItem &, const EvidenceItem &) = default;
};

JSONValue toJSON(const EvidenceItem &item);
/// Fails on any missing required key, wrong type, unknown raw value or
/// malformed UUID, here or in the nested files; null reads as absent for the
/// optional keys, and unknown keys are ignored.
bool fromJSON(const JSONValue &value, EvidenceItem &item);

} // namespace kestrova
