#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace kestrova {

/// The one error type of the GitHub side: running gh, reading pull request
/// references, choosing accounts, validating and publishing attachments.
/// Cases carry data, never prose; the tool layer turns each into a sentence.
class GitHubCLIError : public std::exception {
public:
  enum class Code {
    accountNotFound,
    accountCheckFailed,
    fileTooLarge,
    descriptionTooLong,
    stagedDescriptionTooLong,
    pullRequestUnreadable,
    publicationUnverified,
    uploadFailed,
    uploadIncomplete,
    cliUnavailable,
    unsupportedCLI,
    notAuthenticated,
    noAccountWithAccess,
    invalidTarget,
    invalidFiles,
    tooManyFiles,
    unsupportedMedia,
    referenceConflict,
    publicationInProgress,
    unfinishedPublication,
    publicationConflict,
    previewChanged,
    commandTimedOut,
  };

  /// A case without payload.
  explicit GitHubCLIError(Code code) : code_(code) {}

  static GitHubCLIError accountNotFound(std::string login);
  static GitHubCLIError accountCheckFailed(std::string detail);
  static GitHubCLIError fileTooLarge(std::string name, std::int64_t limitMiB);
  static GitHubCLIError descriptionTooLong(std::int64_t limit);
  static GitHubCLIError stagedDescriptionTooLong(std::int64_t limit);
  static GitHubCLIError pullRequestUnreadable(std::string detail);
  static GitHubCLIError publicationUnverified(std::string detail);
  static GitHubCLIError uploadFailed(std::vector<std::string> failedFiles, std::string details);
  static GitHubCLIError uploadIncomplete(std::vector<std::string> failedFiles, std::string details);

  Code code() const { return code_; }
  /// The login, detail or file name of the cases that carry one (the
  /// `details` of the upload cases); empty otherwise.
  const std::string &text() const { return text_; }
  /// `limitMiB` of fileTooLarge, `limit` of the description cases; 0 otherwise.
  std::int64_t number() const { return number_; }
  const std::vector<std::string> &failedFiles() const { return failedFiles_; }

  /// The case name, e.g. "invalidTarget".
  const char *what() const noexcept override;

  friend bool operator==(const GitHubCLIError &a, const GitHubCLIError &b) {
    return a.code_ == b.code_ && a.text_ == b.text_ && a.number_ == b.number_ &&
           a.failedFiles_ == b.failedFiles_;
  }

private:
  Code code_;
  std::string text_;
  std::int64_t number_ = 0;
  std::vector<std::string> failedFiles_;
};

} // namespace kestrova
