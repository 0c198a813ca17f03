#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

/// Which rule a publication found broken when it refused to go on with a
/// media block it cannot trust. The agent is told one sentence for all of
/// them; the rule is for tests and logs.
/// One enumerator per line of GitHubCLIErrorCodes.def, where each rule is
/// described.
enum class PublicationConflict {
#define KESTROVA_PUBLICATION_CONFLICT(name) name,
#include "kit/github/GitHubCLIErrorCodes.def"
};

/// The rule's name, e.g. "nothingToResume".
const char *name(PublicationConflict conflict);

/// The one error type of the GitHub side: running gh, reading pull request
/// references, choosing accounts, validating and publishing attachments.
/// Cases carry data, never prose; the tool layer turns each into a sentence.
class GitHubCLIError : public std::exception {
public:
  /// Each code is a line of GitHubCLIErrorCodes.def.
  enum class Code {
#define KESTROVA_GITHUB_CLI_ERROR(name) name,
#include "kit/github/GitHubCLIErrorCodes.def"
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
  static GitHubCLIError publicationConflict(PublicationConflict rule);

  Code code() const { return code_; }
  /// The login, detail or file name of the cases that carry one (the
  /// `details` of the upload cases); empty otherwise.
  const std::string &text() const { return text_; }
  /// `limitMiB` of fileTooLarge, `limit` of the description cases; 0 otherwise.
  std::int64_t number() const { return number_; }
  const std::vector<std::string> &failedFiles() const { return failedFiles_; }
  /// The broken rule of publicationConflict, when it was said.
  std::optional<PublicationConflict> conflict() const { return conflict_; }

  /// Whether the failure may have come after the pull request was changed:
  /// a publication that fails so must stay recorded as pending, since
  /// GitHub may hold part of it. Every other case is known to have left the
  /// pull request as it was.
  bool mayHaveChangedGitHub() const;

  /// The case name, e.g. "invalidTarget"; a conflict names its rule too:
  /// "publicationConflict (nothingToResume)".
  const char *what() const noexcept override;

  friend bool operator==(const GitHubCLIError &a, const GitHubCLIError &b) {
    return a.code_ == b.code_ && a.text_ == b.text_ && a.number_ == b.number_ &&
           a.failedFiles_ == b.failedFiles_ && a.conflict_ == b.conflict_;
  }

private:
  Code code_;
  std::string text_;
  std::int64_t number_ = 0;
  std::vector<std::string> failedFiles_;
  std::optional<PublicationConflict> conflict_;
  std::string description_;
};

} // namespace kestrova
