/*
 * Tests the list_github_accounts tool through MCPToolbox, against a fake gh state that holds
 * accounts and push permissions and records every command line. signIn seeds one active account,
 * one inactive account and one failing sign-in. listing runs the tool and returns either compact
 * JSON or the failure message prefixed with "error: ". The checks cover: usable accounts listed
 * active first; pull_request references normalized to a canonical URL; the upload account chosen
 * among accounts with push access, or null when none can be confirmed; and failure sentences. The
 * last test goes through MCPServer.response to check that the text and structured forms of the
 * result agree.
 */
#include "server/MCPServer.h"
#include "server/MCPToolbox.h"
#include "server/MediaToolError.h"
#include "server/ProcessGitHubCommandRunner.h"
#include "support/FakeGitHubCommandRunner.h"
#include "support/FakeGitHubState.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kestrova;
using test::FakeGitHubAccount;

namespace {

/// The tool's result as compact JSON, or the agent's sentence when it fails.
std::string listing(const std::shared_ptr<const GitHubCommandRunning> &runner,
                    std::string_view arguments = "{}") {
  // The toolbox gets the runner, a path that does not exist, and no cases folder (nullopt).
  const MCPToolbox toolbox(runner, "/nonexistent/kestrova-mcp", std::nullopt);
  try {
    // Dereferences the decoded arguments, so each caller passes valid JSON text.
    return toolbox.result("list_github_accounts", *JSONValue::decode(arguments)).serialized(false);
  } catch (const MediaToolError &error) {
    // Only MediaToolError is turned into text. The "error: " prefix keeps a failure from matching
    // an expected JSON result.
    return "error: " + error.message();
  }
}

/// bob (active) and alice (inactive) may push to octo/demo; an expired
/// sign-in is listed by gh too.
void signIn(test::FakeGitHubState &gh) {
  gh.addAccount(FakeGitHubAccount("alice").inactive());
  // "stale" is inactive and its check fails, so it must not appear in the listing.
  gh.addAccount(FakeGitHubAccount("stale").inactive().failing("error", "token is invalid"));
  gh.addAccount(FakeGitHubAccount("bob"));
  gh.setPermission("alice", "octo/demo", true);
  gh.setPermission("bob", "octo/demo", true);
}

// Expected listing: bob first because he is active, alice after him, and stale left out.
const std::string accounts =
    R"("accounts":[{"active":true,"login":"bob"},{"active":false,"login":"alice"}])";

} // namespace

