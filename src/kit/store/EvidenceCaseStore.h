#pragma once

#include "kit/github/GitHubPullRequestTarget.h"
#include "kit/model/EvidenceCase.h"
#include "kit/model/EvidenceCaseCreation.h"
#include "kit/model/EvidenceCaseListing.h"
#include "kit/store/EvidenceCaseStoreError.h"
#include "kit/support/FolderClaim.h"
#include "kit/support/Uuid.h"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrova {

/// The cases folder on disk, shared with the review app and `kestrova`,
/// where a human edits and approves the same cases.
///
/// Layout under the selected folder:
///   KestrovaCases/                           the root, created on first need
///   KestrovaCases/<case-id>/case.json        a case's manifest
///   KestrovaCases/<case-id>/media/<file-id>.<ext>   its stored media
///   KestrovaCases/agent-connection.json      the last agent connection
/// Ids in names are lower-case UUIDs; nothing else in the root is read.
///
/// The store holds no cache and no open handles: every operation reads what it
/// needs from disk again, under a claim on the selected folder (shared for
/// reading, exclusive for changing), so a store can be made for each call and
/// copied freely, and another process never sees half a change. Manifests are
/// replaced whole and atomically; media files are never changed once copied
/// in, and are deleted only after the manifest that stops referring to them
/// has been written.
///
/// Failures are `EvidenceCaseStoreError`, std::filesystem::filesystem_error
/// (carrying the system's error number, so EACCES and EPERM can be told
/// apart) or CancellationError, each passed through unchanged.
class EvidenceCaseStore {
public:
  explicit EvidenceCaseStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  /// The largest manifest that is read: a larger one is damaged, found so
  /// from its size alone, without reading it.
  static constexpr std::size_t maxManifestBytes = 16 * 1024 * 1024;

  /// The selected folder.
  const std::filesystem::path &folder() const { return folder_; }
  /// `<folder>/KestrovaCases`.
  std::filesystem::path root() const;
  std::filesystem::path caseFolder(const Uuid &caseID) const;
  std::filesystem::path manifestPath(const Uuid &caseID) const;
  /// Where the stored copy of `file` belongs in the case, whether or not it
  /// is there; `mediaURL` is the checked way to read it.
  std::filesystem::path storedFilePath(const EvidenceFile &file, const Uuid &caseID) const;

  // Reading (shared claim).

  /// Every case, newest `updatedAt` first; a damaged manifest fails the call.
  std::vector<EvidenceCase> cases() const;
  /// Every readable case, newest first, with the ids of damaged ones and the
  /// last agent connection. A folder without a root lists as empty.
  EvidenceCaseListing listing() const;
  EvidenceCase evidenceCase(const Uuid &caseID) const;

  // Creating and changing (exclusive claim). Each returns the case as stored
  // afterwards, unchanged (same `revision`) when nothing had to change.

  /// Records the MCP client that connected last (trimmed, unless nothing
  /// would be left). Creates the root folder if needed.
  void recordAgentConnection(std::string_view client) const;

  /// What a new case is made from. Texts are trimmed; optional texts that are
  /// empty afterwards count as absent.
  struct NewCase {
    std::string title = {};
    std::optional<std::string> ticket = {};
    std::optional<std::string> repository = {};
    std::optional<std::string> branch = {};
  };
  /// A new draft case; an empty title fails with `invalidTitle`.
  EvidenceCase createCase(const NewCase &newCase) const;
  /// With both repository and branch given: the unarchived cases on the same
  /// repository (ignoring letter case) and branch (exactly), when there are
  /// any, instead of a new case. Reads every manifest strictly.
  EvidenceCaseCreation createCaseOrSuggest(const NewCase &newCase) const;

  /// Copies `source` (an absolute path; symbolic links are resolved) into the
  /// case, checks its bytes and appends an item. Adding the same file again
  /// to the same slot with the same caption and pairing changes nothing.
  /// What the source's first bytes show cannot pass is refused before
  /// anything is copied. The copy is made before the exclusive claim is
  /// taken, so a large movie keeps no other reader waiting; the claim covers
  /// checking it, moving it into place and writing the manifest. A refused
  /// call changes nothing.
  /// `matchingEvidenceID` pairs the new item with an item of the other slot
  /// and the same kind that is not yet in a complete row. An item the agent
  /// adds answers the open requests for changes on the whole case (or on an
  /// item no longer in it), on its row, and, when it gets a row of its own,
  /// on items of its slot and kind: the new capture of a complete row's
  /// side, which the row cannot take.
  EvidenceCase addEvidence(const Uuid &caseID, EvidenceSlot slot,
                           const std::filesystem::path &source, std::optional<std::string> caption,
                           EvidenceOrigin origin, std::optional<Uuid> matchingEvidenceID,
                           const std::stop_token &cancellation = {}) const;

