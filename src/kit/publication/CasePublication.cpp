#include "kit/publication/CasePublication.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubPullRequestTarget.h"
#include "kit/model/EvidenceCaseMarkdown.h"
#include "kit/publication/CasePublicationError.h"
#include "kit/publication/PublicationJournal.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/Text.h"
#include "kit/support/Unicode.h"

#include <exception>
#include <mutex>
#include <set>

namespace kestrova {

namespace {

using Code = CasePublicationError::Code;

constexpr std::size_t maximumStagedNameLength = 60;
constexpr int publicationMaxWidth = 1600;
constexpr double publicationQuality = 0.85;

/// The case ids this process is publishing. Its operations run one at a
/// time, so testing and inserting is one step.
class PublicationRequests {
public:
  /// Adds the id; false when it was there already.
  bool insert(const Uuid &caseID) {
    std::lock_guard lock(mutex_);
    return active_.insert(caseID).second;
  }
  void remove(const Uuid &caseID) {
    std::lock_guard lock(mutex_);
    active_.erase(caseID);
  }

private:
  std::mutex mutex_;
  std::set<Uuid> active_;
};

PublicationRequests &publications() {
  static PublicationRequests requests;
  return requests;
}

/// Holds a case in the set of running publications for as long as it lives.
class ActivePublication {
public:
  explicit ActivePublication(const Uuid &caseID) : caseID_(caseID) {
    if (!publications().insert(caseID))
      throw EvidenceCaseStoreError(EvidenceCaseStoreError::Code::publicationBusy);
  }
  ~ActivePublication() { publications().remove(caseID_); }
  ActivePublication(const ActivePublication &) = delete;
  ActivePublication &operator=(const ActivePublication &) = delete;

private:
  Uuid caseID_;
};

/// Whether a failure may have come after GitHub was changed: a GitHub
/// failure says so itself, anything else may have struck at any moment.
bool mayHaveWrittenToGitHub(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const GitHubCLIError &error) {
    return error.mayHaveChangedGitHub();
  } catch (...) {
    return true;
  }
}

/// Whether the failure is a full disk's, which the uploader passes on only
/// from before gh was started.
bool isDiskFailure(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::filesystem::filesystem_error &error) {
    return isStorageFailure(error.code());
  } catch (...) {
    return false;
  }
}

bool isGitHubError(const std::exception_ptr &failure, GitHubCLIError::Code code) {
  try {
    std::rethrow_exception(failure);
  } catch (const GitHubCLIError &error) {
    return error.code() == code;
  } catch (...) {
    return false;
  }
}

/// The steps a publication of `fileCount` files reports: staging them, each
/// prepared file, and the upload's own steps.
std::int64_t progressTotal(std::size_t fileCount) {
  return 1 + static_cast<std::int64_t>(fileCount) + GitHubAttachmentUploader::progressSteps;
}

GitHubPullRequestTarget target(const CasePublication::Request &request) {
  if (!request.pullRequest)
    throw CasePublicationError(Code::pullRequestMissing);
  return GitHubPullRequestTarget::parse(*request.pullRequest);
}

bool isPublishedTo(const EvidenceCase &evidenceCase, const GitHubPullRequestTarget &target) {
  return evidenceCase.status == EvidenceCaseStatus::published && evidenceCase.pullRequest &&
         equalsIgnoringASCIICase(*evidenceCase.pullRequest, target.url());
}

/// Lets an approved case through, or an archived one with a pending
/// publication, and refuses any other; then refuses a resume_only the case
/// cannot follow.
void requirePublishable(const EvidenceCase &evidenceCase, std::optional<bool> resumeOnly) {
  using StoreCode = EvidenceCaseStoreError::Code;
  if (evidenceCase.status != EvidenceCaseStatus::approved)
    throw EvidenceCaseStoreError(StoreCode::requiresApproval);
  if (evidenceCase.isArchived && !evidenceCase.pendingPullRequest)
    throw EvidenceCaseStoreError(StoreCode::requiresApproval);

  if (resumeOnly == true && !evidenceCase.pendingPullRequest)
    throw CasePublicationError(Code::nothingToResume);
  if (resumeOnly == false && evidenceCase.isArchived)
    throw CasePublicationError(Code::archivedCaseCannotStartAfresh);
}

