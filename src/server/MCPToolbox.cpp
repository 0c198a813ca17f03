/*
 * Dispatches tool calls through a fixed catalogue with one entry per tool, and rewords failures
 * for the agent. Each entry pairs a tool's name, its definition builder and a run wrapper. The
 * wrapper reads the typed arguments and, for a tool whose run takes a store, calls it inside
 * EvidenceMCPTools::result, so the store is opened before any argument is read. result finds the
 * entry by name and builds a ToolContext from the runner, working directory, optional cases folder
 * and progress sink. It turns GitHubCLIError, and file-system errors from a full disk, into
 * MediaToolError. message words each GitHubCLIError code, and recordConnection swallows every
 * failure.
 */
#include "server/MCPToolbox.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubHost.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/Text.h"
#include "server/AddEvidenceTool.h"
#include "server/AddMediaToPullRequestTool.h"
#include "server/CreateCaseTool.h"
#include "server/EvidenceMCPTools.h"
#include "server/FindCasesTool.h"
#include "server/GetCaseTool.h"
#include "server/ListGitHubAccountsTool.h"
#include "server/MediaToolError.h"
#include "server/PrepareMediaTool.h"
#include "server/PublishCaseTool.h"
#include "server/ToolContext.h"

#include <algorithm>
#include <concepts>
#include <iterator>

