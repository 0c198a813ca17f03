#pragma once

#include "kit/support/ScratchFolder.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

class GitHubAttachmentUpload;
class GitHubCommandRunning;

/// What came of a publication that succeeded.
struct GitHubAttachmentUploadResult {
  /// The pull request's canonical address.
  std::string pullRequestURL;
  /// The login the publication ran as, in the letter case gh reports.
  std::string account;
  /// The asset addresses, one per file, in file order.
  std::vector<std::string> urls;
  /// The upload's Markdown with each local reference replaced by its address.
  std::string markdown;
  /// The published block was read back and matched; failures are errors, so
  /// every result has it set.
  bool isVerified = false;
  /// The published block was there already (an earlier call, or another
  /// process, wrote it) rather than written by this call.
  bool reusedExistingPublication = false;

  friend bool operator==(const GitHubAttachmentUploadResult &,
                         const GitHubAttachmentUploadResult &) = default;
};

/// Puts the media of one upload into a pull request: attaches the files with
/// the GitHub CLI and appends the Markdown, with the files' asset addresses,
/// to the description inside a media block.
///
/// Written for interruption and retry. A pending block of local image lines
/// is submitted together with the files (`gh pr edit --attach`), and the CLI
/// replaces each line by the file's address as it uploads it; the
/// description is read back after every edit, and only when every address
/// is in place is the pending block replaced by the published one. The
/// block's id is the upload's fingerprint, so a call repeated with the same
/// target, Markdown and file contents finds its own block and confirms,
/// resumes or finishes it rather than adding a second one. All state lives
/// in the description; nothing is kept between calls.
///
/// Within a process a second publication to the same pull request fails at
/// once with publicationInProgress. Between processes of this program,
/// publications to one pull request take turns on a lock file, because each
/// edit submits the whole description as read shortly before, and would
/// erase a block another process wrote meanwhile. The gh of each edit holds
/// the lock too, so a gh left running by a process that died keeps the next
/// publication waiting until it has ended. Edits made by people in
/// the browser during an upload can still be lost inside gh: GitHub offers
/// no way to edit a description conditionally.
class GitHubAttachmentUploader {
public:
  struct Options {
    /// The login to publish as; when absent, the first signed-in account
    /// that may push to the repository.
    std::optional<std::string> account{};
    /// When given, the upload's fingerprint must equal it (previewChanged).
    std::optional<std::string> expectedFingerprint{};
    /// Never start a new block: only confirm, resume or finish this upload's.
    bool resumeOnly = false;
    /// Stops staging, fingerprinting and the next edit or read-back with
    /// CancellationError.
    std::stop_token cancellation{};
    /// Told a short sentence as each stage begins ("Attaching 3 files").
    std::function<void(std::string_view)> progress{};
    /// Called before each edit of the description, before gh is started for
    /// it, so that a caller can record that GitHub may change from now on. A
    /// failure stops the publication with invalidFiles, nothing sent; a full
    /// disk's is passed on as it is.
    std::function<void()> beforeEditing{};
  };

  /// The most progress steps an upload reports: staging, the account,
  /// reading, attaching, finishing.
  static constexpr std::int64_t progressSteps = 5;

  /// `runner` must outlive the uploader. Each publication stages its files
  /// in a private folder under `stagingRoot`; the lock files that make
  /// processes take turns live in `lockFolder`, private to the user.
  GitHubAttachmentUploader(const GitHubCommandRunning &runner, std::filesystem::path stagingRoot,
                           std::filesystem::path lockFolder = defaultLockFolder());

  /// Publishes `upload` (already validated) and verifies it. Fails with a
  /// GitHubCLIError (its case says whether the description may have been
  /// changed), with the failures of the account choice and of the runner,
  /// with CancellationError, or with a file-system failure met while
  /// fingerprinting. A full disk (`isStorageFailure`) met while staging, or
  /// while making ready or starting an edit, is passed on as the file
  /// system's failure with its path: then the edit last announced to
  /// `beforeEditing`, if any, was not started.
  GitHubAttachmentUploadResult upload(const GitHubAttachmentUpload &upload,
                                      const Options &options) const;

  /// Each staging folder is named so, followed by an upper-case UUID, and
  /// held locked for its whole life.
  static constexpr std::string_view stagingPrefix = "upload-";

  /// Copies `files` into a new private folder under `root` (named after
  /// `stagingPrefix`, held locked), each under its local reference:
  /// media/1-before.png and so on, and hands the folder over. Fails with fileTooLarge above the
  /// attachment limit of the file's kind, with invalidFiles for anything that is not a non-empty
  /// regular file or cannot be copied, and with CancellationError; the folder is gone again after a
  /// failure.
  static ScratchFolder stage(const std::vector<std::filesystem::path> &files,
                             const std::filesystem::path &root,
                             const std::stop_token &cancellation = {});

  /// The "locks" folder of this user's private working folder.
  static std::filesystem::path defaultLockFolder();

private:
  const GitHubCommandRunning *runner_;
  std::filesystem::path stagingRoot_;
  std::filesystem::path lockFolder_;
};

} // namespace kestrova
