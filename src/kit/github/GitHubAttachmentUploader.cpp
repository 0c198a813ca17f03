#include "kit/github/GitHubAttachmentUploader.h"

#include "kit/github/GitHubAccountDirectory.h"
#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCommandRunning.h"
#include "kit/github/PublicationBlock.h"
#include "kit/support/AtomicFile.h"
#include "kit/support/Cancellation.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/JSONValue.h"
#include "kit/support/RetryAfterSignal.h"
#include "kit/support/Sha256.h"
#include "kit/support/TemporaryDirectory.h"
#include "kit/support/Text.h"
#include "kit/support/Uuid.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>

namespace kestrova {

namespace {

using Code = GitHubCLIError::Code;
using Assets = std::vector<std::optional<std::string>>;

/// The pull requests this process is publishing to, by lower-cased address.
class Publications {
public:
  static Publications &shared() {
    static Publications publications;
    return publications;
  }
  /// False when the address was there already.
  bool insert(const std::string &key) {
    std::lock_guard lock(mutex_);
    return targets_.insert(key).second;
  }
  void remove(const std::string &key) {
    std::lock_guard lock(mutex_);
    targets_.erase(key);
  }

private:
  std::mutex mutex_;
  std::set<std::string> targets_;
};

/// This process's claim on one pull request, held for one publication.
class PublicationClaim {
public:
  explicit PublicationClaim(std::string key) : key_(std::move(key)) {
    if (!Publications::shared().insert(key_))
      throw GitHubCLIError(Code::publicationInProgress);
  }
  ~PublicationClaim() { Publications::shared().remove(key_); }
  PublicationClaim(const PublicationClaim &) = delete;
  PublicationClaim &operator=(const PublicationClaim &) = delete;

private:
  std::string key_;
};

/// An exclusive lock on one pull request across the processes of this
/// program (flock on a file named after the address), held from before the
/// first reading of the description until the last read-back. It waits for
/// the process that holds it; a process that dies lets go at once.
class PullRequestLock {
public:
  PullRequestLock(const std::filesystem::path &folder, const std::string &key) {
    std::filesystem::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throwSystemError("lock folder", folder);
    Sha256 hasher;
    hasher.update(key.data(), key.size());
    const std::filesystem::path file = folder / ("pr-" + Sha256::hex(hasher.finish()) + ".lock");
    descriptor_ =
        FileDescriptor::open(file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, "lock", 0600);
    if (retryAfterSignal(-1, ::flock, descriptor_.get(), LOCK_EX) != 0)
      throwSystemError("lock", file);
  }

  /// Handed to the gh that edits: the lock is held until it, too, has ended.
  int descriptor() const { return descriptor_.get(); }

private:
  FileDescriptor descriptor_; // closing it lets go of the lock
};

/// `markdown` with each reference, which it holds once, replaced by the
/// address at the same position.
std::string replacingReferences(const std::string &markdown,
                                const std::vector<std::string> &references,
                                const std::vector<std::string> &addresses) {
  std::vector<size_t> positions;
  size_t from = 0;
  for (const std::string &reference : references) {
    const size_t at = markdown.find(reference, from);
    if (at == std::string::npos) // validated uploads always hold them
      throw GitHubCLIError(Code::invalidFiles);
    positions.push_back(at);
    from = at + reference.size();
  }
  std::string text = markdown;
  for (size_t i = references.size(); i-- > 0;)
    text.replace(positions[i], references[i].size(), addresses[i]);
  return text;
}

std::string replacingRange(std::string_view text, TextRange range, std::string_view by) {
  return std::string(text.substr(0, range.offset)) + std::string(by) +
         std::string(text.substr(range.end()));
}

/// The gh commands of one publication: all run as the chosen account, in the
/// staging folder.
struct Session {
  const GitHubCommandRunning &runner;
  const GitHubPullRequestTarget &target;
  std::string account;
  std::filesystem::path directory;
  /// The pull request's lock, which each editing gh holds as well.
  int lockDescriptor;