  // Changes made by the human in the review app or with `kestrova`. `revision` is the
  // revision the caller last saw; a different stored one fails with
  // `staleRevision` and writes nothing. `expectedItem` likewise guards the
  // item as the caller last saw it.

  EvidenceCase setCaption(std::optional<std::string> caption, const Uuid &itemID,
                          const Uuid &caseID, std::optional<Uuid> revision,
                          const std::optional<EvidenceItem> &expectedItem = std::nullopt) const;
  /// Sets the replacement file of an item (of the item's kind), or removes it
  /// when `source` is absent.
  EvidenceCase setEditedFile(const std::optional<std::filesystem::path> &source, const Uuid &itemID,
                             const Uuid &caseID, std::optional<Uuid> revision,
                             const std::optional<EvidenceItem> &expectedItem = std::nullopt,
                             const std::stop_token &cancellation = {}) const;
  /// Removes an item; its counterpart in a complete row keeps a row of its own.
  EvidenceCase removeEvidence(const Uuid &itemID, const Uuid &caseID, const Uuid &revision) const;
  /// Approves a case with a complete before/after pair whose stored files all
  /// still have their recorded digests. Refused with `changeRequestsOpen`
  /// while a request for changes is open; answered requests are resolved by
  /// the approval (the reviewer has looked at the answer).
  EvidenceCase approve(const Uuid &caseID, const Uuid &revision,
                       const std::stop_token &cancellation = {}) const;
  /// The digests of the stored files a reviewer was shown, by file id.
  using ShownDigests = std::map<Uuid, std::string>;
  /// `approve`, for a reviewer who was shown `shown`: refused with
  /// `staleRevision` unless it names the shown file of every item, and no
  /// other, with the digest the manifest records, so that what is approved
  /// is what was looked at.
  EvidenceCase approve(const Uuid &caseID, const Uuid &revision, const ShownDigests &shown,
                       const std::stop_token &cancellation = {}) const;
  EvidenceCase returnToDraft(const Uuid &caseID, const Uuid &revision) const;
  /// Records a request for changes with the note (trimmed; blank fails with
  /// `noteRequired`), on the whole case or on the item `evidenceID`
  /// (`evidenceNotFound` when the case has none such), optionally at
  /// `region` of its picture (only with an item). The request is open, and
  /// an approved case returns to draft: it no longer is what the reviewer
  /// accepts. Nothing else changes.
  EvidenceCase requestChanges(std::string_view note, const Uuid &caseID, const Uuid &revision,
                              std::optional<Uuid> evidenceID = std::nullopt,
                              std::optional<EvidenceRegion> region = std::nullopt) const;
  /// Marks a request for changes resolved; `changeRequestNotFound` when the
  /// case has none with that id. Resolving a resolved request changes
  /// nothing.
  EvidenceCase resolveChangeRequest(const Uuid &requestID, const Uuid &caseID,
                                    const Uuid &revision) const;
  /// Archives or restores a case. Refused for a published case and while a
  /// running process holds its publication.
  EvidenceCase setArchived(bool archived, const Uuid &caseID, const Uuid &revision) const;

  // Publication bookkeeping. A publication reserves the case for a pull
  // request in its manifest before anything is uploaded, naming this process
  // run as the holder; it then records the publication or ends the
  // reservation. Each operation checks `revision` first, renews it, and must
  // be given the revision the previous one returned. `CasePublication` is
  // the one caller; it also forgets interrupted publications.

  /// Reserves the approved case for `target`: the pull request must be in
  /// the case's repository (when it names one), no other case may have it
  /// pending, and the case must not be held by a running process. The holder
  /// of an earlier attempt of this very process counts as running unless
  /// `replacesOwnInterruptedAttempt`. An interrupted publication can only be
  /// resumed on its own pull request, even from the archive.
  EvidenceCase reservePublication(const Uuid &caseID, const Uuid &revision,
                                  const GitHubPullRequestTarget &target,
                                  bool replacesOwnInterruptedAttempt) const;
  /// Ends this process's reservation. With `needsRecovery` the pending pull
  /// request stays, so that the next publication must resume there.
  void endPublication(const Uuid &caseID, const Uuid &revision, bool needsRecovery) const;
  /// Records the publication to the reserved pull request: the case becomes
  /// published and archived.
  EvidenceCase recordPublication(const Uuid &caseID, const Uuid &revision,
                                 const GitHubPullRequestTarget &target) const;