/// Whether the pull request may hold something of an earlier attempt of
/// this case. A pending pull request says so, unless the journal shows that
/// the dead holder it was pending for never began an edit: then that attempt
/// ended, in effect, as one that failed before reaching GitHub. (An archived
/// case, which may only finish a block, and an explicit resume_only keep to
/// the pending pull request.)
bool mayHoldEarlierAttempt(const EvidenceCase &evidenceCase, std::optional<bool> resumeOnly,
                           const PublicationJournal &journal) {
  if (!evidenceCase.pendingPullRequest)
    return false;
  return evidenceCase.isArchived || resumeOnly == true || !evidenceCase.publicationAttempt ||
         !journal.neverEdited(evidenceCase.id, *evidenceCase.publicationAttempt);
}

/// The case's effective files staged in `staging`, prepared and shown in its
/// table, as an upload to `target`.
GitHubAttachmentUpload
preparedUpload(const EvidenceCase &evidenceCase, const GitHubPullRequestTarget &target,
               const EvidenceCaseStore &store, const std::filesystem::path &staging,
               const PublicationWorkspace &workspace, const PublicationProgress &progress) {
  std::vector<EvidenceItem> items;
  for (const EvidenceComparisonRow &row : evidenceCase.comparisonRows())
    for (EvidenceItem &item : row.items())
      items.push_back(std::move(item));
  if (items.size() > static_cast<std::size_t>(GitHubAttachmentUpload::maximumFileCount))
    throw GitHubCLIError(GitHubCLIError::Code::tooManyFiles);

  const std::int64_t total = progressTotal(items.size());
  if (progress)
    progress("Staging " + std::to_string(items.size()) + (items.size() == 1 ? " file" : " files"),
             total);
  std::vector<std::filesystem::path> staged;
  for (std::size_t i = 0; i < items.size(); ++i) {
    staged.push_back(staging / CasePublication::stagedName(i + 1, items[i]));
    store.snapshot(items[i].effectiveFile(), evidenceCase.id, staged.back());
  }
  std::vector<std::filesystem::path> files =
      workspace.prepared(staged, {.compress = true,
                                  .maxWidth = publicationMaxWidth,
                                  .quality = publicationQuality,
                                  .directory = staging / "prepared",
                                  .preservesOrientation = true,
                                  .progress = progress,
                                  .progressTotal = total});
  const std::string markdown =
      EvidenceCaseMarkdown::markdown(evidenceCase, GitHubAttachmentUpload::paths(files));
  return GitHubAttachmentUpload(target, std::move(files), markdown);
}

/// The case reserved for a pull request by this process, from the
/// reservation to its end or record. The journal follows it. Made only once
/// all local work has succeeded, so a failure before leaves nothing to clean
/// up.
class Reservation {
public:
  Reservation(const EvidenceCaseStore &store, const EvidenceCase &evidenceCase,
              const GitHubPullRequestTarget &target, std::optional<bool> resumeOnlyRequest,
              const PublicationJournal &journal)
      : store_(store), caseID_(evidenceCase.id), target_(target), journal_(journal),
        reserved_(store.reservePublication(evidenceCase.id, evidenceCase.revision, target,
                                           /*replacesOwnInterruptedAttempt=*/true)),
        holder_(*reserved_.publicationAttempt) {
    // The revision proves the reservation replaced the holder read with the
    // case, so that holder has ended and its notes are final.
    pendingBefore_ = mayHoldEarlierAttempt(evidenceCase, resumeOnlyRequest, journal);
    if (evidenceCase.publicationAttempt)
      journal.forget(caseID_, *evidenceCase.publicationAttempt);
    if (!pendingBefore_)
      journal.reserved(caseID_, holder_);
    // After an interrupted or uncertain attempt the upload may only verify
    // or finish the block already in the pull request, unless asked
    // otherwise.
    resumeOnly_ = resumeOnlyRequest.value_or(pendingBefore_);
  }

  bool resumeOnly() const { return resumeOnly_; }

  /// Notes that the pull request is about to be edited; the edit must not
  /// start when this throws.
  void beforeEditing() const {
    journal_.editing(caseID_, holder_);
    ++editsBegun_;
  }