  /// The description, with its line breaks made line feeds.
  std::string body() const {
    const GitHubCommandOutput output =
        runner.output({"pr", "view", std::to_string(target.number()), "--repo", target.repository(),
                       "--json", "body"},
                      account, directory);
    if (output.succeeded()) {
      const std::optional<JSONValue> document = JSONValue::decode(output.standardOutput);
      const JSONValue *body = document ? (*document)["body"] : nullptr;
      if (const std::optional<std::string_view> text = body ? body->stringValue() : std::nullopt)
        return PublicationBlock::normalizedLineBreaks(*text);
    }
    throw GitHubCLIError::pullRequestUnreadable(trimmed(output.standardError));
  }

  /// Submits `description` with `attachments` (local references that
  /// resolve in the staging folder). The status is the caller's to judge.
  GitHubCommandOutput edit(const std::string &description,
                           const std::vector<std::string> &attachments) const {
    try {
      writeFileAtomically(directory / "body.md", description);
    } catch (const std::filesystem::filesystem_error &error) {
      // A full disk is told as such, not as a fault of the files.
      if (isStorageFailure(error.code()))
        throw;
      throw GitHubCLIError(Code::invalidFiles);
    } catch (const std::exception &) {
      throw GitHubCLIError(Code::invalidFiles);
    }
    std::vector<std::string> arguments = {
        "pr",          "edit",   std::to_string(target.number()), "--repo", target.repository(),
        "--body-file", "body.md"};
    for (const std::string &attachment : attachments) {
      arguments.push_back("--attach");
      arguments.push_back(attachment);
    }
    return runner.outputSharingLock(arguments, account, directory, lockDescriptor);
  }
};

/// What an edit left behind.
struct EditReadback {
  /// Absent when gh could not be run (or did not finish).
  std::optional<GitHubCommandOutput> output;
  /// The GitHub failure that kept the edit from running or finishing.
  std::optional<GitHubCLIError> failure;
  /// The description read back afterwards.
  std::string body;

  /// gh's own words about the edit.
  std::string details() const { return output ? trimmed(output->standardError) : std::string(); }
};

/// One publication from its first reading of the description on.
class Publication {
public:
  Publication(const GitHubAttachmentUpload &upload, PublicationBlock block, Session session,
              const GitHubAttachmentUploader::Options &options)
      : upload_(upload), block_(std::move(block)), session_(std::move(session)), options_(options) {
  }

  GitHubAttachmentUploadResult run() {
    report("Reading the pull request");
    const std::string description = session_.body();
    const PublicationState before = block_.state(description);
    switch (before.kind) {
    case Kind::published:
      return result(before.addresses, /*reused=*/true);
    case Kind::complete:
      return finish(before.addresses);
    case Kind::conflicting:
      throw GitHubCLIError::publicationConflict(before.conflict);
    case Kind::absent:
      if (options_.resumeOnly)
        throw GitHubCLIError::publicationConflict(PublicationConflict::nothingToResume);
      break;
    case Kind::pending:
      break;
    }
    return attach(description, before.pending);
  }

private:
  using Kind = PublicationState::Kind;