  /// Removes the folder of a case whose manifest is missing, when the folder
  /// is empty: a folder someone else made (a sync tool, a person), which the
  /// listing reports as damaged. `caseNotFound` when there is nothing,
  /// `folderNotEmpty` when it holds anything or is no folder. Nothing else
  /// ever removes a case folder.
  void removeEmptyCaseFolder(const Uuid &caseID) const;
  /// Whether the case's folder is a folder (no link) that holds nothing,
  /// as `removeEmptyCaseFolder` wants it. No claim: it only says what the
  /// page may offer.
  bool isEmptyCaseFolder(const Uuid &caseID) const;

  // Locating stored files (no claim; the caller decides).

  /// The stored file of `file` in the case, when its extension is one of
  /// media and the root, case folder, media folder and file are all of the
  /// right type and none is a symbolic link; else `invalidMedia`.
  std::filesystem::path mediaURL(const EvidenceFile &file, const Uuid &caseID) const;
  /// `mediaURL`, and `mediaChanged` unless the file still has its digest.
  std::filesystem::path checkedMediaURL(const EvidenceFile &file, const Uuid &caseID,
                                        const std::stop_token &cancellation = {}) const;
  /// Copies the stored file to `destination` (which must not exist) and
  /// fails with `mediaChanged` unless the copy has the recorded digest. The
  /// copy stays at the destination either way; the caller owns it.
  void snapshot(const EvidenceFile &file, const Uuid &caseID,
                const std::filesystem::path &destination,
                const std::stop_token &cancellation = {}) const;

  /// Whether the item is a directory / regular file and not a symbolic link
  /// (even to the right kind of item). A missing item is neither; other
  /// failures to read its attributes are thrown.
  static bool isDirectory(const std::filesystem::path &path);
  static bool isRegularFile(const std::filesystem::path &path);
  /// SHA-256 of a file as 64 lower-case hex digits.
  static std::string digest(const std::filesystem::path &file,
                            const std::stop_token &cancellation = {});

  // Operations of their own (the publication bookkeeping among them) are
  // written as a body run under a claim. The body is handed the claimed
  // cases, which alone have the building blocks that read and change cases;
  // a shared claim hands them as const, so only reading blocks can be
  // called. Nothing on the claimed cases takes another claim, so claims
  // cannot be nested by accident (a nested claim in one thread would wait
  // for itself forever; FolderClaim refuses it instead).

  class ClaimedCases;
  /// Tags that choose the claim: shared for reading, exclusive for writing.
  struct ReadingClaim {};
  struct WritingClaim {};
  static constexpr ReadingClaim reading{};
  static constexpr WritingClaim writing{};

  /// Runs `body` with the cases under a shared claim and returns its result.
  /// `folderUnavailable` when the folder is not an absolute path to a
  /// directory (a symbolic link to one is accepted here).
  template <typename Body>
  std::invoke_result_t<Body &, const ClaimedCases &> coordinate(ReadingClaim, Body &&body) const;
  /// Runs `body` with the cases under the exclusive claim.
  template <typename Body>
  std::invoke_result_t<Body &, ClaimedCases &> coordinate(WritingClaim, Body &&body) const;

private:
  void requireUsableFolder() const;

  std::filesystem::path folder_;
};

/// The cases folder while a claim on it is held: the building blocks of
/// every operation. Made only by `EvidenceCaseStore::coordinate`, for the
/// length of its body; const when the claim is shared. Its operations are
/// named apart from the store's public ones (`writeNewCase`, not
/// `createCase`), so a body cannot call a claiming operation by a slip of
/// the object, and it never hands out the store, whose operations would
/// take a second claim.
class EvidenceCaseStore::ClaimedCases {
public:
  ClaimedCases(const ClaimedCases &) = delete;
  ClaimedCases &operator=(const ClaimedCases &) = delete;

  // Reading.

  /// Reads every case. With `toleratesDamage`, cases that cannot be read are
  /// reported by id; without it the first one fails the call.
  EvidenceCaseListing readListing(bool toleratesDamage) const;
  /// Reads and checks one manifest: `caseNotFound` when neither it nor its
  /// folder exists, `invalidManifest` when it is missing, of the wrong type,
  /// larger than `maxManifestBytes`, does not decode or names another id. A
  /// case folder without a manifest, even an empty one, is damaged: a new
  /// case appears whole, so such a folder was made by someone else (a sync
  /// tool, a person), and only a person may remove it.
  EvidenceCase readCase(const Uuid &caseID) const;

