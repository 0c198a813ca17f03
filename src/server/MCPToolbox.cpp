#include "server/MCPToolbox.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubHost.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/Text.h"
#include "server/MediaLayout.h"
#include "server/MediaToolError.h"
#include "server/ToolSchema.h"

#include <algorithm>

namespace kestrova {

namespace {

constexpr std::string_view pullRequestDescription = "Pull request URL or OWNER/REPO#NUMBER.";
constexpr std::string_view gitHubCLIDownloadAddress = "https://cli.github.com";

JSONValue layoutProperty() {
  JSONValue layoutEnum = JSONValue::array();
  for (std::string_view raw : mediaLayoutRawValues)
    layoutEnum.append(raw);
  JSONValue layout = property("string", "table (default) or sections. Videos play in both; in a "
                                        "table GitHub sizes the player itself.");
  layout.set("enum", layoutEnum);
  return layout;
}

JSONValue rowsProperty() {
  JSONValue rowProperties = JSONValue::object(
      {{"label", property("string", "Row or section title, e.g. the screen name.")},
       {"files", arrayProperty("Absolute paths of this row's media files.")}});
  return JSONValue::object(
      {{"type", "array"},
       {"items", JSONValue::object({{"type", "object"},
                                    {"properties", rowProperties},
                                    {"required", JSONValue::array({"files"})}})},
       {"description", "Groups of media in display order. In a table each row is one line and "
                       "each file one image column."}});
}

JSONValue caseIDProperty() {
  return property("string", "Case UUID returned by create_case or find_cases.");
}

} // namespace

/// One entry of the catalogue. The definition is built when asked for, since
/// descriptions name the GitHub host, a setting.
struct MCPToolbox::Tool {
  std::string_view name;
  JSONValue (*definition)(std::string_view name);
  /// Runs the tool; `progress` is empty unless the request asked for it.
  JSONValue (*run)(const MCPToolbox &toolbox, const JSONValue &arguments,
                   const ToolProgress &progress);
};

const std::vector<MCPToolbox::Tool> &MCPToolbox::catalogue() {
  static const std::vector<Tool> tools = {
      {"list_github_accounts",
       [](std::string_view name) {
         return definition(name,
                           "List the " + gitHubHost() +
                               " accounts the GitHub CLI is signed in to. Pass pull_request to "
                               "also learn which account Kestrova would upload with.",
                           {{"pull_request", property("string", pullRequestDescription)}}, {});
       },
       [](const MCPToolbox &toolbox, const JSONValue &arguments, const ToolProgress &) {
         return toolbox.listGitHubAccounts(arguments);
       }},
      {"prepare_media",
       [](std::string_view name) {
         return definition(
             name,
             "Compress screenshots to JPEG the way Kestrova does (PNG, JPEG, HEIC, TIFF; capped "
             "width, never upscaled). GIF, WebP, and video files are passed through. Returns "
             "the prepared file paths and sizes. Nothing is uploaded.",
             {{"files", arrayProperty("Absolute paths of the media files.")},
              {"max_width", property("integer", "Widest allowed image in pixels. Default 1200.")},
              {"quality", property("number", "JPEG quality from 0.1 to 1. Default 0.8.")},
              {"output_directory", property("string", "Where to write compressed copies. "
                                                      "Defaults to a temporary folder.")}},
             {"files"});
       },
       [](const MCPToolbox &toolbox, const JSONValue &arguments, const ToolProgress &progress) {
         return toolbox.prepareMedia(arguments, progress);
       }},
      {"add_media_to_pull_request",
       [](std::string_view name) {
         return definition(
             name,
             "Upload screenshots, GIFs, or screen recordings to a GitHub pull request as native "
             "attachments and append them to its description as a before/after table or "
             "labelled sections. A video's player is captioned with its file name, so name "
             "recordings meaningfully. The existing description is kept. Picks the signed-in "
             "GitHub CLI account that may edit the pull request unless account is given. Set "
             "dry_run to preview the Markdown without uploading.",
             {{"pull_request", property("string", pullRequestDescription)},
              {"rows", rowsProperty()},
              {"layout", layoutProperty()},
              {"columns", arrayProperty("Image column titles for the table. Defaults to Before "
                                        "and After for two columns.")},
              {"label_column", property("string", "Title of the label column. Default empty.")},
              {"heading", property("string", "Markdown line placed above the media, e.g. \"## "
                                             "Screenshots\".")},
              {"image_width",
               property("integer", "Display width of each image in pixels. Default 300.")},
              {"compress",
               property("boolean", "Compress still images before upload. Default true.")},
              {"account", property("string", "GitHub CLI login to upload as. Default: chosen "
                                             "automatically.")},
              {"dry_run", property("boolean", "Return the Markdown and prepared files without "
                                              "contacting GitHub.")}},
             {"pull_request", "rows"});
       },
       [](const MCPToolbox &toolbox, const JSONValue &arguments, const ToolProgress &progress) {
         return toolbox.addMediaToPullRequest(arguments, progress);
       }},
      {"find_cases",
       [](std::string_view name) {
         return definition(name,
                           "Find active or archived Before/After cases by repository and branch.",
                           {{"repository", property("string", "Filter by GitHub OWNER/REPO.")},
                            {"branch", property("string", "Filter by the full local branch name.")},
                            {"include_archived",
                             property("boolean", "Include cases in the archive. Default false.")}},
                           {});
       },
       [](const MCPToolbox &toolbox, const JSONValue &arguments, const ToolProgress &progress) {
         return toolbox.evidenceTools_.run(&EvidenceMCPTools::findCases, arguments, progress);
       }},
      {"create_case",
       [](std::string_view name) {
         return definition(
             name,
             "Start a Before/After case explicitly before making a visual change. An active "
             "case on the same repository and branch is suggested without creating a "
             "duplicate.",
             {{"title", property("string", "Name of the change or scenario.")},
              {"ticket", property("string", "Optional issue key.")},
              {"repository", property("string", "GitHub OWNER/REPO.")},
              {"branch", property("string", "Full local branch name.")},
              {"new_case", property("boolean", "Create a separate case even if this branch "
                                               "already has one. Default false.")}},
             {"title"});
       },
       [](const MCPToolbox &toolbox, const JSONValue &arguments, const ToolProgress &progress) {
         return toolbox.evidenceTools_.run(&EvidenceMCPTools::createCase, arguments, progress);
       }},
      {"add_evidence",
       [](std::string_view name) {
         return definition(
             name,
             "Copy a screenshot or recording into an existing case. Capture before changing "
             "code and add the after recording or screenshot to the same case. Changes "
             "invalidate approval.",
             {{"case_id", caseIDProperty()},
              {"slot", JSONValue::object(
                           {{"type", "string"}, {"enum", JSONValue::array({"before", "after"})}})},
              {"file", property("string", "Absolute path to an image, MP4 or MOV file.")},
              {"caption", property("string", "Optional plain-text label for this item.")},
              {"matching_evidence_id",
               property("string", "Optional ID of the matching opposite-slot item of the same "
                                  "kind. Use this for out-of-order or partial pairs.")}},
             {"case_id", "slot", "file"});
       },
       [](const MCPToolbox &toolbox, const JSONValue &arguments, const ToolProgress &progress) {
         return toolbox.evidenceTools_.run(&EvidenceMCPTools::addEvidence, arguments, progress);
       }},
      {"get_case",
       [](std::string_view name) {
         return definition(name,
                           "Read case status and the exact effective files and captions, "
                           "including human edits. A human approves the current comparison in "
                           "Kestrova.",
                           {{"case_id", caseIDProperty()}}, {"case_id"});
       },
       [](const MCPToolbox &toolbox, const JSONValue &arguments, const ToolProgress &progress) {
         return toolbox.evidenceTools_.run(&EvidenceMCPTools::getCase, arguments, progress);
       }},
      {"publish_case",
       [](std::string_view name) {
         return definition(
             name,
             "Publish a human-approved case to a GitHub pull request. Use get_case first and "
             "only call this tool when the user asks to publish. A draft is refused before "
             "contacting GitHub.",
             {{"case_id", caseIDProperty()},
              {"pull_request", property("string", "GitHub pull request URL or OWNER/REPO#NUMBER.")},
              {"account", property("string", "GitHub CLI login to use. Default: chosen "
                                             "automatically.")},
              {"resume_only", property("boolean", "Verify or resume the current media block "
                                                  "without creating a new one. Defaults to true "
                                                  "after an uncertain attempt.")}},
             {"case_id", "pull_request"});
       },
       [](const MCPToolbox &toolbox, const JSONValue &arguments, const ToolProgress &progress) {
         return toolbox.evidenceTools_.run(&EvidenceMCPTools::publishCase, arguments, progress);
       }},
  };
  return tools;
}

MCPToolbox::MCPToolbox(std::shared_ptr<const GitHubCommandRunning> runner,
                       std::filesystem::path workingDirectory,
                       std::optional<std::filesystem::path> casesFolder)
    : runner_(std::move(runner)), workingDirectory_(std::move(workingDirectory)),
      evidenceTools_(std::move(casesFolder), runner_, workingDirectory_) {}

JSONValue MCPToolbox::definitions() {
  JSONValue definitions = JSONValue::array();
  for (const Tool &tool : catalogue())
    definitions.append(tool.definition(tool.name));
  return definitions;
}

JSONValue MCPToolbox::result(std::string_view name, const JSONValue &arguments,
                             const ToolProgress &progress) const {
  const std::vector<Tool> &tools = catalogue();
  auto tool = std::find_if(tools.begin(), tools.end(),
                           [&](const Tool &candidate) { return candidate.name == name; });
  if (tool == tools.end())
    throw MediaToolError("Unknown tool: " + std::string(name));
  try {
    return tool->run(*this, arguments, progress);
  } catch (const GitHubCLIError &error) {
    throw MediaToolError(message(error));
  }
}

std::string MCPToolbox::message(const GitHubCLIError &error) {
  using Code = GitHubCLIError::Code;
  const std::string &text = error.text();
  const std::string number = std::to_string(error.number());
  switch (error.code()) {
  case Code::accountNotFound:
    return "GitHub CLI has no signed-in account named " + text + ". Call list_github_accounts.";
  case Code::accountCheckFailed:
    return "GitHub did not confirm account access. Check connectivity and authentication, then "
           "retry. " +
           text;
  case Code::fileTooLarge:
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
    return "No media block from this operation remains in the PR description. Failed files: " +
           joined(error.failedFiles(), ", ") + ". " + text;
  case Code::uploadIncomplete:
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
  return "Unexpected error: " + std::string(error.what());
}

void MCPToolbox::recordConnection(std::string_view client) const {
  if (!evidenceTools_.folder())
    return;
  try {
    EvidenceCaseStore(*evidenceTools_.folder()).recordAgentConnection(client);
  } catch (...) {
    // The record only tells the desktop app who connected last; a folder that
    // cannot take it must not fail the agent's initialize.
  }
}

} // namespace kestrova
