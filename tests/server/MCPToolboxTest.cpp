/*
 * Pins down what MCPToolbox shows to agents. definitions() must give exact JSON schemas for every
 * media and case tool. message() must turn each GitHubCLIError into its sentence. Other checks:
 * errors compare by both case and payload; the configured GitHub host appears in sentences and
 * descriptions; tool names match case-sensitively; and isValidHostName accepts plain DNS names
 * only. Schemas are compared as compact serializations with sorted keys, so any change in wording,
 * key, type, enum or required list fails. The tool helper searches the definitions array by name.
 */
#include "server/MCPToolbox.h"

#include "kit/github/GitHubHost.h"
#include "server/MediaToolError.h"
#include "support/FakeGitHubCommandRunner.h"

#include <gtest/gtest.h>

using namespace kestrova;
using Code = GitHubCLIError::Code;

namespace {

// Linear search by exact name. On a miss it records a failure and returns a static empty value.
// Being static, that value stays valid after return, so callers can still serialize it.
const JSONValue &tool(const JSONValue &definitions, std::string_view name) {
  for (const JSONValue &definition : *definitions.arrayValue())
    if (*definition["name"]->stringValue() == name)
      return definition;
  static const JSONValue none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

} // namespace

// list_github_accounts requires nothing. prepare_media requires only files, with max_width,
// output_directory and quality optional. add_media_to_pull_request requires pull_request and rows,
// and each row requires files. layout is limited to table and sections. The host name in the first
// description comes from the GitHub host setting, checked in HostSettingReachesTheHostTexts.
TEST(MCPToolboxTest, MediaToolSchemasAreExact) {
  const JSONValue definitions = MCPToolbox::definitions();
  EXPECT_EQ(
      tool(definitions, "list_github_accounts").serialized(false),
      R"({"description":"List the github.com accounts the GitHub CLI is signed in to. Pass pull_request to also learn which account Kestrova would upload with.","inputSchema":{"properties":{"pull_request":{"description":"Pull request URL or OWNER/REPO#NUMBER.","type":"string"}},"required":[],"type":"object"},"name":"list_github_accounts"})");
  EXPECT_EQ(
      tool(definitions, "prepare_media").serialized(false),
      R"({"description":"Compress screenshots to JPEG the way Kestrova does (PNG, JPEG, HEIC, TIFF; capped width, never upscaled). GIF, WebP, and video files are passed through. Returns the prepared file paths and sizes. Nothing is uploaded.","inputSchema":{"properties":{"files":{"description":"Absolute paths of the media files.","items":{"type":"string"},"type":"array"},"max_width":{"description":"Widest allowed image in pixels. Default 1200.","type":"integer"},"output_directory":{"description":"Where to write compressed copies. Defaults to a temporary folder.","type":"string"},"quality":{"description":"JPEG quality from 0.1 to 1. Default 0.8.","type":"number"}},"required":["files"],"type":"object"},"name":"prepare_media"})");
  EXPECT_EQ(
      tool(definitions, "add_media_to_pull_request").serialized(false),
      R"({"description":"Upload screenshots, GIFs, or screen recordings to a GitHub pull request as native attachments and append them to its description as a before/after table or labelled sections. A video's player is captioned with its file name, so name recordings meaningfully. The existing description is kept. Picks the signed-in GitHub CLI account that may edit the pull request unless account is given. Set dry_run to preview the Markdown without uploading.","inputSchema":{"properties":{"account":{"description":"GitHub CLI login to upload as. Default: chosen automatically.","type":"string"},"columns":{"description":"Image column titles for the table. Defaults to Before and After for two columns.","items":{"type":"string"},"type":"array"},"compress":{"description":"Compress still images before upload. Default true.","type":"boolean"},"dry_run":{"description":"Return the Markdown and prepared files without contacting GitHub.","type":"boolean"},"heading":{"description":"Markdown line placed above the media, e.g. \"## Screenshots\".","type":"string"},"image_width":{"description":"Display width of each image in pixels. Default 300.","type":"integer"},"label_column":{"description":"Title of the label column. Default empty.","type":"string"},"layout":{"description":"table (default) or sections. Videos play in both; in a table GitHub sizes the player itself.","enum":["table","sections"],"type":"string"},"pull_request":{"description":"Pull request URL or OWNER/REPO#NUMBER.","type":"string"},"rows":{"description":"Groups of media in display order. In a table each row is one line and each file one image column.","items":{"properties":{"files":{"description":"Absolute paths of this row's media files.","items":{"type":"string"},"type":"array"},"label":{"description":"Row or section title, e.g. the screen name.","type":"string"}},"required":["files"],"type":"object"},"type":"array"}},"required":["pull_request","rows"],"type":"object"},"name":"add_media_to_pull_request"})");
}

// caseID is the shared case_id property text, spliced into the add_evidence, get_case and
// publish_case schemas so all three must describe it identically.
TEST(MCPToolboxTest, CaseToolSchemasAreExact) {
  const JSONValue definitions = MCPToolbox::definitions();
  const std::string caseID =
      R"("case_id":{"description":"Case UUID returned by create_case or find_cases.","type":"string"})";
  EXPECT_EQ(
      tool(definitions, "find_cases").serialized(false),
      R"({"description":"Find active or archived Before/After cases by repository and branch.","inputSchema":{"properties":{"branch":{"description":"Filter by the full local branch name.","type":"string"},"include_archived":{"description":"Include cases in the archive. Default false.","type":"boolean"},"repository":{"description":"Filter by GitHub OWNER/REPO.","type":"string"}},"required":[],"type":"object"},"name":"find_cases"})");
  // find_cases requires nothing. create_case requires only title. new_case controls whether an
  // existing active case on the same repository and branch is suggested instead of creating
  // another.
  EXPECT_EQ(
      tool(definitions, "create_case").serialized(false),
      R"({"description":"Start a Before/After case explicitly before making a visual change. An active case on the same repository and branch is suggested without creating a duplicate.","inputSchema":{"properties":{"branch":{"description":"Full local branch name.","type":"string"},"new_case":{"description":"Create a separate case even if this branch already has one. Default false.","type":"boolean"},"repository":{"description":"GitHub OWNER/REPO.","type":"string"},"ticket":{"description":"Optional issue key.","type":"string"},"title":{"description":"Name of the change or scenario.","type":"string"}},"required":["title"],"type":"object"},"name":"create_case"})");
  // add_evidence requires case_id, slot and file, and limits slot to before or after.
  // matching_evidence_id is optional.
  EXPECT_EQ(
      tool(definitions, "add_evidence").serialized(false),
      R"({"description":"Copy a screenshot or recording into an existing case. Capture before changing code and add the after recording or screenshot to the same case. Changes invalidate approval.","inputSchema":{"properties":{"caption":{"description":"Optional plain-text label for this item.","type":"string"},)" +
          caseID +
          R"(,"file":{"description":"Absolute path to an image, MP4 or MOV file.","type":"string"},"matching_evidence_id":{"description":"Optional ID of the matching opposite-slot item of the same kind. Use this for out-of-order or partial pairs.","type":"string"},"slot":{"enum":["before","after"],"type":"string"}},"required":["case_id","slot","file"],"type":"object"},"name":"add_evidence"})");
  EXPECT_EQ(
      tool(definitions, "get_case").serialized(false),
      R"({"description":"Read case status and the exact effective files and captions, including human edits. A human approves the current comparison in Kestrova.","inputSchema":{"properties":{)" +
          caseID + R"(},"required":["case_id"],"type":"object"},"name":"get_case"})");
  // publish_case requires case_id and pull_request. account and resume_only are optional.
  EXPECT_EQ(
      tool(definitions, "publish_case").serialized(false),
      R"({"description":"Publish a human-approved case to a GitHub pull request. Use get_case first and only call this tool when the user asks to publish. A draft is refused before contacting GitHub.","inputSchema":{"properties":{"account":{"description":"GitHub CLI login to use. Default: chosen automatically.","type":"string"},)" +
          caseID +
          R"(,"pull_request":{"description":"GitHub pull request URL or OWNER/REPO#NUMBER.","type":"string"},"resume_only":{"description":"Verify or resume the current media block without creating a new one. Defaults to true after an uncertain attempt.","type":"boolean"}},"required":["case_id","pull_request"],"type":"object"},"name":"publish_case"})");
}

TEST(MCPToolboxTest, EveryGitHubErrorHasItsSentence) {
  struct Case {
    GitHubCLIError error;
    std::string_view message;
  };
  // Each code has a fixed sentence, and payloads are placed inside it or appended. A detail is
  // added after a space, so an empty detail still leaves a trailing space, as in
  // accountCheckFailed(""). fileTooLarge's number is shown in MiB. File lists are joined with ", "
  // in the given order.
  const Case cases[] = {
      {GitHubCLIError::accountNotFound("octo"),
       "GitHub CLI has no signed-in account named octo. Call list_github_accounts."},
      {GitHubCLIError::accountCheckFailed("HTTP 502"),
       "GitHub did not confirm account access. Check connectivity and authentication, then retry. "
       "HTTP 502"},
      {GitHubCLIError::accountCheckFailed(""), "GitHub did not confirm account access. Check "
                                               "connectivity and authentication, then retry. "},
      {GitHubCLIError::fileTooLarge("clip.mov", 100),
       "clip.mov exceeds the 100 MiB attachment limit. Re-export it at a smaller size."},
      {GitHubCLIError::descriptionTooLong(65536),
       "The final PR description would exceed 65536 characters. Shorten the description or "
       "generate a preview with shorter labels and headings."},
      {GitHubCLIError::stagedDescriptionTooLong(65536),
       "The PR contains the uploaded files, but the final description would exceed 65536 "
       "characters. Shorten the text outside the pending media block on GitHub, then retry with "
       "the same case and pull request."},
      {GitHubCLIError::pullRequestUnreadable("no such PR"),
       "Could not read the pull request. no such PR"},
      {GitHubCLIError::publicationUnverified(""),
       "Publication could not be verified. Inspect the pull request. If the media block is still "
       "unfinished, retry with the same files and layout. "},
      {GitHubCLIError::uploadFailed({"a.png", "b.mov"}, "x"),
       "No media block from this operation remains in the PR description. Failed files: a.png, "
       "b.mov. x"},
      {GitHubCLIError::uploadIncomplete({"b.mov"}, ""),
       "The PR has a recoverable media block. Retry with the same files and layout to upload the "
       "remaining files: b.mov. "},
      {GitHubCLIError(Code::cliUnavailable), "GitHub CLI (gh) was not found. Install it from "
                                             "https://cli.github.com and run gh auth login."},
      {GitHubCLIError(Code::unsupportedCLI), "Update GitHub CLI to a version that supports gh auth "
                                             "status --json and gh pr edit --attach."},
      {GitHubCLIError(Code::notAuthenticated),
       "GitHub CLI is not signed in to github.com. Run gh auth login."},
      {GitHubCLIError(Code::noAccountWithAccess),
       "Uploading attachments requires push access. Check the selected account and repository "
       "permissions."},
      {GitHubCLIError(Code::invalidTarget),
       "pull_request must be https://github.com/OWNER/REPO/pull/NUMBER or OWNER/REPO#NUMBER."},
      {GitHubCLIError(Code::invalidFiles),
       "Could not stage the media. Check the files and remove any duplicate local media references "
       "or reserved Kestrova markers from the heading and labels."},
      {GitHubCLIError(Code::tooManyFiles), "GitHub accepts at most 50 attachments per upload."},
      {GitHubCLIError(Code::unsupportedMedia),
       "GitHub attachments must be PNG, JPEG, GIF, WebP, MP4, MOV, or WebM."},
      {GitHubCLIError(Code::referenceConflict), "The pull request description already references a "
                                                "local media path that GitHub CLI would rewrite."},
      {GitHubCLIError(Code::publicationInProgress),
       "A publication is already in progress for this pull request. Let it finish, then retry the "
       "same request."},
      {GitHubCLIError(Code::unfinishedPublication),
       "The pull request contains an unfinished media block from a different upload. Inspect it "
       "before retrying."},
      {GitHubCLIError(Code::publicationConflict),
       "The expected Kestrova block changed or is missing. Inspect the pull request description "
       "before proceeding."},
      {GitHubCLIError(Code::previewChanged),
       "The target, layout, or file contents differ from the preview. Check the files and layout "
       "before retrying."},
      {GitHubCLIError(Code::commandTimedOut),
       "GitHub CLI timed out. Check connectivity and retry."},
  };
  for (const Case &c : cases) {
    // Each case is labelled in the trace by the error's what() text.
    SCOPED_TRACE(c.error.what());
    EXPECT_EQ(MCPToolbox::message(c.error), c.message);
  }
}

TEST(MCPToolboxTest, ErrorsCompareByCaseAndPayload) {
  // Equal case and payload compare equal. Reordered file lists differ, and so do different cases
  // with the same payload.
  EXPECT_EQ(GitHubCLIError::uploadIncomplete({"a", "b"}, "x"),
            GitHubCLIError::uploadIncomplete({"a", "b"}, "x"));
  EXPECT_NE(GitHubCLIError::uploadIncomplete({"a", "b"}, "x"),
            GitHubCLIError::uploadIncomplete({"b", "a"}, "x"));
  EXPECT_NE(GitHubCLIError::uploadIncomplete({"a"}, "x"), GitHubCLIError::uploadFailed({"a"}, "x"));
  EXPECT_NE(GitHubCLIError::accountNotFound("a"), GitHubCLIError::accountCheckFailed("a"));
}

TEST(MCPToolboxTest, HostSettingReachesTheHostTexts) {
  // The host is a global setting read by both message() and definitions(). EXPECT rather than
  // ASSERT is used, so the reset below always runs and later tests see the default host.
  setGitHubHost("github.example.com");
  EXPECT_EQ(MCPToolbox::message(GitHubCLIError(Code::invalidTarget)),
            "pull_request must be https://github.example.com/OWNER/REPO/pull/NUMBER or "
            "OWNER/REPO#NUMBER.");
  EXPECT_EQ(MCPToolbox::message(GitHubCLIError(Code::notAuthenticated)),
            "GitHub CLI is not signed in to github.example.com. Run gh auth login.");
  EXPECT_TRUE(tool(MCPToolbox::definitions(), "list_github_accounts")["description"]
                  ->stringValue()
                  ->starts_with("List the github.example.com accounts"));
  setGitHubHost(std::string(defaultGitHubHost));
}

TEST(MCPToolboxTest, ToolNamesAreCaseSensitive) {
  MCPToolbox toolbox(std::make_shared<test::FakeGitHubCommandRunner>(), "/nonexistent",
                     std::nullopt);
  // An empty name and a JSON-RPC method name are unknown tools too. result throws MediaToolError
  // with "Unknown tool: " followed by the name exactly as given.
  for (std::string_view name : {"Prepare_media", "GET_CASE", "", "tools/list"}) {
    SCOPED_TRACE(name);
    try {
      toolbox.result(name, JSONValue::object());
      ADD_FAILURE() << "expected a failure";
    } catch (const MediaToolError &error) {
      EXPECT_EQ(error.message(), "Unknown tool: " + std::string(name));
    }
  }
}

TEST(MCPToolboxTest, HostNamesAreValidated) {
  for (std::string_view host :
       {"github.com", "github.example.com", "ghe-1.corp.example", "localhost", "a.b-c.d"})
    EXPECT_TRUE(isValidHostName(host)) << host;
  // Rejected: the empty string, schemes, slashes, ports, user parts, labels that start or end with
  // a hyphen, empty labels, IPv4 addresses, spaces, non-ASCII letters and a trailing line feed.
  // Accepted: dotted labels of ASCII letters, digits and hyphens, including a single label such as
  // localhost.
  for (std::string_view host :
       {"", "https://github.com", "github.com/", "github.com:443", "user@github.com", "-bad.com",
        "bad-.com", "a..b", ".com", "10.0.0.1", "git hub.com", "gïthub.com", "github.com\n"})
    EXPECT_FALSE(isValidHostName(host)) << host;
}