  /// Submits the files that `pending` (this publication's block, when the
  /// description has it) still lacks, then finishes or says what is left.
  GitHubAttachmentUploadResult attach(const std::string &description,
                                      const std::optional<PublicationBlock::Pending> &pending) {
    std::vector<std::string> attachments;
    for (size_t i = 0; i < block_.references.size(); ++i)
      if (!pending || !pending->assets[i])
        attachments.push_back(block_.references[i]);
    const std::string base =
        pending ? replacingRange(description, pending->range, "") : description;
    if (PublicationBlock::hasUnfinishedBlock(base))
      throw GitHubCLIError(Code::unfinishedPublication);
    // An address after our block in the form the CLI writes when it cannot
    // find a file's line means an earlier edit went astray; attaching again
    // would only add more.
    if (pending && PublicationBlock::hasUnmatchedAssets(
                       std::string_view(description).substr(pending->range.end()), attachments))
      throw GitHubCLIError::publicationConflict(PublicationConflict::strayUploadBeforeEdit);
    if (PublicationBlock::mentionsReferences(attachments, base))
      throw GitHubCLIError(Code::referenceConflict);

    const std::string separator = description.empty() ? "" : "\n\n";
    const std::string staged = pending ? description : description + separator + block_.staging();
    checkLength(description, pending, separator, staged, attachments);

    report("Attaching " + std::to_string(attachments.size()) +
           (attachments.size() == 1 ? " file" : " files"));
    const EditReadback edit = editWithReadback(staged, attachments);

    const PublicationState after = block_.state(edit.body);
    switch (after.kind) {
    case Kind::complete:
      if (pending && !PublicationBlock::preservesAssets(pending->assets, after.pending->assets))
        throw GitHubCLIError::publicationConflict(PublicationConflict::addressesLostInEdit);
      return finish(after.addresses);
    case Kind::pending: {
      if (pending && !PublicationBlock::preservesAssets(pending->assets, after.pending->assets))
        throw GitHubCLIError::publicationConflict(PublicationConflict::addressesLostInEdit);
      std::vector<std::string> missing, failedFiles;
      for (size_t i = 0; i < after.pending->assets.size(); ++i)
        if (!after.pending->assets[i]) {
          missing.push_back(block_.references[i]);
          failedFiles.push_back(upload_.files()[i].filename().string());
        }
      if (PublicationBlock::hasUnmatchedAssets(
              std::string_view(edit.body).substr(after.pending->range.end()), missing))
        throw GitHubCLIError::publicationConflict(PublicationConflict::strayUploadAfterEdit);
      throw GitHubCLIError::uploadIncomplete(std::move(failedFiles), edit.details());
    }
    case Kind::published:
      if (pending && !PublicationBlock::preservesAssets(
                         pending->assets, Assets(after.addresses.begin(), after.addresses.end())))
        throw GitHubCLIError::publicationConflict(PublicationConflict::publishedOverOtherAddresses);
      return result(after.addresses, /*reused=*/true);
    case Kind::conflicting:
      throw GitHubCLIError::publicationConflict(after.conflict);
    case Kind::absent:
      break;
    }
    if (pending || edit.body != description)
      throw GitHubCLIError::publicationUnverified(edit.details());
    if (edit.failure)
      throw *edit.failure;
    if (!edit.output || edit.output->succeeded())
      throw GitHubCLIError::publicationUnverified(edit.details());
    // The edit failed and left the description as it was.
    std::vector<std::string> names;
    for (const std::filesystem::path &file : upload_.files())
      names.push_back(file.filename().string());
    throw GitHubCLIError::uploadFailed(std::move(names), edit.details());
  }

  void report(std::string_view message) const {
    if (options_.progress)
      options_.progress(message);
  }

  /// Refuses, before anything is uploaded, a publication whose description
  /// would grow too long: the final one, and the one submitted with the
  /// files, in which the CLI writes an address for each file. With many
  /// videos the latter is the longer, and GitHub would refuse it only after
  /// every file had been uploaded, on every retry.
  void checkLength(const std::string &description,
                   const std::optional<PublicationBlock::Pending> &pending,
                   const std::string &separator, const std::string &staged,
                   const std::vector<std::string> &attachments) const {
    const std::string placeholder = PublicationBlock::placeholderAsset();
    const std::string finalBlock = block_.final(
        replacingReferences(block_.markdown, block_.references,
                            std::vector<std::string>(block_.references.size(), placeholder)));
    const std::string finalEstimate = pending
                                          ? replacingRange(description, pending->range, finalBlock)
                                          : description + separator + finalBlock;
    std::string stagedEstimate = staged;
    for (const std::string &reference : attachments) {
      const std::string line = "![](" + reference + ")";
      if (const size_t at = stagedEstimate.find(line); at != std::string::npos)
        stagedEstimate.replace(at, line.size(), "![](" + placeholder + ")");
    }
    PublicationBlock::validateDescription(finalEstimate);
    PublicationBlock::validateDescription(stagedEstimate);
  }

