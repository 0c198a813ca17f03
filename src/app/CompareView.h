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

/// What is known of every image row of the case whose two stored files are
/// intact; pairs not known yet are handed to the cache's own thread.
std::map<FilePair, DifferenceCache::Known>
rowDifferences(const EvidenceCase &evidenceCase, const std::map<Uuid, StoredFileState> &fileStates,
               const EvidenceCaseStore &store, DifferenceCache &differences);

/// The pair of stored files `before` and `after` of the case, for the cache.
std::optional<DifferenceCache::Pair> differencePair(const EvidenceCaseStore &store,
                                                    const Uuid &caseID, const EvidenceFile &before,
                                                    const EvidenceFile &after);

/// The controls above the rows: the four ways to compare and the zoom.
/// Empty when no row has two images; hidden until the script shows them.
HTML compareControls(const std::vector<EvidenceComparisonRow> &rows);

/// What a row says below its two sides: the share of changed pixels and
/// the sizes for images (or that they are being compared, with the address
/// the script asks until they are), Play both for videos, or why there is
/// no difference to show.
HTML rowComparison(const EvidenceCase &evidenceCase, const EvidenceComparisonRow &row,
                   const std::map<Uuid, StoredFileState> &fileStates,
                   const std::map<FilePair, DifferenceCache::Known> &differences);

/// The address of the difference picture of two stored files of a case,
/// and of what the script reads about it.
std::string differenceAddress(const Uuid &caseID, const EvidenceFile &before,
                              const EvidenceFile &after);
std::string differenceSummaryAddress(const Uuid &caseID, const EvidenceFile &before,
                                     const EvidenceFile &after);

/// What the script reads about a pair: "pending", or the sentences and the
/// picture's size, regions and address once known, or that there is none.
JSONValue differenceSummary(const Uuid &caseID, const EvidenceFile &before,
                            const EvidenceFile &after, const DifferenceCache::Known &known);

} // namespace kestrova
