#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubAttachmentUploader.h"
#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubPullRequestTarget.h"
#include "kit/model/EvidenceCaseMarkdown.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/Text.h"
#include "kit/support/Unicode.h"
#include "kit/support/Uuid.h"
#include "server/EvidenceMCPTools.h"
#include "server/MediaPreparer.h"
#include "server/MediaToolError.h"
#include "server/ToolSchema.h"
#include "server/WorkingDirectory.h"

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

/// A staging folder of this call, removed with everything in it on every way
/// out.
class StagingFolder {
public:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
  }
  ~StagingFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StagingFolder(const StagingFolder &) = delete;
  StagingFolder &operator=(const StagingFolder &) = delete;
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

/// Whether a failure may have come after GitHub was changed.
bool mayHaveWrittenToGitHub(const std::exception_ptr &failure) {
  using Code = GitHubCLIError::Code;
  try {
    std::rethrow_exception(failure);
  } catch (const GitHubCLIError &error) {
    switch (error.code()) {
    case Code::stagedDescriptionTooLong:
    case Code::publicationUnverified:
    case Code::uploadIncomplete:
    case Code::publicationConflict:
    case Code::commandTimedOut:
      return true;
    default:
      return false;
    }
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

} // namespace

std::string EvidenceMCPTools::stagedName(std::size_t position, const EvidenceItem &item) {
  const std::string stem = std::filesystem::path(item.original.originalName).stem().string();
  std::string name;
  std::size_t count = 0;
  for (std::string_view character : graphemeClusters(stem)) {
    if (count++ == maximumStagedNameLength)
      break;
    name += character.size() == 1 && isASCIIAlphanumeric(character[0]) ? character[0] : '-';
  }
  return std::to_string(position) + "-" + std::string(rawValue(item.slot)) + "-" + name + "." +
         item.effectiveFile().fileExtension;
}

GitHubAttachmentUpload EvidenceMCPTools::preparedUpload(const EvidenceCase &evidenceCase,
                                                        const GitHubPullRequestTarget &target,
                                                        const EvidenceCaseStore &store,
                                                        const std::filesystem::path &staging,
                                                        const ToolProgress &progress) const {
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
    staged.push_back(staging / stagedName(i + 1, items[i]));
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

JSONValue EvidenceMCPTools::publishCase(const JSONValue &arguments, const EvidenceCaseStore &store,
                                        const ToolProgress &progress) const {
  const Uuid id = caseID(arguments);
  const ActivePublication active(id);

  const EvidenceCase evidenceCase = store.evidenceCase(id);
  const std::optional<std::string_view> pullRequestText = stringArgument(arguments, "pull_request");
  if (!pullRequestText)
    throw MediaToolError("pull_request is required.");
  const GitHubPullRequestTarget target = GitHubPullRequestTarget::parse(*pullRequestText);
  const std::string url = target.url();

  using Code = EvidenceCaseStoreError::Code;
  switch (evidenceCase.status) {
  case EvidenceCaseStatus::published:
    if (evidenceCase.pullRequest && equalsIgnoringASCIICase(*evidenceCase.pullRequest, url))
      return JSONValue::object({{"case", json(evidenceCase, store, /*includeFiles=*/false)},
                                {"verified", true},
                                {"reused_existing_publication", true}});
    throw EvidenceCaseStoreError(Code::requiresApproval);
  case EvidenceCaseStatus::draft:
    throw EvidenceCaseStoreError(Code::requiresApproval);
  case EvidenceCaseStatus::approved:
    break;
  }
  if (evidenceCase.isArchived && !evidenceCase.pendingPullRequest)
    throw EvidenceCaseStoreError(Code::requiresApproval);

  // resume_only counts only as a boolean; anything else leaves the choice
  // to what the case says.
  const JSONValue *resumeOnlyValue = arguments["resume_only"];
  const bool resumeOnlyGiven = resumeOnlyValue && resumeOnlyValue->boolValue().has_value();
  const bool resumeOnlyAsked = resumeOnlyGiven && *resumeOnlyValue->boolValue();
  if (resumeOnlyGiven && resumeOnlyAsked && !evidenceCase.pendingPullRequest)
    throw MediaToolError("This case has no pending publication. After reviewing the target, omit "
                         "resume_only to start publishing.");
  if (resumeOnlyGiven && !resumeOnlyAsked && evidenceCase.isArchived)
    throw MediaToolError("An archived case can verify or finish its existing block. Restore the "
                         "case if you want to start a new publication.");

  const std::filesystem::path working = usableWorkingDirectory(workingDirectory_);
  const StagingFolder staging(working / ("case-" + Uuid::random().uppercased()));
  const GitHubAttachmentUpload upload =
      preparedUpload(evidenceCase, target, store, staging.path(), progress);

  // Reserved only now that all local work has succeeded, so a failure before
  // leaves nothing to clean up.
  const EvidenceCase reserved = store.reservePublication(id, evidenceCase.revision, target,
                                                         /*replacesOwnInterruptedAttempt=*/true);
  // After an interrupted or uncertain attempt, the block that may be in the
  // pull request is verified or finished rather than written again.
  const bool resumeOnly =
      resumeOnlyGiven ? resumeOnlyAsked : evidenceCase.pendingPullRequest.has_value();
  GitHubAttachmentUploader::Options options{.account = stringArgumentCopy(arguments, "account"),
                                            .resumeOnly = resumeOnly};
  if (progress)
    options.progress = [&](std::string_view message) {
      progress(message, progressTotal(upload.files().size()));
    };

  std::optional<GitHubAttachmentUploadResult> result;
  std::exception_ptr failure;
  try {
    result = GitHubAttachmentUploader(*runner_, staging.path(), working / "locks")
                 .upload(upload, options);
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    // A pull request that was pending before stays pending: whatever this
    // attempt did, the block of the earlier one may still be there.
    const bool needsRecovery =
        evidenceCase.pendingPullRequest.has_value() || mayHaveWrittenToGitHub(failure);
    store.endPublication(id, reserved.revision, needsRecovery);
    if (resumeOnly && isGitHubError(failure, GitHubCLIError::Code::publicationConflict))
      throw MediaToolError(
          "The existing PR block is missing or conflicts. Inspect the PR description. If there is "
          "no media block from this case and the case is active, ask the user to confirm a fresh "
          "attempt with resume_only false.");
    std::rethrow_exception(failure);
  }

  EvidenceCase recorded;
  try {
    recorded = store.recordPublication(id, reserved.revision, target);
  } catch (const std::exception &) {
    // The reservation stays: a retry of this process takes it over and
    // finds the verified block.
    throw MediaToolError("GitHub verified the media block, but Kestrova could not save the local "
                         "result. Retry the same case and pull request to reconcile it.");
  }
  JSONValue urls = JSONValue::array();
  for (const std::string &address : result->urls)
    urls.append(address);
  return JSONValue::object({{"case", json(recorded, store, /*includeFiles=*/false)},
                            {"verified", true},
                            {"account", result->account},
                            {"urls", std::move(urls)},
                            {"markdown", result->markdown},
                            {"reused_existing_publication", result->reusedExistingPublication}});
}

} // namespace kestrova
