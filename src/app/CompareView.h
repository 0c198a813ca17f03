#pragma once

#include "app/DifferenceCache.h"
#include "app/HTML.h"
#include "app/MediaInspector.h"
#include "kit/model/EvidenceCase.h"
#include "kit/model/EvidenceComparisonRow.h"
#include "kit/store/EvidenceCaseStore.h"

#include <map>
#include <utility>

namespace kestrova {

// The case page's ways of comparing a row's before and after: side by
// side, swipe, overlay and the difference computed here. The page carries
// what the server knows (the share of changed pixels, the sizes, the
// address of the difference picture); assets/compare.js builds the views.

/// The files of an image row's pair by their ids, before then after.
using FilePair = std::pair<Uuid, Uuid>;

/// The pair of `row` when both sides are present.
std::optional<FilePair> filePair(const EvidenceComparisonRow &row);

/// Compares every image row of the case whose two stored files are intact.
std::map<FilePair, ImageDifference>
rowDifferences(const EvidenceCase &evidenceCase, const std::map<Uuid, StoredFileState> &fileStates,
               const EvidenceCaseStore &store, MediaInspector &inspector,
               DifferenceCache &differences);

/// The pair of stored files `before` and `after` of the case, for the cache.
std::optional<DifferenceCache::Pair> differencePair(const EvidenceCaseStore &store,
                                                    const Uuid &caseID, const EvidenceFile &before,
                                                    const EvidenceFile &after);

/// Tells whether both files of the pair still hold their recorded bytes.
DifferenceCache::StillIntact bothIntact(const EvidenceCaseStore &store, MediaInspector &inspector,
                                        const Uuid &caseID, const EvidenceFile &before,
                                        const EvidenceFile &after);

/// The controls above the rows: the four ways to compare and the zoom.
/// Empty when no row has two images; hidden until the script shows them.
HTML compareControls(const std::vector<EvidenceComparisonRow> &rows);

/// What a row says below its two sides: the share of changed pixels and
/// the sizes for images, Play both for videos, or why there is no
/// difference to show.
HTML rowComparison(const EvidenceCase &evidenceCase, const EvidenceComparisonRow &row,
                   const std::map<Uuid, StoredFileState> &fileStates,
                   const std::map<FilePair, ImageDifference> &differences);

} // namespace kestrova
