#pragma once

// The four enumerations of the case model. Each is stored in manifests as its
// raw value, compared exactly (letter case included); a text that is not a
// raw value converts to no value, which makes the manifest holding it
// unreadable. Each is one list of enumerators and raw values, from which
// the enumeration, `all...`, `rawValue()` and the parser are made.

#include "kit/support/RawValues.h"

namespace kestrova {

#define KESTROVA_EVIDENCE_SLOTS(X) X(before, "before") X(after, "after")
#define KESTROVA_EVIDENCE_KINDS(X) X(image, "image") X(video, "video")
#define KESTROVA_EVIDENCE_ORIGINS(X) X(app, "app") X(agent, "agent")
#define KESTROVA_EVIDENCE_CASE_STATUSES(X)                                                         \
  X(draft, "draft") X(approved, "approved") X(published, "published")

/// The side of a comparison an item belongs to.
enum class EvidenceSlot { KESTROVA_EVIDENCE_SLOTS(KESTROVA_ENUMERATOR) };
/// Whether an item is a still image or a screen recording; images are only
/// ever paired with images, videos with videos.
enum class EvidenceKind { KESTROVA_EVIDENCE_KINDS(KESTROVA_ENUMERATOR) };
/// Who added an item: a human through the review app or `kestrova`, or an
/// agent through the case tools.
enum class EvidenceOrigin { KESTROVA_EVIDENCE_ORIGINS(KESTROVA_ENUMERATOR) };
/// Review and publication state of a case.
enum class EvidenceCaseStatus { KESTROVA_EVIDENCE_CASE_STATUSES(KESTROVA_ENUMERATOR) };

KESTROVA_RAW_VALUES(EvidenceSlot, allEvidenceSlots, evidenceSlot, KESTROVA_EVIDENCE_SLOTS)
KESTROVA_RAW_VALUES(EvidenceKind, allEvidenceKinds, evidenceKind, KESTROVA_EVIDENCE_KINDS)
KESTROVA_RAW_VALUES(EvidenceOrigin, allEvidenceOrigins, evidenceOrigin, KESTROVA_EVIDENCE_ORIGINS)
KESTROVA_RAW_VALUES(EvidenceCaseStatus, allEvidenceCaseStatuses, evidenceCaseStatus,
                    KESTROVA_EVIDENCE_CASE_STATUSES)

#undef KESTROVA_EVIDENCE_SLOTS
#undef KESTROVA_EVIDENCE_KINDS
#undef KESTROVA_EVIDENCE_ORIGINS
#undef KESTROVA_EVIDENCE_CASE_STATUSES

} // namespace kestrova
