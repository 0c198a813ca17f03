#include "server/PublishCaseTool.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubAttachmentUploader.h"
#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubPullRequestTarget.h"
#include "kit/model/EvidenceCaseMarkdown.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/Text.h"
#include "kit/support/Unicode.h"
#include "kit/support/Uuid.h"
#include "server/EvidenceMCPTools.h"
#include "server/MediaPreparer.h"
#include "server/MediaToolError.h"
#include "server/PublicationJournal.h"
#include "server/ToolContext.h"
#include "server/ToolSchema.h"
#include "server/WorkingDirectory.h"

#include <functional>
#include <mutex>
#include <set>

namespace kestrova {

namespace {

constexpr std::size_t maximumStagedNameLength = 60;
constexpr int publicationMaxWidth = 1600;
constexpr double publicationQuality = 0.85;

/// The case ids a publish_case call of this process is running for. Its
/// operations run one at a time, so testing and inserting is one step.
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

/// The steps a publication of `fileCount` files reports: staging them, each
/// prepared file, and the upload's own steps.
std::int64_t progressTotal(std::size_t fileCount) {
  return 1 + static_cast<std::int64_t>(fileCount) + GitHubAttachmentUploader::progressSteps;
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

/// The case's effective files staged in `staging`, prepared and shown in its
/// table, as an upload to `target`.
GitHubAttachmentUpload preparedUpload(const EvidenceCase &evidenceCase,
                                      const GitHubPullRequestTarget &target,
                                      const EvidenceCaseStore &store,
                                      const std::filesystem::path &staging,
                                      const ToolProgress &progress) {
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
    staged.push_back(staging / PublishCaseTool::stagedName(i + 1, items[i]));
    store.snapshot(items[i].effectiveFile(), evidenceCase.id, staged.back());
  }
  const std::vector<PreparedMediaFile> prepared = MediaPreparer().prepared(
      staged, {.compress = true,
               .maxWidth = publicationMaxWidth,
               .quality = publicationQuality,
               .directory = staging / "prepared",
               .preservesOrientation = true,
               .didPrepare = preparationProgress(progress, staged.size(), total)});
  std::vector<std::filesystem::path> files;
  for (const PreparedMediaFile &file : prepared)
    files.push_back(file.url);
  const std::string markdown =
      EvidenceCaseMarkdown::markdown(evidenceCase, GitHubAttachmentUpload::paths(files));
  return GitHubAttachmentUpload(target, std::move(files), markdown);
}

GitHubPullRequestTarget targetArgument(const PublishCaseTool::Arguments &arguments) {
  if (!arguments.pullRequest)
    throw MediaToolError("pull_request is required.");
  return GitHubPullRequestTarget::parse(*arguments.pullRequest);
}

bool isPublishedTo(const EvidenceCase &evidenceCase, const GitHubPullRequestTarget &target) {
  return evidenceCase.status == EvidenceCaseStatus::published && evidenceCase.pullRequest &&
         equalsIgnoringASCIICase(*evidenceCase.pullRequest, target.url());
}

/// Lets an approved case through, or an archived one with a pending
/// publication, and refuses any other; then refuses a resume_only the case
/// cannot follow.
void gate(const EvidenceCase &evidenceCase, std::optional<bool> resumeOnly) {
  using Code = EvidenceCaseStoreError::Code;
  if (evidenceCase.status != EvidenceCaseStatus::approved)
    throw EvidenceCaseStoreError(Code::requiresApproval);
  if (evidenceCase.isArchived && !evidenceCase.pendingPullRequest)
    throw EvidenceCaseStoreError(Code::requiresApproval);

  if (resumeOnly == true && !evidenceCase.pendingPullRequest)
    throw MediaToolError("This case has no pending publication. After reviewing the target, omit "
                         "resume_only to start publishing.");
  if (resumeOnly == false && evidenceCase.isArchived)
    throw MediaToolError("An archived case can verify or finish its existing block. Restore the "
                         "case if you want to start a new publication.");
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

/// The answer for a case whose publication is recorded in the case.
JSONValue publishedCase(const EvidenceCase &evidenceCase, const EvidenceCaseStore &store,
                        const GitHubAttachmentUploadResult &result) {
  JSONValue urls = JSONValue::array();
  for (const std::string &address : result.urls)
    urls.append(address);
  return JSONValue::object(
      {{"case", EvidenceMCPTools::json(evidenceCase, store, /*includeFiles=*/false)},
       {"verified", true},
       {"account", result.account},
       {"urls", std::move(urls)},
       {"markdown", result.markdown},
       {"reused_existing_publication", result.reusedExistingPublication}});
}

/// Reserves the case for `target` and runs `upload` (told whether it may
/// only resume). A success is recorded in the case; after a failure the
/// reservation is ended, noting whether the pull request needs recovery,
/// and the failure passed on. The journal follows the reservation.
JSONValue
publishedUnderReservation(const EvidenceCase &evidenceCase, const GitHubPullRequestTarget &target,
                          const EvidenceCaseStore &store, std::optional<bool> resumeOnlyArgument,
                          const PublicationJournal &journal,
                          const std::function<GitHubAttachmentUploadResult(
                              bool resumeOnly, std::function<void()> beforeEditing)> &upload) {
  // Reserved only now that all local work has succeeded, so a failure before
  // leaves nothing to clean up.
  const EvidenceCase reserved =
      store.reservePublication(evidenceCase.id, evidenceCase.revision, target,
                               /*replacesOwnInterruptedAttempt=*/true);
  const EvidencePublicationAttempt holder = *reserved.publicationAttempt;
  // The revision proves the reservation replaced the holder read with the
  // case, so that holder has ended and its notes are final.
  const bool pendingBefore = mayHoldEarlierAttempt(evidenceCase, resumeOnlyArgument, journal);
  if (evidenceCase.publicationAttempt)
    journal.forget(evidenceCase.id, *evidenceCase.publicationAttempt);
  if (!pendingBefore)
    journal.reserved(evidenceCase.id, holder);
  // After an interrupted or uncertain attempt the upload may only verify or
  // finish the block already in the pull request, unless the agent says
  // otherwise.
  const bool resumeOnly = resumeOnlyArgument.value_or(pendingBefore);

  std::optional<GitHubAttachmentUploadResult> result;
  std::exception_ptr failure;
  try {
    result = upload(resumeOnly, [&] { journal.editing(evidenceCase.id, holder); });
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    // A pull request that was pending before stays pending: whatever this
    // attempt did, the block of the earlier one may still be there.
    const bool needsRecovery = pendingBefore || mayHaveWrittenToGitHub(failure);
    store.endPublication(evidenceCase.id, reserved.revision, needsRecovery);
    journal.forget(evidenceCase.id, holder);
    if (resumeOnly && isGitHubError(failure, GitHubCLIError::Code::publicationConflict))
      throw MediaToolError(
          "The existing PR block is missing or conflicts. Inspect the PR description. If there is "
          "no media block from this case and the case is active, ask the user to confirm a fresh "
          "attempt with resume_only false.");
    std::rethrow_exception(failure);
  }

  EvidenceCase recorded;
  try {
    recorded = store.recordPublication(evidenceCase.id, reserved.revision, target);
  } catch (const std::exception &) {
    // The reservation stays, and so do its notes: a retry of this process
    // takes it over and finds the verified block.
    throw MediaToolError("GitHub verified the media block, but Kestrova could not save the local "
                         "result. Retry the same case and pull request to reconcile it.");
  }
  journal.forget(evidenceCase.id, holder);
  return publishedCase(recorded, store, *result);
}

} // namespace

PublishCaseTool::Arguments PublishCaseTool::Arguments::read(const JSONValue &arguments) {
  return {.caseID = EvidenceMCPTools::caseID(arguments),
          .pullRequest = stringArgumentCopy(arguments, "pull_request"),
          .account = stringArgumentCopy(arguments, "account"),
          .resumeOnly = boolArgument(arguments, "resume_only")};
}

JSONValue PublishCaseTool::definition() {
  return toolDefinition(
      name,
      "Publish a human-approved case to a GitHub pull request. Use get_case first and "
      "only call this tool when the user asks to publish. A draft is refused before "
      "contacting GitHub.",
      {{"case_id", EvidenceMCPTools::caseIDProperty()},
       {"pull_request", property("string", "GitHub pull request URL or OWNER/REPO#NUMBER.")},
       {"account", property("string", "GitHub CLI login to use. Default: chosen "
                                      "automatically.")},
       {"resume_only", property("boolean", "Verify or resume the current media block "
                                           "without creating a new one. Defaults to true "
                                           "after an uncertain attempt.")}},
      {"case_id", "pull_request"});
}

std::string PublishCaseTool::stagedName(std::size_t position, const EvidenceItem &item) {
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

JSONValue PublishCaseTool::run(const Arguments &arguments, const EvidenceCaseStore &store,
                               const ToolContext &context) {
  const ActivePublication active(arguments.caseID);
  const EvidenceCase evidenceCase = store.evidenceCase(arguments.caseID);
  const GitHubPullRequestTarget target = targetArgument(arguments);

  // The gate: a case already published there is answered as it is; one that
  // may not be published now is refused before anything is staged.
  if (isPublishedTo(evidenceCase, target))
    return JSONValue::object(
        {{"case", EvidenceMCPTools::json(evidenceCase, store, /*includeFiles=*/false)},
         {"verified", true},
         {"reused_existing_publication", true}});
  gate(evidenceCase, arguments.resumeOnly);

  // Everything local is prepared before the case is reserved.
  const std::filesystem::path working = usableWorkingDirectory(context.workingDirectory);
  removeAbandonedPublicationFolders(working);
  const ScratchFolder staging(working, caseStagingPrefix, ScratchFolder::Holding::lock);
  const GitHubAttachmentUpload upload =
      preparedUpload(evidenceCase, target, store, staging.path(), context.progress);

  GitHubAttachmentUploader::Options options{.account = arguments.account};
  if (context.progress)
    options.progress = [&](std::string_view message) {
      context.progress(message, progressTotal(upload.files().size()));
    };
  const GitHubAttachmentUploader uploader(context.runner, staging.path(), working / "locks");
  return publishedUnderReservation(evidenceCase, target, store, arguments.resumeOnly,
                                   PublicationJournal(working / "publications"),
                                   [&](bool resumeOnly, std::function<void()> beforeEditing) {
                                     options.resumeOnly = resumeOnly;
                                     options.beforeEditing = std::move(beforeEditing);
                                     return uploader.upload(upload, options);
                                   });
}

} // namespace kestrova
