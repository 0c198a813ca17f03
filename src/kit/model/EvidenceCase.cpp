#include "kit/model/EvidenceCase.h"

#include "kit/support/Text.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace kestrova {

namespace {

bool keepsEmptyCounterpart(const EvidenceItem &item) {
  return item.keepsEmptyCounterpart.value_or(false);
}

/// The rows of one kind, from its before and after items in evidence order.
std::vector<EvidenceComparisonRow> pairedRows(const std::vector<const EvidenceItem *> &before,
                                              const std::vector<const EvidenceItem *> &after) {
  auto firstWithID = [](const std::vector<const EvidenceItem *> &items,
                        const Uuid &id) -> const EvidenceItem * {
    for (const EvidenceItem *item : items)
      if (item->id == id)
        return item;
    return nullptr;
  };

  // Links from a before id to its after item. Those written on after items
  // are recorded last, so they win over a disagreeing before item, and the
  // last of several after items naming one before item wins.
  std::map<Uuid, const EvidenceItem *> links;
  for (const EvidenceItem *item : before)
    if (item->matchingEvidenceID)
      if (const EvidenceItem *target = firstWithID(after, *item->matchingEvidenceID))
        links[item->id] = target;
  if (!before.empty())
    for (const EvidenceItem *item : after)
      if (item->matchingEvidenceID)
        if (const EvidenceItem *target = firstWithID(before, *item->matchingEvidenceID))
          links[target->id] = item;

  std::set<Uuid> matchedAfterIDs;
  for (const auto &[beforeID, target] : links)
    matchedAfterIDs.insert(target->id);

  // An after item that carries a link never pairs by position, even when
  // its link names nothing: it stays where the link put it or alone.
  std::vector<const EvidenceItem *> freeAfter;
  for (const EvidenceItem *item : after)
    if (!item->matchingEvidenceID && !keepsEmptyCounterpart(*item) &&
        !matchedAfterIDs.contains(item->id))
      freeAfter.push_back(item);

  std::vector<EvidenceComparisonRow> rows;
  std::set<Uuid> usedAfterIDs = matchedAfterIDs;
  size_t cursor = 0;
  for (const EvidenceItem *item : before) {
    EvidenceComparisonRow row{.before = *item, .after = std::nullopt};
    if (auto link = links.find(item->id); link != links.end())
      row.after = *link->second;
    // An item whose link names nothing, or that keeps an empty counterpart,
    // stays alone without using up a free after item.
    else if (!item->matchingEvidenceID && !keepsEmptyCounterpart(*item) &&
             cursor < freeAfter.size())
      row.after = *freeAfter[cursor++];
    if (row.after)
      usedAfterIDs.insert(row.after->id);
    rows.push_back(std::move(row));
  }
  for (const EvidenceItem *item : after)
    if (!usedAfterIDs.contains(item->id))
      rows.push_back({.before = std::nullopt, .after = *item});
  return rows;
}

} // namespace

std::vector<EvidenceComparisonRow> EvidenceCase::comparisonRows() const {
  std::vector<EvidenceComparisonRow> rows;
  for (EvidenceKind kind : {EvidenceKind::video, EvidenceKind::image}) {
    std::vector<const EvidenceItem *> before, after;
    for (const EvidenceItem &item : evidence) {
      if (item.kind != kind)
        continue;
      (item.slot == EvidenceSlot::before ? before : after).push_back(&item);
    }
    for (EvidenceComparisonRow &row : pairedRows(before, after))
      rows.push_back(std::move(row));
  }
  return rows;
}

bool EvidenceCase::hasComparison() const {
  for (const EvidenceComparisonRow &row : comparisonRows())
    if (row.before && row.after)
      return true;
  return false;
}

bool EvidenceCase::hasOpenChangeRequests() const {
  return std::any_of(changeRequests.begin(), changeRequests.end(),
                     [](const EvidenceChangeRequest &request) {
                       return request.state == EvidenceChangeRequestState::open;
                     });
}

bool EvidenceCase::hasUnresolvedChangeRequests() const {
  return std::any_of(changeRequests.begin(), changeRequests.end(),
                     [](const EvidenceChangeRequest &request) { return request.isUnresolved(); });
}

EvidenceCase EvidenceCase::newCase(std::string title, std::optional<std::string> ticket,
                                   std::optional<std::string> repository,
                                   std::optional<std::string> branch) {
  EvidenceCase evidenceCase;
  evidenceCase.id = Uuid::random();
  evidenceCase.title = std::move(title);
  evidenceCase.ticket = std::move(ticket);
  evidenceCase.repository = std::move(repository);
  evidenceCase.branch = std::move(branch);
  evidenceCase.status = EvidenceCaseStatus::draft;
  evidenceCase.isArchived = false;
  evidenceCase.revision = Uuid::random();
  evidenceCase.updatedAt = Date::now();
  return evidenceCase;
}

bool EvidenceCase::canEdit() const {
  return !isArchived && status != EvidenceCaseStatus::published && !pendingPullRequest;
}

bool EvidenceCase::matches(const std::optional<std::string_view> &wantedRepository,
                           const std::optional<std::string_view> &wantedBranch) const {
  if (wantedBranch && branch != *wantedBranch)
    return false;
  return !wantedRepository ||
         (repository && equalsIgnoringASCIICase(*repository, *wantedRepository));
}

} // namespace kestrova
