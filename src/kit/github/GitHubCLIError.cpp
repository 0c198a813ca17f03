#include "kit/github/GitHubCLIError.h"

#include <utility>

namespace kestrova {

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
  error.description_ = std::string("publicationConflict (") + name(rule) + ")";
  return error;
}

const char *name(PublicationConflict conflict) {
  using enum PublicationConflict;
  switch (conflict) {
  case malformedBlock:
    return "malformedBlock";
  case unexpectedPendingLine:
    return "unexpectedPendingLine";
  case publishedTextChanged:
    return "publishedTextChanged";
  case nothingToResume:
    return "nothingToResume";
  case strayUploadBeforeEdit:
    return "strayUploadBeforeEdit";
  case strayUploadAfterEdit:
    return "strayUploadAfterEdit";
  case addressesLostInEdit:
    return "addressesLostInEdit";
  case publishedOverOtherAddresses:
    return "publishedOverOtherAddresses";
  case publishedWithOtherAddresses:
    return "publishedWithOtherAddresses";
  case pendingChangedBeforeFinish:
    return "pendingChangedBeforeFinish";
  }
  return "PublicationConflict";
}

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

const char *GitHubCLIError::what() const noexcept {
  if (!description_.empty())
    return description_.c_str();
  switch (code_) {
  case Code::accountNotFound:
    return "accountNotFound";
  case Code::accountCheckFailed:
    return "accountCheckFailed";
  case Code::fileTooLarge:
    return "fileTooLarge";
  case Code::descriptionTooLong:
    return "descriptionTooLong";
  case Code::stagedDescriptionTooLong:
    return "stagedDescriptionTooLong";
  case Code::pullRequestUnreadable:
    return "pullRequestUnreadable";
  case Code::publicationUnverified:
    return "publicationUnverified";
  case Code::uploadFailed:
    return "uploadFailed";
  case Code::uploadIncomplete:
    return "uploadIncomplete";
  case Code::cliUnavailable:
    return "cliUnavailable";
  case Code::unsupportedCLI:
    return "unsupportedCLI";
  case Code::notAuthenticated:
    return "notAuthenticated";
  case Code::noAccountWithAccess:
    return "noAccountWithAccess";
  case Code::invalidTarget:
    return "invalidTarget";
  case Code::invalidFiles:
    return "invalidFiles";
  case Code::tooManyFiles:
    return "tooManyFiles";
  case Code::unsupportedMedia:
    return "unsupportedMedia";
  case Code::referenceConflict:
    return "referenceConflict";
  case Code::publicationInProgress:
    return "publicationInProgress";
  case Code::unfinishedPublication:
    return "unfinishedPublication";
  case Code::publicationConflict:
    return "publicationConflict";
  case Code::previewChanged:
    return "previewChanged";
  case Code::commandTimedOut:
    return "commandTimedOut";
  }
  return "GitHubCLIError";
}

} // namespace kestrova
