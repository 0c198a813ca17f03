#pragma once

#include "kit/github/GitHubAttachmentUploader.h"
#include "kit/model/EvidenceCase.h"
#include "kit/publication/PublicationWorkspace.h"
#include "kit/support/Uuid.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class EvidenceCaseStore;
class GitHubCommandRunning;

/// Publishing an approved case to a pull request, and forgetting a
/// publication that was interrupted: the whole protocol, in one place.
///
/// Three guards keep two publications apart. Within a process a second
/// publication of a case that is being published is refused at once
/// (`publicationBusy`). Between processes the case's manifest is reserved
/// for the pull request, naming this process run as the holder, before
/// anything is sent to GitHub, and the reservation is ended or the
/// publication recorded on every way out. Per pull request the uploader
/// makes processes take turns on a lock file.
///
/// A publication may be cut short at any moment, the process with it, so a
/// retry must be able to tell what an earlier attempt left in the pull
/// request. A pending pull request in the manifest says that an attempt may
/// have written there; the journal, kept in the working folder, can say
/// that a dead holder never began an edit, and then the retry need not ask
/// a person.
///
/// Failures are the store's, the uploader's, the workspace's, or a
/// `CasePublicationError` for a request the case cannot follow; each is
/// passed through for the caller to word.
class CasePublication {
public:
  /// Publications of the cases in `store`, which must outlive this object.
  explicit CasePublication(const EvidenceCaseStore &store) : store_(&store) {}

  /// What a publication is asked to do.
  struct Request {
    Uuid caseID = {};
    /// The pull request as given; checked only once the case is known to
    /// exist.
    std::optional<std::string> pullRequest = {};
    /// The login to publish as; the uploader chooses when absent.
    std::optional<std::string> account = {};
    /// Only verify or finish a block already in the pull request (true), or
    /// start afresh (false); when absent, the case decides.
    std::optional<bool> resumeOnly = {};
  };

  /// A publication that is recorded in the case.
  struct Published {
    /// The case as stored afterwards: published and archived.
    EvidenceCase evidenceCase;
    /// What GitHub confirmed. Absent when the case was published to that
    /// pull request already and GitHub was not asked again.
    std::optional<GitHubAttachmentUploadResult> upload;
  };

  /// Publishes the case as `request` asks, or answers at once for a case
  /// published to that very pull request. The case is checked before
  /// `workspace` is asked for anything, and everything local (copies,
  /// preparation, Markdown) is done before the case is reserved, so a
  /// refusal up to there leaves nothing behind. `runner` runs gh; `progress`,
  /// when given, is told each step.
  Published publish(const Request &request, const GitHubCommandRunning &runner,
                    const PublicationWorkspace &workspace,
                    const PublicationProgress &progress = {}) const;

  /// Forgets an interrupted publication, which nothing else can clear but a
  /// successful publication to that very pull request: the pending pull
  /// request and the holder record go, the case stays approved (and
  /// archived or not). A person calls it after checking the pull request;
  /// whatever was written there stays. Refused with `publicationBusy` while
  /// a running process holds the publication, and with `staleRevision` when
  /// the case changed since `revision`; a case with nothing pending is
  /// returned unchanged.
  EvidenceCase abandon(const Uuid &caseID, const Uuid &revision) const;

  /// The name the file of `item` is staged under, at the 1-based `position`
  /// of the publication's files: "<n>-<slot>-<name>.<ext>" with the first 60
  /// characters of the original file's name (without its extension), each
  /// one that is not an ASCII letter or digit written as "-", and the
  /// extension of the item's effective file.
  static std::string stagedName(std::size_t position, const EvidenceItem &item);

  /// Each publication stages its files in a folder of the working folder
  /// named so, followed by an upper-case UUID, and holds it locked for its
  /// whole life.
  static constexpr std::string_view stagingPrefix = "case-";

private:
  const EvidenceCaseStore *store_;
};

} // namespace kestrova