namespace kestrova {

namespace {

// Named in the message for a missing GitHub CLI.
constexpr std::string_view gitHubCLIDownloadAddress = "https://cli.github.com";

/// A tool that works on the cases folder: its run function takes a store of
/// it.
template <typename Tool>
concept CaseTool = requires(const typename Tool::Arguments &arguments,
                            const EvidenceCaseStore &store, const ToolContext &context) {
  { Tool::run(arguments, store, context) } -> std::same_as<JSONValue>;
};

/// Reads a tool's arguments and runs it. A case tool reads them on the
/// store, so that a missing cases folder is told first and the failures of
/// both are worded alike.
template <typename Tool> JSONValue run(const JSONValue &arguments, const ToolContext &context) {
  // The branch is chosen at compile time: a tool whose run matches CaseTool goes through
  // EvidenceMCPTools::result, and any other tool gets only its arguments and the context.
  if constexpr (CaseTool<Tool>)
    return EvidenceMCPTools::result(context, [&](const EvidenceCaseStore &store) {
      // Arguments are read inside the callback, so a bad argument is worded by the same handler as
      // store failures.
      return Tool::run(Tool::Arguments::read(arguments), store, context);
    });
  else
    return Tool::run(Tool::Arguments::read(arguments), context);
}

/// One entry of the catalogue. The definition is built when asked for, since
/// descriptions name the GitHub host, a setting.
struct CatalogueEntry {
  std::string_view name;
  // A builder rather than a stored value, so each tools/list rebuilds the descriptions with the
  // host currently configured.
  JSONValue (*definition)();
  // Always points at run<Tool>, which hides whether the tool takes a store, so every entry has the
  // same signature.
  JSONValue (*run)(const JSONValue &arguments, const ToolContext &context);
};

template <typename Tool> constexpr CatalogueEntry entry() {
  return {Tool::name, &Tool::definition, &run<Tool>};
}

/// Every tool once, in the order tools/list shows them.
constexpr CatalogueEntry catalogue[] = {
    entry<ListGitHubAccountsTool>(),
    entry<PrepareMediaTool>(),
    entry<AddMediaToPullRequestTool>(),
    entry<FindCasesTool>(),
    entry<CreateCaseTool>(),
    entry<AddEvidenceTool>(),
    entry<GetCaseTool>(),
    entry<PublishCaseTool>(),
};

} // namespace

MCPToolbox::MCPToolbox(std::shared_ptr<const GitHubCommandRunning> runner,
                       std::filesystem::path workingDirectory,
                       std::optional<std::filesystem::path> casesFolder)
    : runner_(std::move(runner)), workingDirectory_(std::move(workingDirectory)),
      casesFolder_(std::move(casesFolder)) {}

// Builds fresh definitions on every call, in catalogue order.
JSONValue MCPToolbox::definitions() {
  JSONValue definitions = JSONValue::array();
  for (const CatalogueEntry &tool : catalogue)
    definitions.append(tool.definition());
  return definitions;
}

JSONValue MCPToolbox::result(std::string_view name, const JSONValue &arguments,
                             const ToolProgress &progress) const {
  // A linear search for the exact name, case-sensitive; if two entries shared a name, the earlier
  // one would win.
  const CatalogueEntry *tool =
      std::find_if(std::begin(catalogue), std::end(catalogue),
                   [&](const CatalogueEntry &candidate) { return candidate.name == name; });
  if (tool == std::end(catalogue))
    throw MediaToolError("Unknown tool: " + std::string(name));
  try {
    // The runner is dereferenced here, so the toolbox must be constructed with a non-null runner.
    return tool->run(arguments, {.runner = *runner_,
                                 .workingDirectory = workingDirectory_,
                                 .casesFolder = casesFolder_,
                                 .progress = progress});
  } catch (const GitHubCLIError &error) {
    // Each GitHub CLI failure leaves as a MediaToolError carrying the sentence from message().
    throw MediaToolError(message(error));
  } catch (const std::filesystem::filesystem_error &error) {
    // A full disk kept gh or the staging from writing: told as such, not
    // as a fault of gh or of the files.
    if (isStorageFailure(error.code()) && !error.path1().empty())
      throw MediaToolError(writeFailureMessage(error.path1()));
    // Other file-system errors, and a storage failure without a path, propagate unchanged and are
    // answered as unexpected errors.
    throw;
  }
}

std::string MCPToolbox::message(const GitHubCLIError &error) {
  using Code = GitHubCLIError::Code;
  const std::string &text = error.text();
  // Formatted once for all codes; only the size and length limits put it in the sentence.
  const std::string number = std::to_string(error.number());
  switch (error.code()) {
  case Code::accountNotFound:
    // Here text is the account name that was asked for, and the agent is sent to
    // list_github_accounts to see the valid ones.
    return "GitHub CLI has no signed-in account named " + text + ". Call list_github_accounts.";
  case Code::accountCheckFailed:
    return "GitHub did not confirm account access. Check connectivity and authentication, then "
           "retry. " +
           text;
  case Code::fileTooLarge:
    // For example, a file text of a.mp4 and a number of 10 gives "a.mp4 exceeds the 10 MiB
    // attachment limit".
    return text + " exceeds the " + number +
           " MiB attachment limit. Re-export it at a smaller size.";
  case Code::descriptionTooLong:
    return "The final PR description would exceed " + number +
           " characters. Shorten the description or generate a preview with shorter labels and "
           "headings.";
  case Code::stagedDescriptionTooLong:
    return "The PR contains the uploaded files, but the final description would exceed " + number +
           " characters. Shorten the text outside the pending media block on GitHub, then retry "
           "with the same case and pull request.";
  case Code::pullRequestUnreadable:
    return "Could not read the pull request. " + text;
  case Code::publicationUnverified:
    return "Publication could not be verified. Inspect the pull request. If the media block is "
           "still unfinished, retry with the same files and layout. " +
           text;
  case Code::uploadFailed:
    // Failed files are joined with ", ", for example "a.png, b.mp4". This case says nothing was
    // left behind in the description.
    return "No media block from this operation remains in the PR description. Failed files: " +
           joined(error.failedFiles(), ", ") + ". " + text;
  case Code::uploadIncomplete:
    // Unlike uploadFailed, a block remains, so the same request can be retried to finish
    // uploading.
    return "The PR has a recoverable media block. Retry with the same files and layout to upload "
           "the remaining files: " +
           joined(error.failedFiles(), ", ") + ". " + text;
  case Code::cliUnavailable:
    return "GitHub CLI (gh) was not found. Install it from " +
           std::string(gitHubCLIDownloadAddress) + " and run gh auth login.";
  case Code::unsupportedCLI:
    return "Update GitHub CLI to a version that supports gh auth status --json and gh pr edit "
           "--attach.";
  case Code::notAuthenticated:
    // The host comes from the gitHubHost setting, so the message names the host the CLI was
    // checked against.
    return "GitHub CLI is not signed in to " + gitHubHost() + ". Run gh auth login.";
  case Code::noAccountWithAccess:
    return "Uploading attachments requires push access. Check the selected account and repository "
           "permissions.";
  case Code::invalidTarget:
    return "pull_request must be https://" + gitHubHost() +
           "/OWNER/REPO/pull/NUMBER or OWNER/REPO#NUMBER.";
  case Code::invalidFiles:
    return "Could not stage the media. Check the files and remove any duplicate local media "
           "references or reserved Kestrova markers from the heading and labels.";
  case Code::tooManyFiles:
    // Built from the upload's constant, so the sentence states the same limit the upload applies.
    return "GitHub accepts at most " + std::to_string(GitHubAttachmentUpload::maximumFileCount) +
           " attachments per upload.";
  case Code::unsupportedMedia:
    return "GitHub attachments must be PNG, JPEG, GIF, WebP, MP4, MOV, or WebM.";
  case Code::referenceConflict:
    return "The pull request description already references a local media path that GitHub CLI "
           "would rewrite.";
  case Code::publicationInProgress:
    return "A publication is already in progress for this pull request. Let it finish, then retry "
           "the same request.";
  case Code::unfinishedPublication:
    return "The pull request contains an unfinished media block from a different upload. Inspect "
           "it before retrying.";
  case Code::publicationConflict:
    return "The expected Kestrova block changed or is missing. Inspect the pull request "
           "description "
           "before proceeding.";
  case Code::previewChanged:
    return "The target, layout, or file contents differ from the preview. Check the files and "
           "layout before retrying.";
  case Code::commandTimedOut:
    return "GitHub CLI timed out. Check connectivity and retry.";
  }
  // Reached only when the code holds a value that no case lists, since every listed case returns.
  return "Unexpected error: " + std::string(error.what());
}

void MCPToolbox::recordConnection(std::string_view client) const {
  // Without a cases folder there is nowhere to keep the record, so nothing is written.
  if (!casesFolder_)
    return;
  try {
    // A fresh store is opened for this one write, and any failure it throws is dropped below.
    EvidenceCaseStore(*casesFolder_).recordAgentConnection(client);
  } catch (...) {
    // The record only tells the review app who connected last; a folder that
    // cannot take it must not fail the agent's initialize.
  }
}

} // namespace kestrova
