/*
 * Turns the errors of the case store, of choosing a folder and of resolving a typed case reference
 * into sentences for a person. Each overload switches on the error's code and returns a fixed
 * sentence. The reference errors quote the text the user gave back inside the sentence. A code
 * that no case covers falls through to an empty string.
 */
#include "app/ReviewMessages.h"

namespace kestrova {

std::string message(const EvidenceCaseStoreError &error) {
  using Code = EvidenceCaseStoreError::Code;
  switch (error.code()) {
  // Both codes get one sentence, because the reviewer can do the same thing about either: check
  // that the folder exists and can be reached.
  case Code::folderUnavailable:
  case Code::coordinationFailed:
    return "The cases folder cannot be used: it is missing, not a folder, or not accessible.";
  case Code::invalidManifest:
    return "This case's case.json is damaged and cannot be read. Restore it from a backup.";
  case Code::invalidTitle:
    return "Give the case a title.";
  case Code::invalidMedia:
    return "A file is missing, empty, or not a supported image or video of the item's kind "
           "(PNG, JPEG, HEIC, GIF, WebP, TIFF or BMP for images; MP4 or MOV for videos).";
  case Code::caseNotFound:
    return "There is no such case in the cases folder.";
  case Code::evidenceNotFound:
    return "There is no such item in this case.";
  case Code::invalidPair:
    return "The matching item must be in the opposite slot, have the same media kind, and have "
           "an available pair.";
  case Code::mediaChanged:
    return "A stored file changed outside Kestrova. Replace or remove it, then approve again.";
  // This is the general wording. On a page, refusedSentence in ReviewRoutes catches staleRevision
  // first and uses its own wording, which says the page now shows the current case.
  case Code::staleRevision:
    return "The case changed since it was shown, so nothing was changed. Look at it again and "
           "retry.";
  case Code::readOnly:
    // Any of the three states leads to the same readOnly code, so the sentence names all of them
    // rather than the one that applies.
    return "This case is archived, published or waiting for an interrupted publication, so it "
           "cannot be changed.";
  case Code::comparisonRequired:
    return "Approving needs at least one complete before/after pair.";
  case Code::requiresApproval:
    return "The case is not approved.";
  case Code::wrongRepository:
    return "The pull request belongs to a different repository than this case.";
  case Code::publicationBusy:
    return "A publication of this case is running right now. Wait until it has finished.";
  case Code::differentPublicationTarget:
    return "The case is waiting for its publication to another pull request.";
  case Code::folderNotEmpty:
    return "Only an empty case folder is removed, and this one holds files. Look at them, and "
           "restore its case.json or move them away yourself.";
  case Code::noteRequired:
    return "Write what should change: a request for changes needs a note.";
  case Code::changeRequestNotFound:
    return "There is no such request for changes in this case.";
  case Code::changeRequestsOpen:
    return "Changes are still requested and the agent has not answered yet. Resolve the open "
           "requests first, then approve.";
  }
  // Reached only when the code holds a value outside the enumerators, so callers then get an empty
  // string instead of a sentence.
  return {};
}

std::string message(const FolderChoiceError &error) {
  switch (error.code()) {
  case FolderChoiceError::Code::empty:
    return "Name a folder.";
  case FolderChoiceError::Code::notAbsolute:
    return "Give the folder as an absolute path, starting with / or ~/.";
  case FolderChoiceError::Code::notAFolder:
    return "Something other than a folder is at that path.";
  }
  // As above, an out-of-range code gives an empty string.
  return {};
}

std::string message(const CaseReferenceError &error) {
  switch (error.code()) {
  case CaseReferenceError::Code::noCase:
    // The reference is the prefix exactly as typed. For example, "3f" gives: No case id starts
    // with "3f". The sentence then points to the command that lists every case.
    return "No case id starts with \"" + error.reference() +
           "\". \"kestrova cases --all\" lists every case.";
  case CaseReferenceError::Code::ambiguousCase:
    return "Several case ids start with \"" + error.reference() + "\". Give more of the id.";
  case CaseReferenceError::Code::noItem:
    return "No item id of this case starts with \"" + error.reference() +
           "\". \"kestrova show CASE\" lists the items.";
  case CaseReferenceError::Code::ambiguousItem:
    return "Several item ids of this case start with \"" + error.reference() +
           "\". Give more of the id.";
  case CaseReferenceError::Code::noRequest:
    return "No request id of this case starts with \"" + error.reference() +
           "\". \"kestrova show CASE\" lists the requests.";
  case CaseReferenceError::Code::ambiguousRequest:
    return "Several request ids of this case start with \"" + error.reference() +
           "\". Give more of the id.";
  }
  // An unlisted code gives an empty string, as in the overloads above.
  return {};
}

} // namespace kestrova
