#pragma once

#include "kit/model/EvidenceCase.h"
#include "kit/model/EvidenceCaseListing.h"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace kestrova {

/// Where a case stands for the human reviewing it, derived from its status,
/// evidence and publication fields.
enum class ReviewState {
  /// A draft without a complete before/after pair yet.
  collecting,
  /// A draft with a complete pair, not archived: the human's turn.
  waitingForReview,
  approved,
  /// A publication is running or was interrupted.
  publicationPending,
  published,
};

ReviewState reviewState(const EvidenceCase &evidenceCase);
/// "Draft", "Waiting for review", "Approved", "Publication pending",
/// "Published".
std::string_view label(ReviewState state);
/// A stable lower-case word for scripts and style sheets: "draft",
/// "waiting-for-review", "approved", "publication-pending", "published".
std::string_view keyword(ReviewState state);

/// The case to review after `current`: the next active case of the listing
/// (in its order, newest first, going round) that waits for review and has
/// no request for changes still open; none when no other case does.
const EvidenceCase *nextCaseWaitingForReview(const EvidenceCaseListing &listing,
                                             const Uuid &current);

/// How many items a slot holds.
std::size_t itemCount(const EvidenceCase &evidenceCase, EvidenceSlot slot);

/// A byte count for people: "980 bytes", "12.4 KB", "3.1 MB" (powers of 1000).
std::string formattedByteCount(std::int64_t bytes);
/// A date in the local time zone, "2025-03-04 17:05".
std::string formattedDate(Date date);

/// A case, item or request named on the command line matched none or
/// several.
class CaseReferenceError : public std::exception {
public:
  enum class Code { noCase, ambiguousCase, noItem, ambiguousItem, noRequest, ambiguousRequest };
  CaseReferenceError(Code code, std::string reference)
      : code_(code), reference_(std::move(reference)) {}
  Code code() const { return code_; }
  const std::string &reference() const { return reference_; }
  const char *what() const noexcept override;

private:
  Code code_;
  std::string reference_;
};

/// The case whose id is `reference` or starts with it (either letter case),
/// among the readable and the damaged cases of the listing, so that a
/// damaged case can still be named and then reported by the store.
Uuid resolvedCaseID(const EvidenceCaseListing &listing, std::string_view reference);
/// The item of the case whose id is `reference` or starts with it.
Uuid resolvedItemID(const EvidenceCase &evidenceCase, std::string_view reference);
/// The request for changes of the case whose id is `reference` or starts
/// with it.
Uuid resolvedChangeRequestID(const EvidenceCase &evidenceCase, std::string_view reference);

} // namespace kestrova
