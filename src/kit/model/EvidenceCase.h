#pragma once

#include "kit/model/EvidenceChangeRequest.h"
#include "kit/model/EvidenceComparisonRow.h"
#include "kit/model/EvidenceEnumerations.h"
#include "kit/model/EvidenceItem.h"
#include "kit/model/EvidencePublicationAttempt.h"
#include "kit/support/Date.h"
#include "kit/support/Uuid.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

class JSONValue;

/// One change or scenario with its before and after evidence and its review
/// and publication state: the content of a case's `case.json`, shared with
/// the review app and `kestrova`. `id`, `title`, `ticket`, `repository` and
/// `branch` never change after creation; the store changes the rest.
struct EvidenceCase {
  /// Equals the name of the case folder.
  Uuid id;
  std::string title;
  std::optional<std::string> ticket;
  /// `OWNER/REPO`, matched ignoring letter case.
  std::optional<std::string> repository;
  /// Full local branch name, matched exactly.
  std::optional<std::string> branch;
  /// Items in the order they were added; the order decides positional
  /// pairing.
  std::vector<EvidenceItem> evidence;
  EvidenceCaseStatus status = EvidenceCaseStatus::draft;
  bool isArchived = false;
  /// URL of the pull request the case was published to.
  std::optional<std::string> pullRequest;
  /// URL of the pull request a publication is running or was interrupted
  /// for.
  std::optional<std::string> pendingPullRequest;
  /// The process holding the publication reservation.
  std::optional<EvidencePublicationAttempt> publicationAttempt;
  /// The reviewer's requests for changes, oldest first, resolved ones
  /// included. Written only when there are any, so a case without requests
  /// reads and writes as it did before requests existed.
  std::vector<EvidenceChangeRequest> changeRequests;
  /// Optimistic-concurrency token, renewed by every change.
  Uuid revision;
  /// Time of the last change; orders listings.
  Date updatedAt;

  /// A new draft case: random id and revision, no evidence, not archived, no
  /// publication, updated now. The texts are taken as given; trimming them is
  /// the creator's business.
  static EvidenceCase newCase(std::string title, std::optional<std::string> ticket = {},
                              std::optional<std::string> repository = {},
                              std::optional<std::string> branch = {});

  /// Whether the case may still change: not archived, not published and no
  /// publication pending.
  bool canEdit() const;

  /// Whether the case is on `repository` (ignoring letter case) and on
  /// `branch` (exactly). An absent filter matches every case; a given one
  /// never matches a case that records no such value.
  bool matches(const std::optional<std::string_view> &repository,
               const std::optional<std::string_view> &branch) const;

  /// The evidence as before/after rows: all video rows, then all image rows.
  /// Within a kind, explicit links (`matchingEvidenceID`, the after side
  /// winning a disagreement) pair first; the remaining items pair by position
  /// in `evidence` order, except items that carry a link or keep an empty
  /// counterpart. Each before item gets one row in its order, then every
  /// after item not yet shown gets a row of its own.
  ///
  /// Links are expected to name each other consistently; inconsistent links
  /// can show one after item in two rows rather than hide an item.
  std::vector<EvidenceComparisonRow> comparisonRows() const;
  /// Whether at least one row has both sides.
  bool hasComparison() const;
  /// Whether any request for changes is open (not yet answered or resolved).
  bool hasOpenChangeRequests() const;
  /// Whether any request for changes is open or answered.
  bool hasUnresolvedChangeRequests() const;

  friend bool operator==(const EvidenceCase &, const EvidenceCase &) = default;
};

JSONValue toJSON(const EvidenceCase &evidenceCase);
/// Reads a manifest strictly: every required key must hold a value of the
/// right type and form, optional keys may be missing or null, unknown keys
/// are ignored (and so dropped on the next write). A failure anywhere, down
/// to one item's file, fails the whole case.
bool fromJSON(const JSONValue &value, EvidenceCase &evidenceCase);

/// The `case.json` text of a case: pretty-printed with sorted keys, UUIDs in
/// upper case, absent optional fields left out.
std::string encodeManifest(const EvidenceCase &evidenceCase);
/// The case in `case.json` text; absent when the text is not JSON or the
/// manifest is not readable by the rules of `fromJSON`.
std::optional<EvidenceCase> decodeManifest(std::string_view text);

} // namespace kestrova
