/*
 * The table of review actions and the lookups and sentences built on it. Each entry pairs a name
 * and a target with function pointers: whether the page offers it, what it asks first, the one
 * store call it runs, and what the terminal prints afterwards. Lookups walk the table in order by
 * name and target, by matched route, or by done word, and return the first match. The terminal
 * sentence comes from the entry's `told` or its done-sentence, plus the approval-withdrawn
 * sentence when an item edit took an approved case out of approval. The shown-digests field
 * carries what a page displayed through a hidden form field as space-separated `id:digest` pairs.
 */
#include "app/ReviewActions.h"

#include "app/AppRoutes.h"
#include "app/CaseSummary.h"
#include "kit/publication/CasePublication.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/Unicode.h"

namespace kestrova {

namespace {

// Wraps the title as stored in curly quotation marks; nothing in it is escaped or shortened here.
std::string quotedTitle(const EvidenceCase &evidenceCase) {
  return "\u201c" + evidenceCase.title + "\u201d";
}

// Offered exactly where the case's own `canEdit` allows; the store still decides whether the
// change is accepted when it runs.
bool editable(const ActionSubject &subject) { return subject.evidenceCase->canEdit(); }

/// What a restored case became, as its badge says it: restoring returns
/// it to draft, which is waiting for review when it has a comparison, or
/// leaves an interrupted publication pending.
std::string restoredState(const EvidenceCase &after) {
  // The suffix starts with a space or a colon because callers append it directly after the title
  // or "Case restored". Approved and published add nothing, so the sentence simply ends there. For
  // example, a case in `collecting` gives "Restored “Login” as a draft.".
  switch (reviewState(after)) {
  case ReviewState::collecting:
    return " as a draft";
  case ReviewState::waitingForReview:
    return ": it is waiting for review";
  case ReviewState::publicationPending:
    return ": its publication is still pending";
  case ReviewState::approved:
  case ReviewState::published:
    break;
  }
  return "";
}

/// Archiving and restoring: any case that is not published, unless a
/// publication of it is running right now.
bool movable(const ActionSubject &subject) {
  // A published case never moves, and a publication running right now blocks both archive and
  // restore.
  return subject.evidenceCase->status != EvidenceCaseStatus::published &&
         !subject.publicationRunning;
}

// Shared by approve and approve-next, so the page offers both buttons under the same conditions.
bool approvable(const ActionSubject &subject) {
  const EvidenceCase &evidenceCase = *subject.evidenceCase;
  // An already approved case is not offered approval again, though the store may still be asked
  // through the command line.
  return evidenceCase.canEdit() && evidenceCase.hasComparison() &&
         evidenceCase.status != EvidenceCaseStatus::approved;
}

std::optional<EvidenceCase> approveShown(const EvidenceCaseStore &store,
                                         const ActionRequest &request) {
  // From a page the shown digests go to the store, so it can refuse when the files changed since
  // the page was drawn; from the command line the recorded files are approved as they are.
  if (request.shownDigests)
    return store.approve(request.caseID, request.revision, *request.shownDigests);
  return store.approve(request.caseID, request.revision);
}

std::string toldApproved(const ReviewAction &, const ActionOutcome &outcome) {
  // `changed()` compares revisions, so a store call that left the revision as it was is reported
  // as "already approved" rather than as a new approval.
  return outcome.changed() ? "Approved " + quotedTitle(*outcome.after) + "."
                           : quotedTitle(*outcome.after) + " was already approved.";
}

// Order matters: `reviewActions()` exposes this array as is, case actions first, and the lookups
// return the first matching entry, so an entry with a repeated done word, or a repeated name and
// target, would never be found.
const ReviewAction actions[] = {
    {
        .name = "approve",
        .target = ActionTarget::evidenceCase,
        .input = ActionInput::shownMedia,
        .summary = "Approve the comparison of a case",
        .offered = approvable,
        .confirmation = nullptr,
        .operation = approveShown,
        .removesItem = false,
        .doneWord = "approved",
        .doneSentence = "Comparison approved. The agent can publish it when you ask it to.",
        .told = toldApproved,
        .needsIntactFiles = true,
        .opensNextWaiting = false,
    },
    {
        .name = "approve-next",
        .target = ActionTarget::evidenceCase,
        .input = ActionInput::shownMedia,
        .summary = "Approve the comparison of a case and go on to the next one waiting for review",
        .offered = approvable,
        .confirmation = nullptr,
        .operation = approveShown,
        .removesItem = false,
        .doneWord = "approvedNext",
        .doneSentence = "Comparison approved. This is the next case waiting for review.",
        .told = toldApproved,
        .needsIntactFiles = true,
        .opensNextWaiting = true,
    },
    {
        .name = "request-changes",
        .target = ActionTarget::evidenceCase,
        .input = ActionInput::note,
        .summary = "Ask the agent for changes, with a note it reads in get_case",
        .offered = editable,
        .confirmation = nullptr,
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          // An absent note is passed as an empty string; an absent `noteItemID` makes the note
          // about the whole case.
          return store.requestChanges(request.note.value_or(""), request.caseID, request.revision,
                                      request.noteItemID);
        },
        .removesItem = false,
        .doneWord = "changesRequested",
        .doneSentence = "Changes requested. The agent sees the note when it calls get_case.",
        .told =
            [](const ReviewAction &, const ActionOutcome &outcome) {
              // The sentence is built from `after`, the case as the store left it.
              std::string sentence = "Requested changes on " + quotedTitle(*outcome.after) +
                                     ": the agent sees the note when it calls get_case.";
              // The extra sentence rests only on the case having been approved before the request,
              // not on its state afterwards.
              if (outcome.before->status == EvidenceCaseStatus::approved)
                sentence += " The case waits for review again.";
              return sentence;
            },
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
    {
        .name = "resolve-request",
        .target = ActionTarget::evidenceCase,
        .input = ActionInput::changeRequest,
        .summary = "Mark a request for changes resolved",
        .offered =
            [](const ActionSubject &subject) {
              // A null `changeRequest` means the page is asking about the case as a whole, which
              // gets no resolve button.
              return subject.evidenceCase->canEdit() && subject.changeRequest &&
                     subject.changeRequest->isUnresolved();
            },
        .confirmation = nullptr,
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          return store.resolveChangeRequest(request.changeRequestID, request.caseID,
                                            request.revision);
        },
        .removesItem = false,
        .doneWord = "requestResolved",
        .doneSentence = "Request resolved.",
        .told =
            [](const ReviewAction &action, const ActionOutcome &outcome) {
              // An unchanged revision means the store found nothing to resolve, which is told as
              // already resolved.
              return std::string(outcome.changed() ? action.doneSentence
                                                   : "That request was already resolved.");
            },
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
    {
        .name = "draft",
        .target = ActionTarget::evidenceCase,
        .input = ActionInput::none,
        .summary = "Return a case to draft",
        .offered =
            [](const ActionSubject &subject) {
              // Only approved cases can be returned to draft; because this is a case action,
              // `withdrewApproval` does not count it.
              return subject.evidenceCase->canEdit() &&
                     subject.evidenceCase->status == EvidenceCaseStatus::approved;
            },
        .confirmation = nullptr,
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          return store.returnToDraft(request.caseID, request.revision);
        },
        .removesItem = false,
        .doneWord = "draft",
        .doneSentence = "The case is a draft again.",
        .told =
            [](const ReviewAction &, const ActionOutcome &outcome) {
              return "Returned " + quotedTitle(*outcome.after) + " to draft.";
            },
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
    {
        .name = "archive",
        .target = ActionTarget::evidenceCase,
        .input = ActionInput::none,
        .summary = "Move a case to the archive",
        .offered =
            [](const ActionSubject &subject) {
              // Archive and restore exclude each other through `isArchived`, so at most one of the
              // two buttons shows.
              return movable(subject) && !subject.evidenceCase->isArchived;
            },
        .confirmation =
            [](const ActionSubject &subject) {
              // An empty string means the page asks no question; only an approved case, whose
              // approval archiving withdraws, gets one.
              if (subject.evidenceCase->status != EvidenceCaseStatus::approved)
                return std::string();
              return "Archive " + quotedTitle(*subject.evidenceCase) +
                     "? It is approved: archiving withdraws the approval, and once restored it "
                     "waits for review again.";
            },
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          return store.setArchived(true, request.caseID, request.revision);
        },
        .removesItem = false,
        .doneWord = "archived",
        .doneSentence = "Case archived.",
        .told =
            [](const ReviewAction &, const ActionOutcome &outcome) {
              return "Archived " + quotedTitle(*outcome.after) + ".";
            },
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
    {
        .name = "restore",
        .target = ActionTarget::evidenceCase,
        .input = ActionInput::none,
        .summary = "Restore an archived case",
        .offered =
            [](const ActionSubject &subject) {
              return movable(subject) && subject.evidenceCase->isArchived;
            },
        .confirmation = nullptr,
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          return store.setArchived(false, request.caseID, request.revision);
        },
        .removesItem = false,
        .doneWord = "restored",
        .doneSentence = "Case restored.",
        .told =
            [](const ReviewAction &, const ActionOutcome &outcome) {
              return "Restored " + quotedTitle(*outcome.after) + restoredState(*outcome.after) +
                     ".";
            },
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
    {
        .name = "abandon",
        .target = ActionTarget::evidenceCase,
        .input = ActionInput::none,
        .summary = "Forget a case's interrupted publication (check the pull request first)",
        .offered =
            [](const ActionSubject &subject) {
              // Needs a recorded pending pull request and no live process holding the publication.
              return subject.evidenceCase->pendingPullRequest && !subject.publicationRunning;
            },
        .confirmation =
            [](const ActionSubject &subject) {
              // `value_or("")` keeps the question from dereferencing an absent pull request.
              return "Forget the pending publication to " +
                     subject.evidenceCase->pendingPullRequest.value_or("") +
                     "? Check that pull request first: whatever Kestrova already wrote into its "
                     "description stays there.";
            },
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          // Goes through `CasePublication` rather than a store method, with the same case id and
          // revision.
          return CasePublication(store).abandon(request.caseID, request.revision);
        },
        .removesItem = false,
        .doneWord = "abandoned",
        .doneSentence = "The pending publication is forgotten. The case is still approved and "
                        "can be published again.",
        .told =
            [](const ReviewAction &, const ActionOutcome &outcome) {
              // The pull request is read from `before`, the case as read before the change;
              // without one there was nothing to forget.
              if (!outcome.before->pendingPullRequest)
                return quotedTitle(*outcome.after) + " has no pending publication.";
              return "Forgot the pending publication of " + quotedTitle(*outcome.after) + " to " +
                     *outcome.before->pendingPullRequest + ". The case stays approved.";
            },
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
    {
        .name = "caption",
        .target = ActionTarget::item,
        .input = ActionInput::caption,
        .summary = "Set the caption of an item",
        .offered = editable,
        .confirmation = nullptr,
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          return store.setCaption(request.caption, request.itemID, request.caseID,
                                  request.revision);
        },
        .removesItem = false,
        .doneWord = "caption",
        .doneSentence = "Caption saved.",
        .told =
            [](const ReviewAction &action, const ActionOutcome &outcome) {
              // A caption that is absent or blank after trimming is told as removed, matching the
              // rule that blank text clears the caption.
              if (trimmingWhitespaceAndNewlines(outcome.request.caption.value_or("")).empty())
                return std::string("Caption removed.");
              return std::string(action.doneSentence);
            },
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
    {
        .name = "replace",
        .target = ActionTarget::item,
        .input = ActionInput::file,
        .summary = "Show an edited file in place of an item's original",
        .offered = editable,
        .confirmation = nullptr,
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          return store.setEditedFile(request.file, request.itemID, request.caseID,
                                     request.revision);
        },
        .removesItem = false,
        .doneWord = "replaced",
        .doneSentence = "The item now shows the edited file.",
        .told = nullptr,
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
    {
        .name = "revert",
        .target = ActionTarget::item,
        .input = ActionInput::none,
        .summary = "Go back to an item's original file",
        .offered =
            [](const ActionSubject &subject) {
              // Revert needs an item that currently shows an edited file.
              return subject.evidenceCase->canEdit() && subject.item && subject.item->edited;
            },
        .confirmation = nullptr,
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          // Passing no file to `setEditedFile` is what returns the item to its original.
          return store.setEditedFile(std::nullopt, request.itemID, request.caseID,
                                     request.revision);
        },
        .removesItem = false,
        .doneWord = "reverted",
        .doneSentence = "The item shows its original file again.",
        .told =
            [](const ReviewAction &action, const ActionOutcome &outcome) {
              return std::string(outcome.changed() ? action.doneSentence
                                                   : "The item already shows its original file.");
            },
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
    {
        .name = "remove",
        .target = ActionTarget::item,
        .input = ActionInput::none,
        .summary = "Remove an item and its files",
        .offered = editable,
        .confirmation =
            [](const ActionSubject &subject) {
              // Dereferences `subject.item`, so this question is only asked for item subjects.
              const EvidenceItem &item = *subject.item;
              // The file is named by the item's effective file, so an item that shows an edited
              // file is named by that file.
              return "Remove this " + std::string(rawValue(item.kind)) + " (" +
                     item.effectiveFile().originalName + ") and its files from the case?";
            },
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          return store.removeEvidence(request.itemID, request.caseID, request.revision);
        },
        .removesItem = true,
        .doneWord = "removed",
        .doneSentence = "Item removed.",
        .told = [](const ReviewAction &,
                   const ActionOutcome &) { return std::string("Removed the item."); },
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
    {
        .name = "remove-empty",
        .target = ActionTarget::damagedFolder,
        .input = ActionInput::none,
        .summary = "Remove a damaged case's folder when it is empty",
        .offered = [](const ActionSubject &subject) { return subject.folderEmpty; },
        .confirmation =
            [](const ActionSubject &subject) {
              // The lowercased case id is the folder's name, so the question names the folder the
              // reviewer will find on disk.
              return "Remove the empty folder " + subject.caseID.lowercased() +
                     "? It holds no case.json and no files.";
            },
        .operation = [](const EvidenceCaseStore &store,
                        const ActionRequest &request) -> std::optional<EvidenceCase> {
          // A damaged folder holds no case, so nothing is answered; with `before` and `after` both
          // null, `changed()` reports true.
          store.removeEmptyCaseFolder(request.caseID);
          return std::nullopt;
        },
        .removesItem = false,
        .doneWord = "folderRemoved",
        .doneSentence = "The empty case folder is removed.",
        .told =
            [](const ReviewAction &, const ActionOutcome &outcome) {
              return "Removed the empty case folder " + outcome.request.caseID.lowercased() + ".";
            },
        .needsIntactFiles = false,
        .opensNextWaiting = false,
    },
};

} // namespace

// A span over the static array, valid for the whole life of the program.
std::span<const ReviewAction> reviewActions() { return actions; }

std::string ReviewAction::terminalSentence(const ActionOutcome &outcome) const {
  // Entries with a null `told` (replace) fall back to the done-sentence.
  std::string sentence = told ? told(*this, outcome) : std::string(doneSentence);
  // Both cases are needed, so damaged-folder actions never get the extra sentence. For example, a
  // caption edit that takes an approved case back to waiting prints "Caption saved. Approval
  // withdrawn: the case waits for review again."
  if (outcome.before && outcome.after && withdrewApproval(*this, *outcome.before, *outcome.after))
    sentence += " " + std::string(approvalWithdrawnSentence);
  return sentence;
}

std::string ReviewAction::pageSentence(const EvidenceCase &after) const {
  // Restore is the only action whose page sentence depends on the case afterwards, and it is
  // matched by name.
  if (name == "restore")
    return "Case restored" + restoredState(after) + ".";
  return std::string(doneSentence);
}

bool withdrewApproval(const ReviewAction &action, const EvidenceCase &before,
                      const EvidenceCase &after) {
  // Only item actions count. Return to draft is a case action and so is never reported as a
  // side-effect withdrawal.
  return action.target == ActionTarget::item && before.status == EvidenceCaseStatus::approved &&
         after.status != EvidenceCaseStatus::approved;
}

std::string shownDigestsField(const std::map<Uuid, std::string> &digests) {
  // `std::map` iterates in id order, so the same digests always give the same field. For example,
  // two entries give "a:x b:y", with no leading or trailing space.
  std::string field;
  for (const auto &[id, digest] : digests)
    field += (field.empty() ? "" : " ") + id.lowercased() + ":" + digest;
  return field;
}

std::map<Uuid, std::string> parsedShownDigests(std::string_view field) {
  std::map<Uuid, std::string> digests;
  // Each pass takes the text up to the next space as one entry, then drops it and the space; the
  // last entry has no space after it and ends the loop.
  while (!field.empty()) {
    std::size_t space = field.find(' ');
    std::string_view entry = field.substr(0, space);
    std::size_t colon = entry.find(':');
    // Entries without a colon, including the empty ones between two spaces, are skipped, as are
    // entries whose id does not parse.
    if (colon != std::string_view::npos)
      if (std::optional<Uuid> id = Uuid::parse(entry.substr(0, colon)))
        digests.emplace(*id, std::string(entry.substr(colon + 1)));
    if (space == std::string_view::npos)
      break;
    field.remove_prefix(space + 1);
  }
  return digests;
}

const ReviewAction *reviewAction(std::string_view name, ActionTarget target) {
  // A linear search of the table; the first entry with this name and target wins.
  for (const ReviewAction &action : actions)
    if (action.name == name && action.target == target)
      return &action;
  return nullptr;
}

const ReviewAction *reviewAction(const MatchedRoute &route) {
  switch (route.name()) {
  case RouteName::caseAction:
    // A case-action route is first looked up among case actions, then among damaged-folder
    // actions, so a name used by both resolves to the case action.
    if (const ReviewAction *action = reviewAction(route["action"], ActionTarget::evidenceCase))
      return action;
    return reviewAction(route["action"], ActionTarget::damagedFolder);
  case RouteName::itemAction:
    return reviewAction(route["action"], ActionTarget::item);
  // Routes other than the two action routes name no action.
  default:
    return nullptr;
  }
}

const ReviewAction *reviewActionDone(std::string_view word) {
  // The lookup is by done word alone, across every target, and the first entry with that word is
  // returned.
  for (const ReviewAction &action : actions)
    if (action.doneWord == word)
      return &action;
  return nullptr;
}

} // namespace kestrova
