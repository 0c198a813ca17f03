#pragma once

#include "kit/model/EvidenceFile.h"

#include <string>
#include <string_view>

namespace kestrova {

// How stored media and their renditions are addressed and cached by the
// browser. A stored name is never reused for other bytes (every copy into a
// case gets a new file id), and the addresses pages use also name the
// recorded digest, so what an address answers never changes: browsers keep
// it for a year without asking again. Pages themselves are never kept.

/// The address of a stored file, and of its rendition at `width`.
std::string mediaAddress(const Uuid &caseID, const EvidenceFile &file);
std::string renditionAddress(const Uuid &caseID, const EvidenceFile &file, int width);

/// The strong entity tag of a stored file (`width` 0) or its rendition.
std::string entityTag(const EvidenceFile &file, int width);

/// For an address that names the digest.
constexpr std::string_view keptForGood = "private, max-age=31536000, immutable";
/// For an address without the digest: the same name could come to stand for
/// other bytes if the manifest were rewritten, so the browser asks each time
/// and gets "not modified" while the tag holds.
constexpr std::string_view askedEachTime = "private, no-cache";

} // namespace kestrova
