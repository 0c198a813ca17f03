/*
 * Derives a case's review state and its display words, picks the next case to review, formats byte
 * counts and dates for display, and resolves id prefixes a person types into case, item or
 * change-request ids. reviewState feeds both label/keyword and nextCaseWaitingForReview. All three
 * resolvers collect their candidate ids and pass them to one prefix matcher, which throws
 * CaseReferenceError when nothing matches or several ids do.
 */
#include "app/CaseSummary.h"

#include "kit/support/Text.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <vector>

namespace kestrova {

const EvidenceCase *nextCaseWaitingForReview(const EvidenceCaseListing &listing,
                                             const Uuid &current) {
  const std::vector<EvidenceCase> &cases = listing.cases;
  // Starts just after the last position that holds `current`; when `current` is absent, the search
  // starts at the first case.
  std::size_t start = 0;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].id == current)
      start = i + 1;
  // Visits every position once, wrapping round. With cases A, B, C and current B, start is 2 and
  // the order is C, A, B, where B is skipped by the id check. An empty listing runs no step, so
  // the modulo never divides by zero.
  for (std::size_t step = 0; step < cases.size(); ++step) {
    const EvidenceCase &candidate = cases[(start + step) % cases.size()];
    if (candidate.id != current && reviewState(candidate) == ReviewState::waitingForReview &&
        !candidate.hasOpenChangeRequests())
      return &candidate;
  }
  return nullptr;
}

ReviewState reviewState(const EvidenceCase &evidenceCase) {
  // A pending pull request outranks the stored status, so even a published or approved case reads
  // as publication pending.
  if (evidenceCase.pendingPullRequest)
    return ReviewState::publicationPending;
  switch (evidenceCase.status) {
  case EvidenceCaseStatus::published:
    return ReviewState::published;
  case EvidenceCaseStatus::approved:
    return ReviewState::approved;
  case EvidenceCaseStatus::draft:
    break;
  }
  // Only drafts reach here; an archived draft stays collecting even with a complete comparison.
  if (!evidenceCase.isArchived && evidenceCase.hasComparison())
    return ReviewState::waitingForReview;
  return ReviewState::collecting;
}

std::string_view label(ReviewState state) {
  switch (state) {
  case ReviewState::collecting:
    return "Draft";
  case ReviewState::waitingForReview:
    return "Waiting for review";
  case ReviewState::approved:
    return "Approved";
  case ReviewState::publicationPending:
    return "Publication pending";
  case ReviewState::published:
    return "Published";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string_view keyword(ReviewState state) {
  switch (state) {
  case ReviewState::collecting:
    return "draft";
  case ReviewState::waitingForReview:
    return "waiting-for-review";
  case ReviewState::approved:
    return "approved";
  case ReviewState::publicationPending:
    return "publication-pending";
  case ReviewState::published:
    return "published";
  }
  return "";
}

std::size_t itemCount(const EvidenceCase &evidenceCase, EvidenceSlot slot) {
  return static_cast<std::size_t>(
      std::count_if(evidenceCase.evidence.begin(), evidenceCase.evidence.end(),
                    [&](const EvidenceItem &item) { return item.slot == slot; }));
}

std::string formattedByteCount(std::int64_t bytes) {
  // Values under 1000, negatives included, are printed whole, with the singular only for exactly
  // 1.
  if (bytes < 1000)
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char *units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1000;
  // Dividing again near 1000 keeps "%.1f" from printing a value such as 1000.0 KB, so 1,500,000
  // bytes gives 1500 and then "1.5 MB". The loop stops at TB, so larger counts show as thousands
  // of TB.
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string formattedDate(Date date) {
  // floor rounds a fractional time down, also for instants before 1970, before it becomes whole
  // seconds.
  std::time_t seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // The format yields 16 characters, well within the buffer.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

const char *CaseReferenceError::what() const noexcept {
  // Gives the code's own name; the text the person typed is available separately through
  // reference().
  switch (code_) {
  case Code::noCase:
    return "noCase";
  case Code::ambiguousCase:
    return "ambiguousCase";
  case Code::noItem:
    return "noItem";
  case Code::ambiguousItem:
    return "ambiguousItem";
  case Code::noRequest:
    return "noRequest";
  case Code::ambiguousRequest:
    return "ambiguousRequest";
  }
  return "unknown";
}

namespace {

/// The one id that `reference` names, or the error for none or several.
Uuid uniqueMatch(const std::vector<Uuid> &ids, std::string_view reference,
                 CaseReferenceError::Code none, CaseReferenceError::Code several) {
  // Both sides are compared lowercased, so "AB12" matches an id printed as "ab12…".
  std::string prefix = asciiLowercased(reference);
  std::optional<Uuid> found;
  bool ambiguous = false;
  for (const Uuid &id : ids) {
    std::string text = id.lowercased();
    // An empty reference matches nothing and so ends in the `none` error.
    if (prefix.empty() || !text.starts_with(prefix))
      continue;
    // An exact id wins at once, even when it is also the prefix of other ids.
    if (text == prefix)
      return id;
    // The same id listed twice is not ambiguous; two different ids that share the prefix are, e.g.
    // "ab" against ab12… and ab34….
    if (found && *found != id)
      ambiguous = true;
    found = id;
  }
  if (ambiguous)
    throw CaseReferenceError(several, std::string(reference));
  if (!found)
    throw CaseReferenceError(none, std::string(reference));
  return *found;
}

} // namespace

Uuid resolvedCaseID(const EvidenceCaseListing &listing, std::string_view reference) {
  // Unreadable cases come first, then readable ones; both kinds count when deciding whether a
  // prefix is ambiguous.
  std::vector<Uuid> ids = listing.unavailableCaseIDs;
  for (const EvidenceCase &evidenceCase : listing.cases)
    ids.push_back(evidenceCase.id);
  return uniqueMatch(ids, reference, CaseReferenceError::Code::noCase,
                     CaseReferenceError::Code::ambiguousCase);
}

Uuid resolvedItemID(const EvidenceCase &evidenceCase, std::string_view reference) {
  std::vector<Uuid> ids;
  for (const EvidenceItem &item : evidenceCase.evidence)
    ids.push_back(item.id);
  return uniqueMatch(ids, reference, CaseReferenceError::Code::noItem,
                     CaseReferenceError::Code::ambiguousItem);
}

Uuid resolvedChangeRequestID(const EvidenceCase &evidenceCase, std::string_view reference) {
  std::vector<Uuid> ids;
  for (const EvidenceChangeRequest &request : evidenceCase.changeRequests)
    ids.push_back(request.id);
  return uniqueMatch(ids, reference, CaseReferenceError::Code::noRequest,
                     CaseReferenceError::Code::ambiguousRequest);
}

} // namespace kestrova