  /// Ends the reservation after the upload failed with `failure`, noting
  /// whether the pull request needs recovery, and throws the failure on.
  [[noreturn]] void fail(const std::exception_ptr &failure) const {
    // A pull request that was pending before stays pending: whatever this
    // attempt did, the block of the earlier one may still be there. Before
    // the first edit nothing of this attempt can be there, whatever the
    // failure (a full disk, say, while the description was read); and a
    // full disk that kept an edit from starting leaves it unbegun.
    const int editsBegun = editsBegun_ - (editsBegun_ > 0 && isDiskFailure(failure) ? 1 : 0);
    const bool needsRecovery =
        pendingBefore_ || (editsBegun > 0 && mayHaveWrittenToGitHub(failure));
    store_.endPublication(caseID_, reserved_.revision, needsRecovery);
    journal_.forget(caseID_, holder_);
    if (resumeOnly_ && isGitHubError(failure, GitHubCLIError::Code::publicationConflict))
      throw CasePublicationError(Code::existingBlockMissing);
    std::rethrow_exception(failure);
  }

  /// Records the verified publication in the case and returns the case.
  EvidenceCase record() const {
    EvidenceCase recorded;
    try {
      recorded = store_.recordPublication(caseID_, reserved_.revision, target_);
    } catch (const std::exception &) {
      // The reservation stays, and so do its notes: a retry of this process
      // takes it over and finds the verified block.
      throw CasePublicationError(Code::resultNotRecorded);
    }
    journal_.forget(caseID_, holder_);
    return recorded;
  }

private:
  const EvidenceCaseStore &store_;
  Uuid caseID_;
  const GitHubPullRequestTarget &target_;
  const PublicationJournal &journal_;
  EvidenceCase reserved_;
  EvidencePublicationAttempt holder_;
  bool pendingBefore_ = false;
  bool resumeOnly_ = false;
  /// How many edits of the pull request were announced to begin.
  mutable int editsBegun_ = 0;
};

} // namespace

CasePublication::Published CasePublication::publish(const Request &request,
                                                    const GitHubCommandRunning &runner,
                                                    const PublicationWorkspace &workspace,
                                                    const PublicationProgress &progress) const {
  const ActivePublication active(request.caseID);
  const EvidenceCase evidenceCase = store_->evidenceCase(request.caseID);
  const GitHubPullRequestTarget pullRequest = target(request);

  // A case already published there is answered as it is; one that may not
  // be published now is refused before anything is staged.
  if (isPublishedTo(evidenceCase, pullRequest))
    return {.evidenceCase = evidenceCase, .upload = std::nullopt};
  requirePublishable(evidenceCase, request.resumeOnly);

  // Everything local is prepared before the case is reserved.
  const std::filesystem::path working = workspace.folder();
  const ScratchFolder staging(working, stagingPrefix, ScratchFolder::Holding::lock);
  const GitHubAttachmentUpload upload =
      preparedUpload(evidenceCase, pullRequest, *store_, staging.path(), workspace, progress);

  const PublicationJournal journal(working / "publications");
  const Reservation reservation(*store_, evidenceCase, pullRequest, request.resumeOnly, journal);
  GitHubAttachmentUploader::Options options{.account = request.account,
                                            .resumeOnly = reservation.resumeOnly()};
  if (progress)
    options.progress = [&](std::string_view message) {
      progress(message, progressTotal(upload.files().size()));
    };
  options.beforeEditing = [&] { reservation.beforeEditing(); };
  std::optional<GitHubAttachmentUploadResult> result;
  try {
    result =
        GitHubAttachmentUploader(runner, staging.path(), working / "locks").upload(upload, options);
  } catch (...) {
    reservation.fail(std::current_exception());
  }
  return {.evidenceCase = reservation.record(), .upload = std::move(result)};
}

std::string CasePublication::stagedName(std::size_t position, const EvidenceItem &item) {
  const std::string stem = std::filesystem::path(item.original.originalName).stem().string();
  std::string shortened;
  std::size_t count = 0;
  for (std::string_view character : graphemeClusters(stem)) {
    if (count++ == maximumStagedNameLength)
      break;
    shortened += character.size() == 1 && isASCIIAlphanumeric(character[0]) ? character[0] : '-';
  }
  return std::to_string(position) + "-" + std::string(rawValue(item.slot)) + "-" + shortened + "." +
         item.effectiveFile().fileExtension;
}

} // namespace kestrova