  // Changing.

  /// Replaces the manifest of an existing case folder atomically.
  void write(const EvidenceCase &evidenceCase);
  /// Creates the root when nothing is there; `folderUnavailable` when what is
  /// there is not a directory.
  void prepareWorkspace();
  /// A new draft case from texts already trimmed; an empty title fails with
  /// `invalidTitle`. The case appears whole or not at all.
  EvidenceCase writeNewCase(const NewCase &newCase);
  /// Removes what changes cut short left in the root: hidden folders of
  /// creations and temporary files of atomic writes. Only the exclusive
  /// claim may do this: then no change that could still own them is in
  /// flight. Case folders are never removed here, whatever they hold.
  void removeLeftovers();

  /// The read-modify-write cycle of every change: reads the case, checks the
  /// revision when one is given, applies `change` to a copy and writes it
  /// when it differs. Files that the written manifest no longer refers to
  /// are deleted afterwards; when the write fails, files the change had
  /// copied in are deleted instead.
  EvidenceCase mutate(const Uuid &caseID, std::optional<Uuid> revision,
                      const std::function<void(EvidenceCase &)> &change);
  /// Copies a file into the case's media folder and checks it; the copy is
  /// deleted again when a check fails.
  EvidenceFile copyIntoCase(const std::filesystem::path &source, const Uuid &caseID,
                            const std::stop_token &cancellation = {});
  /// Moves a copy made before the claim (a hidden file in the case folder,
  /// whose record `file` already holds) into the media folder under the
  /// file's id and checks it there; it is deleted when a check fails.
  void placeCopy(const std::filesystem::path &copy, const EvidenceFile &file, const Uuid &caseID,
                 const std::stop_token &cancellation = {});
  /// `invalidMedia` unless every stored file the case refers to is where
  /// the store expects it: a change is not written whose result could not
  /// be described (a file replaced by a link, for example).
  void requireStoredFiles(const EvidenceCase &evidenceCase) const;
  /// Deletes one stored file.
  void deleteStoredFile(const EvidenceFile &file, const Uuid &caseID);
  /// Deletes the stored files of `from` that `keeping` does not refer to,
  /// silently skipping any that cannot be located or deleted.
  void removeUnreferencedFiles(const EvidenceCase &from, const EvidenceCase &keeping);
  /// Deletes every file in the case's media folder that `written` (its
  /// manifest as just written) does not refer to, temporary manifest files
  /// in its folder, and copies whose adding process has ended: what changes
  /// killed half-way left behind. Failures are skipped; the change itself
  /// has succeeded.
  void removeStrayFiles(const EvidenceCase &written);

  // Checks used inside changes.

  /// `readOnly` unless the case is editable.
  static void requireEditable(const EvidenceCase &evidenceCase);
  /// The position of an item; `evidenceNotFound` when absent, `staleRevision`
  /// when it differs from `expected`.
  static std::size_t index(const Uuid &itemID, const EvidenceCase &evidenceCase,
                           const std::optional<EvidenceItem> &expected = std::nullopt);

private:
  friend class EvidenceCaseStore;
  ClaimedCases(const EvidenceCaseStore &store, FolderClaim::Mode mode)
      : store_(store), claim_(store.folder(), mode) {}

  /// One case as `readCase` left it: the case, or its failure.
  struct ReadOutcome {
    std::optional<EvidenceCase> evidenceCase;
    std::exception_ptr failure;
  };
  std::vector<ReadOutcome> readCases(const std::vector<Uuid> &caseIDs) const;

  const EvidenceCaseStore &store_;
  FolderClaim claim_;
};

template <typename Body>
std::invoke_result_t<Body &, const EvidenceCaseStore::ClaimedCases &>
EvidenceCaseStore::coordinate(ReadingClaim, Body &&body) const {
  requireUsableFolder();
  const ClaimedCases cases(*this, FolderClaim::Mode::reading);
  return body(cases);
}

template <typename Body>
std::invoke_result_t<Body &, EvidenceCaseStore::ClaimedCases &>
EvidenceCaseStore::coordinate(WritingClaim, Body &&body) const {
  requireUsableFolder();
  ClaimedCases cases(*this, FolderClaim::Mode::writing);
  return body(cases);
}

} // namespace kestrova