  /// Replaces the complete pending block by the published one and verifies.
  GitHubAttachmentUploadResult finish(const std::vector<std::string> &addresses) {
    report("Publishing the media block");
    const std::string description = bodyAfterEdit();
    const PublicationState before = block_.state(description);
    switch (before.kind) {
    case Kind::published:
      if (before.addresses != addresses)
        throw GitHubCLIError::publicationConflict(PublicationConflict::publishedWithOtherAddresses);
      return result(addresses, /*reused=*/true);
    case Kind::conflicting:
      throw GitHubCLIError::publicationConflict(before.conflict);
    case Kind::complete:
      if (before.addresses == addresses)
        break;
      [[fallthrough]];
    case Kind::pending:
    case Kind::absent:
      throw GitHubCLIError::publicationConflict(PublicationConflict::pendingChangedBeforeFinish);
    }
    const PublicationBlock::Pending &pending = *before.pending;

    const std::string finalDescription = replacingRange(
        description, pending.range,
        block_.final(replacingReferences(block_.markdown, block_.references, addresses)));
    if (PublicationBlock::scalarCount(finalDescription) > PublicationBlock::descriptionLimit)
      throw GitHubCLIError::stagedDescriptionTooLong(PublicationBlock::descriptionLimit);

    const EditReadback edit = editWithReadback(finalDescription, {});
    if (block_.published(edit.body) == addresses)
      return result(addresses, /*reused=*/false);
    throw GitHubCLIError::publicationUnverified(edit.details());
  }

  /// Runs one edit and reads the description back whatever became of it:
  /// only the description says what happened.
  EditReadback editWithReadback(const std::string &description,
                                const std::vector<std::string> &attachments) {
    throwIfCancelled(options_.cancellation);
    if (options_.beforeEditing) {
      try {
        options_.beforeEditing();
      } catch (const std::filesystem::filesystem_error &error) {
        // Nothing was sent; a full disk is told with its path.
        if (isStorageFailure(error.code()))
          throw;
        throw GitHubCLIError(Code::invalidFiles);
      } catch (const std::exception &) {
        throw GitHubCLIError(Code::invalidFiles); // nothing was sent
      }
    }
    EditReadback readback;
    try {
      readback.output = session_.edit(description, attachments);
    } catch (const CancellationError &) {
      throw;
    } catch (const GitHubCLIError &error) {
      readback.failure = error;
    } catch (const std::filesystem::filesystem_error &) {
      // The runner could not make the files it captures gh's output in, so
      // gh was not started and nothing was sent. Reading back would need
      // them as well.
      throw;
    } catch (const std::exception &) {
    }
    readback.body = bodyAfterEdit();
    return readback;
  }

  std::string bodyAfterEdit() {
    throwIfCancelled(options_.cancellation);
    try {
      return session_.body();
    } catch (const CancellationError &) {
      throw;
    } catch (const std::exception &) {
      throw GitHubCLIError::publicationUnverified("");
    }
  }

  GitHubAttachmentUploadResult result(const std::vector<std::string> &addresses,
                                      bool reused) const {
    return {.pullRequestURL = upload_.target().url(),
            .account = session_.account,
            .urls = addresses,
            .markdown = replacingReferences(block_.markdown, block_.references, addresses),
            .isVerified = true,
            .reusedExistingPublication = reused};
  }

