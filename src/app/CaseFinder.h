#pragma once

#include "kit/model/EvidenceCase.h"
#include "kit/model/EvidenceCaseListing.h"
#include "kit/support/Date.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// Finding a case among many: the Cases page's search and status filter,
// the version that tells a page the listing moved on, and times said the
// way people say them.

// One entry per status group, in the order the page offers them: the
// enumerator, the word in the page address and the label. The groups that
// are review states take those states' words.
#define KESTROVA_CASE_STATUS_FILTERS(X)                                                            \
  X(all, "all", "All")                                                                             \
  X(waitingForReview, "waiting-for-review", "Waiting for review")                                  \
  X(approved, "approved", "Approved")                                                              \
  X(draft, "draft", "Draft")                                                                       \
  X(publicationPending, "publication-pending", "Publication pending")                              \
  X(published, "published", "Published")                                                           \
  X(archived, "archived", "Archived")
#define KESTROVA_FILTER_ENUMERATOR(filter, keyword, label) filter,
#define KESTROVA_FILTER_VALUE(filter, keyword, label) CaseStatusFilter::filter,

/// The groups the Cases page filters by. Archived cases belong to the
/// archive and to their own group only where that group is about the
/// archive's content (published cases are archived when published).
enum class CaseStatusFilter { KESTROVA_CASE_STATUS_FILTERS(KESTROVA_FILTER_ENUMERATOR) };

/// Every filter, in the order the page offers them.
inline constexpr CaseStatusFilter caseStatusFilters[] = {
    KESTROVA_CASE_STATUS_FILTERS(KESTROVA_FILTER_VALUE)};
#undef KESTROVA_FILTER_ENUMERATOR
#undef KESTROVA_FILTER_VALUE

/// "All", "Waiting for review", ..., "Archived".
std::string_view label(CaseStatusFilter filter);
/// The word in the page address: "all", "waiting-for-review", ...,
/// "archived".
std::string_view keyword(CaseStatusFilter filter);
/// The filter whose keyword is `word`; absent for any other word.
std::optional<CaseStatusFilter> caseStatusFilter(std::string_view word);
/// Whether the case is in the group. Drafts, cases waiting for review,
/// approved ones and pending publications count while not archived;
/// published ones always; the archive holds every archived case.
bool isIn(const EvidenceCase &evidenceCase, CaseStatusFilter filter);

/// What a person typed into Search cases. Every word must be found, in any
/// letter case, in the title, repository, branch or ticket, or begin the
/// case's id.
class CaseSearch {
public:
  explicit CaseSearch(std::string_view text);

  bool matches(const EvidenceCase &evidenceCase) const;
  /// Nothing but white space was typed: every case matches.
  bool empty() const { return words_.empty(); }

private:
  /// Case-folded.
  std::vector<std::string> words_;
};

/// A short text that changes whenever any case of the listing changes, is
/// added or removed, or becomes readable or damaged.
std::string listingVersion(const EvidenceCaseListing &listing);

/// How long ago `then` was at `now`, as a person says it: "just now",
/// "1 minute ago", "5 hours ago", "3 days ago"; after four weeks, the
/// local date ("2025-03-04"). A time after `now` (another clock) is "just
/// now".
std::string relativeTime(Date then, Date now);
/// The moment in the form of an HTML `datetime` attribute, in UTC:
/// "2025-03-04T17:05:09Z".
std::string machineTime(Date date);

} // namespace kestrova
