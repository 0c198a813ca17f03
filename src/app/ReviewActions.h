#pragma once

#include "kit/model/EvidenceCase.h"

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova {

class EvidenceCaseStore;
class MatchedRoute;

// The changes a person makes to a case in review. Each is one entry of
// `reviewActions()`, which says what the action does, and the routes, the
// case page and the `kestrova` subcommands all read that entry: adding an
// action is adding an entry (and, if it is new, its store operation), and
// how its button looks and where it sits on the page (which a test asks
// for). The rules about when a change is allowed stay the store's; `offered`
// only decides which buttons a page shows.

/// What an action changes: a whole case, or one item of it.
enum class ActionTarget {
  evidenceCase,
  item,
  /// A case folder without a readable case.json (a damaged case). Its action
  /// gets the folder's case id alone, with no revision, since no manifest
  /// holds one, and leaves no case to answer.
  damagedFolder,
};

/// What an action takes besides the case, the item and the revision.
enum class ActionInput {
  none,
  /// The item's caption: a text field on the page, TEXT on the command
  /// line. Blank text removes the caption.
  caption,
  /// An edited file: an upload on the page, FILE on the command line.
  file,
  /// The digests of the stored files the page showed, in a hidden field, so
  /// that a change can be refused when they are not what the manifest
  /// records. The command line takes nothing: it acts on what is recorded.
  shownMedia,
  /// The reviewer's note for a request for changes, and optionally the item
  /// it is about: a text field and a choice of item on the page, NOTE… and
  /// --item on the command line.
  note,
  /// Which request for changes: a hidden field beside each request on the
  /// page, REQUEST (its id or a unique prefix) on the command line.
  changeRequest,
};

/// What the page knows when it decides what to offer and what to ask.
struct ActionSubject {
  /// The case's id, which names its folder.
  Uuid caseID;
  /// The case; null for a damaged case folder, which holds none that can be
  /// read.
  const EvidenceCase *evidenceCase = nullptr;
  /// The item, for item actions; null for case actions.
  const EvidenceItem *item = nullptr;
  /// Whether a live process holds the case's pending publication.
  bool publicationRunning = false;
  /// The first stored file of the case that is missing or changed, named by
  /// row and side ("Row 2, After (checkout.png) is missing."); empty while
  /// every file holds the bytes that were added.
  std::string damagedFile = {};
  /// For a damaged case folder: whether it holds nothing at all.
  bool folderEmpty = false;
  /// For `ActionInput::changeRequest` actions: the request the form is for;
  /// null where the page asks about the case as a whole.
  const EvidenceChangeRequest *changeRequest = nullptr;
};

/// One request to run an action, from a form or a command line.
struct ActionRequest {
  Uuid caseID;
  /// The revision the page showed or the command read; the store refuses the
  /// change if the case has moved on since.
  Uuid revision;
  /// For item actions.
  Uuid itemID = {};
  /// For `ActionInput::caption`; absent clears the caption too.
  std::optional<std::string> caption = {};
  /// For `ActionInput::file`: an absolute path.
  std::optional<std::filesystem::path> file = {};
  /// For `ActionInput::shownMedia` from a page: the digest of each stored
  /// file it showed, by file id.
  std::optional<std::map<Uuid, std::string>> shownDigests = {};
  /// For `ActionInput::note`: the note, and the item it is about (absent
  /// for the whole case).
  std::optional<std::string> note = {};
  std::optional<Uuid> noteItemID = {};
  /// For `ActionInput::changeRequest`.
  Uuid changeRequestID = {};
};

/// The hidden field of `ActionInput::shownMedia`: `<file-id>:<sha256>` for
/// each file, separated by spaces.
std::string shownDigestsField(const std::map<Uuid, std::string> &digests);
/// The digests a field names; entries that are not of that form are left
/// out (and so cannot match anything).
std::map<Uuid, std::string> parsedShownDigests(std::string_view field);

/// What came of an action, for the sentence the terminal prints.
struct ActionOutcome {
  const ActionRequest &request;
  /// The case as it was read before the change, and as the store left it;
  /// both null for a damaged folder's action.
  const EvidenceCase *before;
  const EvidenceCase *after;

  bool changed() const { return !before || !after || after->revision != before->revision; }
};

struct ReviewAction {
  /// The last segment of the form's address and the `kestrova` subcommand.
  std::string_view name;
  ActionTarget target;
  ActionInput input;
  /// The subcommand's line in `kestrova --help`.
  std::string_view summary;

  /// Whether the page offers it.
  bool (*offered)(const ActionSubject &);
  /// The question the page asks before running it; null, or empty for the
  /// subject, when it asks none.
  std::string (*confirmation)(const ActionSubject &);

  /// Runs its one store operation and answers the case as it is after;
  /// nothing for a damaged folder's action.
  std::optional<EvidenceCase> (*operation)(const EvidenceCaseStore &, const ActionRequest &);
  /// Whether the item is gone afterwards, so the page cannot scroll back to it.
  bool removesItem;

  /// The word in `?done=` after the change and the sentence the next page
  /// shows for it.
  std::string_view doneWord;
  std::string_view doneSentence;
  /// What `kestrova` prints afterwards, naming the case where that helps;
  /// null when it prints the done-sentence.
  std::string (*told)(const ReviewAction &, const ActionOutcome &);
  /// Whether it runs only while every stored file holds the bytes that were
  /// added; the page shows it disabled, with the file to fix, otherwise.
  bool needsIntactFiles;
  /// Whether the reviewer goes on to the next case waiting for review
  /// afterwards (the page opens it, the terminal names it).
  bool opensNextWaiting;

  /// The sentence `kestrova` prints after this action, and whether approval
  /// was withdrawn on the way.
  std::string terminalSentence(const ActionOutcome &outcome) const;
  /// The sentence the case's page shows after this action, the case now
  /// being `after`: the done-sentence, naming what the case became where
  /// that depends on the case (a restored case), as its badge says it.
  std::string pageSentence(const EvidenceCase &after) const;
};

/// Said after an edit that returned an approved case to review.
inline constexpr std::string_view approvalWithdrawnSentence =
    "Approval withdrawn: the case waits for review again.";

/// Whether `action` took back the case's approval as a side effect: an edit
/// of an item of an approved case. Return to Draft does so on purpose and
/// archiving asks first, so neither counts.
bool withdrewApproval(const ReviewAction &action, const EvidenceCase &before,
                      const EvidenceCase &after);

/// Every review action, case actions first, each group in the order the page
/// shows them.
std::span<const ReviewAction> reviewActions();

/// The action `name` of `target`, or null.
const ReviewAction *reviewAction(std::string_view name, ActionTarget target);

/// The action an action route names (`RouteName::caseAction` or
/// `RouteName::itemAction`), or null.
const ReviewAction *reviewAction(const MatchedRoute &route);

/// The action whose done word is `word`, or null.
const ReviewAction *reviewActionDone(std::string_view word);

} // namespace kestrova