  const GitHubAttachmentUpload &upload_;
  PublicationBlock block_;
  Session session_;
  const GitHubAttachmentUploader::Options &options_;
};

} // namespace

GitHubAttachmentUploader::GitHubAttachmentUploader(const GitHubCommandRunning &runner,
                                                   std::filesystem::path stagingRoot,
                                                   std::filesystem::path lockFolder)
    : runner_(&runner), stagingRoot_(std::move(stagingRoot)), lockFolder_(std::move(lockFolder)) {}

std::filesystem::path GitHubAttachmentUploader::defaultLockFolder() {
  const std::filesystem::path working = userTemporaryDirectory() / "kestrova-mcp";
  return privateWorkingDirectory(working).value_or(working) / "locks";
}

ScratchFolder GitHubAttachmentUploader::stage(const std::vector<std::filesystem::path> &files,
                                              const std::filesystem::path &root,
                                              const std::stop_token &cancellation) {
  std::optional<ScratchFolder> made;
  try {
    made.emplace(root, stagingPrefix, ScratchFolder::Holding::lock);
  } catch (const std::filesystem::filesystem_error &error) {
    if (isStorageFailure(error.code()))
      throw;
    throw GitHubCLIError(Code::invalidFiles);
  } catch (const std::exception &) {
    throw GitHubCLIError(Code::invalidFiles);
  }
  ScratchFolder folder = std::move(*made);
  try {
    if (::mkdir((folder.path() / "media").c_str(), 0700) != 0)
      throwSystemError("staging folder", folder.path() / "media");
    const std::vector<std::string> references = GitHubAttachmentUpload::paths(files);
    for (size_t i = 0; i < files.size(); ++i) {
      throwIfCancelled(cancellation);
      const std::filesystem::path resolved = std::filesystem::canonical(files[i]);
      const std::filesystem::file_status status = std::filesystem::status(resolved);
      if (!std::filesystem::is_regular_file(status))
        throw GitHubCLIError(Code::invalidFiles);
      const std::uintmax_t size = std::filesystem::file_size(resolved);
      if (size < 1)
        throw GitHubCLIError(Code::invalidFiles);
      const int limit = GitHubAttachmentUpload::fileSizeLimitMiB(lowercasedExtension(files[i]));
      if (size > static_cast<std::uintmax_t>(limit) * GitHubAttachmentUpload::bytesPerMiB)
        throw GitHubCLIError::fileTooLarge(files[i].filename().string(), limit);
      // Scratch copies: they need not survive a power loss, so no flush.
      const std::filesystem::path copy = folder.path() / references[i].substr(2);
      std::error_code error;
      std::filesystem::copy_file(resolved, copy, error);
      if (error && isStorageFailure(error))
        throw std::filesystem::filesystem_error("copy", copy, error);
      if (error)
        throw GitHubCLIError(Code::invalidFiles);
    }
  } catch (const CancellationError &) {
    throw;
  } catch (const GitHubCLIError &) {
    throw;
  } catch (const std::filesystem::filesystem_error &error) {
    if (isStorageFailure(error.code()))
      throw;
    throw GitHubCLIError(Code::invalidFiles);
  } catch (const std::exception &) {
    throw GitHubCLIError(Code::invalidFiles);
  }
  return folder;
}

GitHubAttachmentUploadResult GitHubAttachmentUploader::upload(const GitHubAttachmentUpload &upload,
                                                              const Options &options) const {
  const std::string key = asciiLowercased(upload.target().url());
  const PublicationClaim claim(key);

  if (options.progress)
    options.progress("Staging " + std::to_string(upload.files().size()) +
                     (upload.files().size() == 1 ? " file" : " files"));
  const ScratchFolder staging = stage(upload.files(), stagingRoot_, options.cancellation);
  const std::vector<std::string> references = GitHubAttachmentUpload::paths(upload.files());
  std::vector<std::filesystem::path> staged;
  for (const std::string &reference : references)
    staged.push_back(staging.path() / reference.substr(2));
  // The copies are what gets uploaded, so they are what the id stands for.
  const std::string fingerprint = upload.fingerprint(staged, options.cancellation);
  if (options.expectedFingerprint && *options.expectedFingerprint != fingerprint)
    throw GitHubCLIError(Code::previewChanged);

  const GitHubCommandOutput help =
      runner_->output({"pr", "edit", "--help"}, std::nullopt, std::nullopt);
  if (!help.succeeded() || help.standardOutput.find("--attach") == std::string::npos)
    throw GitHubCLIError(Code::unsupportedCLI);

  if (options.progress)
    options.progress("Choosing the account");
  const GitHubAccountDirectory directory(*runner_);
  const GitHubAccount account =
      directory.account(upload.target(), directory.accounts(), options.account);

  const PullRequestLock lock(lockFolder_, key);
  Publication publication(
      upload, PublicationBlock{fingerprint, references, upload.markdown()},
      Session{*runner_, upload.target(), account.login, staging.path(), lock.descriptor()},
      options);
  return publication.run();
}

} // namespace kestrova