TEST(ListGitHubAccountsToolTest, ListsUsableAccountsActiveFirst) {
  test::FakeGitHubState gh;
  signIn(gh);
  // A pull_request value that is not a string (a number, null or an array) is treated as absent,
  // so neither pull_request nor upload_account appears in the result.
  for (std::string_view arguments : {"{}", R"({"pull_request":12})", R"({"pull_request":null})",
                                     R"({"pull_request":["octo/demo#12"]})"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(listing(gh.runner(), arguments), "{" + accounts + "}");
  }
  // Listing only: no permission query ran.
  for (const std::vector<std::string> &line : gh.commandLines())
    EXPECT_EQ(line[0], "auth");
}

TEST(ListGitHubAccountsToolTest, NamesTheUploadAccountForAPullRequest) {
  test::FakeGitHubState gh;
  signIn(gh);
  // Surrounding spaces are trimmed and the leading zero in "012" is dropped, so the reference
  // becomes the canonical URL of pull request 12. Bob, the active account with push access, is
  // chosen.
  EXPECT_EQ(
      listing(gh.runner(), R"({"pull_request":" octo/demo#012 "})"),
      "{" + accounts +
          R"(,"pull_request":"https://github.com/octo/demo/pull/12","upload_account":"bob"})");

  // Once bob loses push access, the choice falls to alice, while bob still comes first in
  // accounts. A URL ending in /files is accepted and normalized.
  gh.setPermission("bob", "octo/demo", false);
  EXPECT_EQ(
      listing(gh.runner(), R"({"pull_request":"https://github.com/octo/demo/pull/12/files"})"),
      "{" + accounts +
          R"(,"pull_request":"https://github.com/octo/demo/pull/12","upload_account":"alice"})");
}

TEST(ListGitHubAccountsToolTest, UnknownUploadAccountIsNull) {
  test::FakeGitHubState gh;
  signIn(gh);
  // No account has permission on octo/secret, so upload_account is null rather than an error.
  const std::string unreachable =
      "{" + accounts +
      R"(,"pull_request":"https://github.com/octo/secret/pull/1","upload_account":null})";
  EXPECT_EQ(listing(gh.runner(), R"({"pull_request":"octo/secret#1"})"), unreachable);

  // A network fault during the permission query also yields null, not a failure.
  gh.setFault("permissionNetworkError");
  EXPECT_EQ(listing(gh.runner(), R"({"pull_request":"octo/secret#1"})"), unreachable);

  // The second listing, made for the choice, fails: still only a null.
  test::FakeGitHubCommandRunner scripted;
  int listings = 0;
  // The first auth status call succeeds with a single account. Later calls exit with status 1, so
  // the listing succeeds and the later lookup fails.
  scripted.answer({"auth", "status"}, [&](const test::RecordedCommand &) {
    return ++listings == 1
               ? GitHubCommandOutput{0,
                                     R"({"hosts":{"github.com":[{"state":"success","active":true,"login":"bob"}]}})",
                                     ""}
               : GitHubCommandOutput{1, "", "HTTP 502"};
  });
  // The scripted runner lives on the stack, so the shared_ptr gets a deleter that does nothing and
  // ownership stays with the test.
  auto shared = std::shared_ptr<test::FakeGitHubCommandRunner>(&scripted, [](auto *) {});
  EXPECT_EQ(
      listing(shared, R"({"pull_request":"octo/secret#1"})"),
      R"({"accounts":[{"active":true,"login":"bob"}],"pull_request":"https://github.com/octo/secret/pull/1","upload_account":null})");
}

TEST(ListGitHubAccountsToolTest, ABadReferenceFailsAfterTheListing) {
  test::FakeGitHubState gh;
  signIn(gh);
  EXPECT_EQ(listing(gh.runner(), R"({"pull_request":"octo/demo"})"),
            "error: pull_request must be https://github.com/OWNER/REPO/pull/NUMBER or "
            "OWNER/REPO#NUMBER.");
  // Only one command ran: the reference is rejected after the listing and before any permission
  // query.
  EXPECT_EQ(gh.commandLines().size(), 1u);
}

TEST(ListGitHubAccountsToolTest, ListingFailuresReachTheAgent) {
  test::FakeGitHubState gh;
  // With no accounts signed in, listing alone fails with the not-signed-in sentence.
  EXPECT_EQ(listing(gh.runner()),
            "error: GitHub CLI is not signed in to github.com. Run gh auth login.");
  gh.addAccount(FakeGitHubAccount("bob"));
  // This fault gives the update-GitHub-CLI sentence even when a pull request is passed.
  gh.setFault("authStatusUnknownJSON");
  EXPECT_EQ(listing(gh.runner(), R"({"pull_request":"octo/demo#1"})"),
            "error: Update GitHub CLI to a version that supports gh auth status --json and gh pr "
            "edit --attach.");
}

TEST(ListGitHubAccountsToolTest, MissingGhIsExplained) {
  // The not-found sentence cannot be expected when gh is present in one of these common install
  // folders, so the test is skipped there.
  for (const char *folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"})
    if (::access((std::string(folder) + "/gh").c_str(), X_OK) == 0)
      GTEST_SKIP() << "gh is installed in " << folder;
  test::ScopedTemporaryFolder empty;
  // The runner gets a PATH containing only an empty temporary folder.
  EXPECT_EQ(listing(std::make_shared<ProcessGitHubCommandRunner>(
                std::map<std::string, std::string>{{"PATH", empty.path().string()}})),
            "error: GitHub CLI (gh) was not found. Install it from https://cli.github.com and run "
            "gh auth login.");
}

// A successful tools/call carries the tool result as structuredContent, with isError false and one
// text item holding the same result in pretty form.
TEST(MCPServerTest, SuccessfulCallCarriesItsResultAsTextAndStructure) {
  test::FakeGitHubState gh;
  signIn(gh);
  const MCPServer server(MCPToolbox(gh.runner(), "/nonexistent/kestrova-mcp", std::nullopt),
                         "1.0.0");
  const std::optional<std::string> line = server.response(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_github_accounts","arguments":{"pull_request":"octo/demo#12"}}})");
  ASSERT_TRUE(line);
  const std::optional<JSONValue> response = JSONValue::decode(*line);
  ASSERT_TRUE(response);
  const JSONValue result = test::member(*response, "result");
  const JSONValue structured = test::member(result, "structuredContent");
  EXPECT_EQ(
      structured.serialized(false),
      "{" + accounts +
          R"(,"pull_request":"https://github.com/octo/demo/pull/12","upload_account":"bob"})");
  EXPECT_EQ(test::member(result, "isError"), JSONValue(false));
  const JSONValue content = test::member(result, "content");
  ASSERT_TRUE(content.arrayValue());
  ASSERT_EQ(content.arrayValue()->size(), 1u);
  EXPECT_EQ(test::member(content.arrayValue()->front(), "type"), JSONValue("text"));
  EXPECT_EQ(test::member(content.arrayValue()->front(), "text"),
            JSONValue(structured.serialized(/*pretty=*/true)));
  // Makes sure pretty and compact output differ, so the text comparison above really tells the two
  // forms apart.
  EXPECT_NE(structured.serialized(true), structured.serialized(false));
}
