/*
 * Exposes the publish_case tool: it reads the agent's arguments, describes the tool's input
 * schema, runs a CasePublication against the store and turns the result or the error into the
 * agent's JSON answer. run gives CasePublication a ServerPublicationWorkspace built over the
 * call's working directory, and the publication gets its folder and its prepared media through it.
 * A CasePublicationError leaving the publication becomes a MediaToolError carrying the sentence
 * from message.
 */
#include "server/PublishCaseTool.h"

#include "kit/publication/CasePublicationError.h"
#include "kit/store/EvidenceCaseStore.h"
#include "server/EvidenceMCPTools.h"
#include "server/MediaPreparer.h"
#include "server/MediaToolError.h"
#include "server/ToolContext.h"
#include "server/ToolSchema.h"
#include "server/WorkingDirectory.h"

namespace kestrova {

namespace {

/// The server's side of a publication: the usable working folder, and
/// MediaPreparer for the staged files.
class ServerPublicationWorkspace final : public PublicationWorkspace {
public:
  // Only a reference to the path is kept, so the workspace must not outlive the ToolContext it was
  // built from.
  explicit ServerPublicationWorkspace(const std::filesystem::path &workingDirectory)
      : workingDirectory_(workingDirectory) {}

  // usableWorkingDirectory throws a MediaToolError when the folder cannot be made private. The
  // cleanup of abandoned folders does its work only on the first successful call in the process.
  std::filesystem::path folder() const override {
    std::filesystem::path working = usableWorkingDirectory(workingDirectory_);
    removeAbandonedPublicationFolders(working);
    return working;
  }

  // Returns the url of each file MediaPreparer produced, in the order it produced them. The
  // progress hook counts against staged.size(), so with 20 staged files the first one reports
  // Prepared 1 of 20.
  std::vector<std::filesystem::path>
  prepared(const std::vector<std::filesystem::path> &staged,
           const PublicationMediaSettings &settings) const override {
    std::vector<std::filesystem::path> files;
    for (const PreparedMediaFile &file : MediaPreparer().prepared(
             staged, {.compress = settings.compress,
                     .maxWidth = settings.maxWidth,
                     .quality = settings.quality,
                     .directory = settings.directory,
                     .preservesOrientation = settings.preservesOrientation,
                     .didPrepare = preparationProgress(settings.progress, staged.size(),
                                                       settings.progressTotal)}))
      files.push_back(file.url);
    return files;
  }

private:
  const std::filesystem::path &workingDirectory_;
};

} // namespace

// An absent or non-string pull_request or account, and an absent or non-boolean resume_only, stay
// empty here rather than getting a default.
PublishCaseTool::Arguments PublishCaseTool::Arguments::read(const JSONValue &arguments) {
  return {{.caseID = EvidenceMCPTools::caseID(arguments),
           .pullRequest = stringArgumentCopy(arguments, "pull_request"),
           .account = stringArgumentCopy(arguments, "account"),
           .resumeOnly = boolArgument(arguments, "resume_only")}};
}

// Only case_id and pull_request are required; account and resume_only may be left out.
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

JSONValue PublishCaseTool::run(const Arguments &arguments, const EvidenceCaseStore &store,
                               const ToolContext &context) {
  CasePublication::Published published;
  try {
    // The workspace is a temporary that lives until publish returns, which is long enough for the
    // reference it holds.
    published = CasePublication(store).publish(arguments, context.runner,
                                               ServerPublicationWorkspace(context.workingDirectory),
                                               context.progress);
  } catch (const CasePublicationError &error) {
    // Only publication errors are rephrased; any other exception leaves run as it is.
    throw MediaToolError(message(error));
  }

  // verified is true on every answer that gets this far, because a failed publication has already
  // thrown.
  JSONValue answer = JSONValue::object(
      {{"case", EvidenceMCPTools::json(published.evidenceCase, store, /*includeFiles=*/false)},
       {"verified", true}});
  const std::optional<GitHubAttachmentUploadResult> &upload = published.upload;
  // A case published there before is answered without asking GitHub.
  if (!upload) {
    answer.set("reused_existing_publication", true);
    return answer;
  }
  JSONValue urls = JSONValue::array();
  for (const std::string &address : upload->urls)
    urls.append(address);
  answer.set("account", upload->account);
  answer.set("urls", std::move(urls));
  answer.set("markdown", upload->markdown);
  answer.set("reused_existing_publication", upload->reusedExistingPublication);
  return answer;
}

std::string PublishCaseTool::message(const CasePublicationError &error) {
  using Code = CasePublicationError::Code;
  switch (error.code()) {
  case Code::pullRequestMissing:
    return "pull_request is required.";
  case Code::nothingToResume:
    return "This case has no pending publication. After reviewing the target, omit resume_only to "
           "start publishing.";
  case Code::archivedCaseCannotStartAfresh:
    return "An archived case can verify or finish its existing block. Restore the case if you "
           "want to start a new publication.";
  case Code::existingBlockMissing:
    return "The existing PR block is missing or conflicts. Inspect the PR description. If there is "
           "no media block from this case and the case is active, ask the user to confirm a fresh "
           "attempt with resume_only false.";
  case Code::resultNotRecorded:
    return "GitHub verified the media block, but Kestrova could not save the local result. Retry "
           "the same case and pull request to reconcile it.";
  }
  // A code with no case here falls out of the switch and is answered with the error's own text
  // after a generic prefix.
  return "Unexpected error: " + std::string(error.what());
}

} // namespace kestrova
