/*
 * Builds the GitHubCLIError cases that carry a payload, names each case and conflict rule from
 * GitHubCLIErrorCodes.def, and sorts the cases by whether GitHub may already have been changed.
 * Each factory starts from the bare code and fills only the fields its case uses, leaving the rest
 * at their defaults, so operator== compares like with like. what() returns a stored description
 * first, and in this file only publicationConflict stores one.
 */
#include "kit/github/GitHubCLIError.h"

#include <utility>

namespace kestrova {

// Defines one factory per case whose only payload is text: the code plus text_, with number_ left
// at 0 and no failed files.
#define KESTROVA_TEXT_CASE(name)                                                                   \
  GitHubCLIError GitHubCLIError::name(std::string text) {                                          \
    GitHubCLIError error(Code::name);                                                              \
    error.text_ = std::move(text);                                                                 \
    return error;                                                                                  \
  }
KESTROVA_TEXT_CASE(accountNotFound)
KESTROVA_TEXT_CASE(accountCheckFailed)
KESTROVA_TEXT_CASE(pullRequestUnreadable)
KESTROVA_TEXT_CASE(publicationUnverified)
#undef KESTROVA_TEXT_CASE

GitHubCLIError GitHubCLIError::fileTooLarge(std::string name, std::int64_t limitMiB) {
  // The file's name goes into text_ and the limit in MiB into number_, so both read back through
  // text() and number().
  GitHubCLIError error(Code::fileTooLarge);
  error.text_ = std::move(name);
  error.number_ = limitMiB;
  return error;
}

GitHubCLIError GitHubCLIError::descriptionTooLong(std::int64_t limit) {
  GitHubCLIError error(Code::descriptionTooLong);
  error.number_ = limit;
  return error;
}

// Same shape as descriptionTooLong but its own code, because mayHaveChangedGitHub counts this one
// as possibly having changed GitHub and that one not.
GitHubCLIError GitHubCLIError::stagedDescriptionTooLong(std::int64_t limit) {
  GitHubCLIError error(Code::stagedDescriptionTooLong);
  error.number_ = limit;
  return error;
}

GitHubCLIError GitHubCLIError::uploadFailed(std::vector<std::string> failedFiles,
                                            std::string details) {
  GitHubCLIError error(Code::uploadFailed);
  error.failedFiles_ = std::move(failedFiles);
  error.text_ = std::move(details);
  return error;
}

// Differs from uploadFailed only in its code, and so in mayHaveChangedGitHub: true here, false
// there.
GitHubCLIError GitHubCLIError::uploadIncomplete(std::vector<std::string> failedFiles,
                                                std::string details) {
  GitHubCLIError error(Code::uploadIncomplete);
  error.failedFiles_ = std::move(failedFiles);
  error.text_ = std::move(details);
  return error;
}

GitHubCLIError GitHubCLIError::publicationConflict(PublicationConflict rule) {
  GitHubCLIError error(Code::publicationConflict);
  error.conflict_ = rule;
  // Built once here so that what() can hand out a pointer that lives as long as the error itself.
  error.description_ = std::string("publicationConflict (") + name(rule) + ")";
  return error;
}

// Each enumerator's case returns its own spelling through the preprocessor's # operator; a value
// outside the enumerators falls past the switch to the type name.
const char *name(PublicationConflict conflict) {
  switch (conflict) {
#define KESTROVA_PUBLICATION_CONFLICT(name)                                                        \
  case PublicationConflict::name:                                                                  \
    return #name;
#include "kit/github/GitHubCLIErrorCodes.def"
  }
  return "PublicationConflict";
}

// Every code is listed and there is no default, so switch-coverage warnings can point at a code
// added to the .def file but not here; a value outside the list counts as possibly changed.
bool GitHubCLIError::mayHaveChangedGitHub() const {
  switch (code_) {
  case Code::stagedDescriptionTooLong:
  case Code::publicationUnverified:
  case Code::uploadIncomplete:
  case Code::publicationConflict:
  case Code::commandTimedOut:
    return true;
  case Code::accountNotFound:
  case Code::accountCheckFailed:
  case Code::fileTooLarge:
  case Code::descriptionTooLong:
  case Code::pullRequestUnreadable:
  case Code::uploadFailed:
  case Code::cliUnavailable:
  case Code::unsupportedCLI:
  case Code::notAuthenticated:
  case Code::noAccountWithAccess:
  case Code::invalidTarget:
  case Code::invalidFiles:
  case Code::tooManyFiles:
  case Code::unsupportedMedia:
  case Code::referenceConflict:
  case Code::publicationInProgress:
  case Code::unfinishedPublication:
  case Code::previewChanged:
    return false;
  }
  return true;
}

// A non-empty description wins; otherwise the code's own name is returned, and a value outside the
// list gets the type name.
const char *GitHubCLIError::what() const noexcept {
  if (!description_.empty())
    return description_.c_str();
  switch (code_) {
#define KESTROVA_GITHUB_CLI_ERROR(name)                                                            \
  case Code::name:                                                                                 \
    return #name;
#include "kit/github/GitHubCLIErrorCodes.def"
  }
  return "GitHubCLIError";
}

} // namespace kestrova
