/*
 * Implements the Cases page's status groups, word search, listing version and time phrases. Filter
 * keywords and labels come from the same X-list as the enum, so wordsOf's switch has a case for
 * each filter. isIn decides membership from reviewState and the archived flag. CaseSearch splits
 * the folded text into words once, and matches looks each word up in the folded fields and the
 * lowercase id. listingVersion hashes ids and revisions in listing order, and the time functions
 * format Dates through the C library.
 */
#include "app/CaseFinder.h"

#include "app/CaseSummary.h"
#include "kit/support/Sha256.h"
#include "kit/support/Unicode.h"

#include <cmath>
#include <ctime>

namespace kestrova {

namespace {

struct FilterWords {
  std::string_view keyword, label;
};

FilterWords wordsOf(CaseStatusFilter filter) {
  switch (filter) {
#define KESTROVA_FILTER_WORDS(enumerator, keyword, label)                                          \
  case CaseStatusFilter::enumerator:                                                               \
    return {keyword, label};
    KESTROVA_CASE_STATUS_FILTERS(KESTROVA_FILTER_WORDS)
#undef KESTROVA_FILTER_WORDS
  }
  // Reached only for a value outside the enumerators: both words empty.
  return {};
}

} // namespace

std::string_view label(CaseStatusFilter filter) { return wordsOf(filter).label; }

std::string_view keyword(CaseStatusFilter filter) { return wordsOf(filter).keyword; }

std::optional<CaseStatusFilter> caseStatusFilter(std::string_view word) {
  // Exact comparison, so "Approved" or "approved " matches no filter.
  for (CaseStatusFilter filter : caseStatusFilters)
    if (keyword(filter) == word)
      return filter;
  return std::nullopt;
}

bool isIn(const EvidenceCase &evidenceCase, CaseStatusFilter filter) {
  ReviewState state = reviewState(evidenceCase);
  switch (filter) {
  case CaseStatusFilter::all:
    return true;
  case CaseStatusFilter::waitingForReview:
    return !evidenceCase.isArchived && state == ReviewState::waitingForReview;
  case CaseStatusFilter::approved:
    return !evidenceCase.isArchived && state == ReviewState::approved;
  case CaseStatusFilter::draft:
    return !evidenceCase.isArchived && state == ReviewState::collecting;
  case CaseStatusFilter::publicationPending:
    return !evidenceCase.isArchived && state == ReviewState::publicationPending;
  case CaseStatusFilter::published:
    // No archive check: a published case is in this group whether archived or not.
    return state == ReviewState::published;
  case CaseStatusFilter::archived:
    return evidenceCase.isArchived;
  }
  return false;
}

CaseSearch::CaseSearch(std::string_view text) {
  // Folding before splitting lets words compare directly with the folded fields.
  std::string folded = caseFolded(text);
  std::string_view rest = folded;
  while (!rest.empty()) {
    // Each pass trims leading white space and takes one word: "  fix  login " gives "fix" and
    // "login".
    rest = trimmingWhitespaceAndNewlines(rest);
    std::size_t end = 0;
    // Scanning by scalar lets multi-byte white space end a word and never splits a character.
    for (const UTF8Scalar &scalar : utf8Scalars(rest)) {
      if (isWhitespaceOrNewline(scalar.value))
        break;
      end += scalar.bytes.size();
    }
    // end is 0 only when trimming left nothing, and the empty rest then ends the loop.
    if (end > 0)
      words_.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

bool CaseSearch::matches(const EvidenceCase &evidenceCase) const {
  if (words_.empty())
    return true;
  std::string fields = caseFolded(evidenceCase.title);
  for (const std::optional<std::string> *field :
       {&evidenceCase.repository, &evidenceCase.branch, &evidenceCase.ticket})
    if (*field)
      // A line break cannot be typed into the search field, so no word
      // spans two fields.
      fields += "\n" + caseFolded(**field);
  // The id matches only by prefix, against its lowercase form, e.g. typing its first eight
  // characters.
  std::string id = evidenceCase.id.lowercased();
  for (const std::string &word : words_)
    if (fields.find(word) == std::string::npos && !id.starts_with(word))
      return false;
  return true;
}

std::string listingVersion(const EvidenceCaseListing &listing) {
  Sha256 hasher;
  for (const EvidenceCase &evidenceCase : listing.cases) {
    // Each case adds its id and revision, so reordering cases also changes the version.
    std::string line = evidenceCase.id.lowercased() + evidenceCase.revision.lowercased();
    hasher.update(line.data(), line.size());
  }
  for (const Uuid &id : listing.unavailableCaseIDs) {
    // The prefix keeps a damaged id's contribution distinct from a readable case's id-and-revision
    // line.
    std::string line = "damaged" + id.lowercased();
    hasher.update(line.data(), line.size());
  }
  // The first 32 hex digits, 128 of the hash's 256 bits.
  return Sha256::hex(hasher.finish()).substr(0, 32);
}

namespace {

std::string counted(long long count, std::string_view unit) {
  // Plural unless exactly one: "1 minute ago", "2 hours ago".
  return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s") + " ago";
}

std::tm brokenDown(Date date, bool local) {
  // Floor rounds toward the earlier second, also for times before the epoch (-0.5 becomes -1).
  std::time_t seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
  std::tm parts{};
  if (local)
    localtime_r(&seconds, &parts);
  else
    gmtime_r(&seconds, &parts);
  return parts;
}

} // namespace

std::string relativeTime(Date then, Date now) {
  double seconds = now.secondsSinceReferenceDate - then.secondsSinceReferenceDate;
  // A negative difference, from a time after now, also lands here.
  if (seconds < 60)
    return "just now";
  // Truncation: 119 seconds is "1 minute ago", 3599 is "59 minutes ago" and 3600 is "1 hour ago".
  long long minutes = static_cast<long long>(seconds / 60);
  if (minutes < 60)
    return counted(minutes, "minute");
  long long hours = minutes / 60;
  if (hours < 24)
    return counted(hours, "hour");
  long long days = hours / 24;
  // From 28 days on, the local date is shown instead.
  if (days < 28)
    return counted(days, "day");
  std::tm local = brokenDown(then, /*local=*/true);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string machineTime(Date date) {
  std::tm utc = brokenDown(date, /*local=*/false);
  char text[32];
  // Uses UTC broken-down time, hence the literal Z.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

} // namespace kestrova
