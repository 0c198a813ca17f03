/*
 * Tests GitHubAccountDirectory, which reads gh's JSON auth status for the github.com host, lists
 * accounts with their active and usable flags, and picks an account that may push by running gh
 * api as each account in turn. Most tests drive it through FakeGitHubState behind a
 * ProcessGitHubCommandRunner and read back the commands gh logged. Others script exact outputs
 * with FakeGitHubCommandRunner. The expected GitHubCLIError values fix which failure wins among
 * sign-in problems, an unsupported gh, unreadable documents, a missing preferred login, failed
 * checks and no push access.
 */
#include "kit/github/GitHubAccountDirectory.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubPullRequestTarget.h"
#include "server/ProcessGitHubCommandRunner.h"
#include "support/FakeGitHubCommandRunner.h"
#include "support/FakeGitHubState.h"

#include <gtest/gtest.h>

using namespace kestrova;
using test::FakeGitHubAccount;
using test::gitHubFailure;
using test::member;
using Code = GitHubCLIError::Code;

namespace {

// gh's wording for a lost connection, used as the exact detail that a failed listing or check must
// carry into accountCheckFailed.
const std::string networkError = "error connecting to api.github.com\ncheck your internet "
                                 "connection or https://githubstatus.com";

/// The stand-in gh behind a real process runner, and a directory on it.
struct StandIn {
  test::FakeGitHubState gh;
  // Members are initialised in declaration order, so gh exists before its runner is taken and the
  // runner exists before directory is built on *runner.
  std::shared_ptr<ProcessGitHubCommandRunner> runner = gh.runner();
  GitHubAccountDirectory directory{*runner};
  // Parsed from the owner/repo#number shorthand; the permission query for it is expected to use
  // repos/octo/demo.
  GitHubPullRequestTarget target = GitHubPullRequestTarget::parse("octo/demo#12");

  /// The logins the permission queries ran as, in order.
  std::vector<std::string> permissionQueries() const {
    std::vector<std::string> logins;
    for (const JSONValue &entry : gh.log()) {
      const JSONValue arguments = member(entry, "arguments");
      // Only commands whose first argument is api count as permission queries, so the auth status
      // calls are skipped.
      if (arguments.arrayValue() && !arguments.arrayValue()->empty() &&
          *arguments.arrayValue()->front().stringValue() == "api") {
        const JSONValue login = member(entry, "tokenAccount");
        // A query run without an account is recorded as (none), so it still shows up in the
        // sequence.
        logins.emplace_back(login.stringValue().value_or("(none)"));
      }
    }
    return logins;
  }
};

// Reduces accounts to their logins, so order checks can ignore the flags.
std::vector<std::string> logins(const std::vector<GitHubAccount> &accounts) {
  std::vector<std::string> names;
  for (const GitHubAccount &account : accounts)
    names.push_back(account.login);
  return names;
}

/// A directory over a scripted gh whose `auth status` prints `document` on
/// standard output and `error` on standard error.
struct Scripted {
  test::FakeGitHubCommandRunner runner;
  GitHubAccountDirectory directory{runner};
  // Every auth status call exits with 1 and the given outputs. The directory must therefore still
  // parse standard output even when gh reports a failure.
  Scripted(std::string document, std::string error = {}) {
    runner.answer({"auth", "status"},
                  GitHubCommandOutput{1, std::move(document), std::move(error)});
  }
};

} // namespace

TEST(GitHubAccountDirectoryTest, ActiveAccountComesFirstAndIsAskedFirst) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("alice").inactive());
  s.gh.addAccount(FakeGitHubAccount("bob"));
  s.gh.setPermission("alice", "octo/demo", true);
  s.gh.setPermission("bob", "octo/demo", true);

  EXPECT_EQ(s.directory.accountStatuses(),
            (std::vector<GitHubAccount>{{"bob", true, true}, {"alice", false, true}}));
  EXPECT_EQ(logins(s.directory.accounts()), (std::vector<std::string>{"bob", "alice"}));
  // bob is active and may push, so he is chosen, and alice is never queried.
  EXPECT_EQ(s.directory.account(s.target, std::nullopt).login, "bob");
  EXPECT_EQ(s.permissionQueries(), std::vector<std::string>{"bob"});
  // Status is asked for the github.com host only, in JSON form. Push access is read from the
  // repository API, filtered with jq to .permissions.push.
  EXPECT_EQ(
      s.gh.commandLines().front(),
      (std::vector<std::string>{"auth", "status", "--hostname", "github.com", "--json", "hosts"}));
  EXPECT_EQ(s.gh.commandLines().back(),
            (std::vector<std::string>{"api", "repos/octo/demo", "--jq", ".permissions.push"}));
}

TEST(GitHubAccountDirectoryTest, ChoiceGoesOnUntilAnAccountMayPush) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("alice").inactive());
  s.gh.addAccount(FakeGitHubAccount("bob"));
  s.gh.addAccount(FakeGitHubAccount("carol").inactive());
  s.gh.setPermission("bob", "octo/demo", false);
  s.gh.setPermission("carol", "octo/demo", true);
  // The search follows the listing order, active account first: bob, then alice, then carol. alice
  // has no permission set and does not end the search.
  EXPECT_EQ(s.directory.account(s.target, std::nullopt), (GitHubAccount{"carol", false, true}));
  EXPECT_EQ(s.permissionQueries(), (std::vector<std::string>{"bob", "alice", "carol"}));
}

TEST(GitHubAccountDirectoryTest, UnusableAccountsAreListedButNeverUsed) {
  StandIn s;
  s.gh.addAccount(
      FakeGitHubAccount("stale").failing("error", "authentication failed: token is invalid"));
  s.gh.addAccount(FakeGitHubAccount("bob").inactive());
  // A failed sign-in still appears in accountStatuses with its third flag false. accounts() leaves
  // it out, so it can never be chosen.
  EXPECT_EQ(s.directory.accountStatuses(),
            (std::vector<GitHubAccount>{{"stale", true, false}, {"bob", false, true}}));
  EXPECT_EQ(s.directory.accounts(), (std::vector<GitHubAccount>{{"bob", false, true}}));
}

TEST(GitHubAccountDirectoryTest, ExpiredSignInsOnlyMeanNotAuthenticated) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("a").failing("error", "The TOKEN IS INVALID for this host"));
  s.gh.addAccount(FakeGitHubAccount("b").inactive().failing("error", ""));
  s.gh.addAccount(FakeGitHubAccount("c").inactive().failing(
      "timeout", "HTTP 401: Bad credentials (https://api.github.com/)"));
  // Token-invalid wording in any letter case, an empty message, and HTTP 401 Bad credentials under
  // a timeout state each mark the account unusable without failing the listing.
  EXPECT_EQ(
      s.directory.accountStatuses(),
      (std::vector<GitHubAccount>{{"a", true, false}, {"b", false, false}, {"c", false, false}}));
  // With no usable account left, accounts() reports notAuthenticated rather than any of the
  // sign-in messages.
  EXPECT_EQ(gitHubFailure([&] { s.directory.accounts(); }), GitHubCLIError(Code::notAuthenticated));
}

TEST(GitHubAccountDirectoryTest, OtherSignInErrorsFailTheListing) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("a").failing("error", "HTTP 401"));
  s.gh.addAccount(FakeGitHubAccount("b").inactive().failing("error", networkError));
  s.gh.addAccount(FakeGitHubAccount("c").inactive().failing("error", "later error"));
  // The bare HTTP 401 on a is not what gets reported. The network error from b is reported ahead
  // of c's later error.
  const GitHubCLIError expected = GitHubCLIError::accountCheckFailed(networkError);
  EXPECT_EQ(gitHubFailure([&] { s.directory.accountStatuses(); }), expected);
  EXPECT_EQ(gitHubFailure([&] { s.directory.accounts(); }), expected);
  EXPECT_EQ(gitHubFailure([&] { s.directory.account(s.target, std::nullopt); }), expected);
}

TEST(GitHubAccountDirectoryTest, SignInErrorsDoNotMatterWhileOneAccountWorks) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("a").failing("error", networkError));
  s.gh.addAccount(FakeGitHubAccount("b").inactive());
  // A sign-in error fails the listing only when no account works. Here b is usable, so a's network
  // error is dropped.
  EXPECT_EQ(logins(s.directory.accounts()), std::vector<std::string>{"b"});
}

TEST(GitHubAccountDirectoryTest, AccountsOfAnotherHostDoNotCount) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("enterprise"), "ghe.example.com");
  // An account on another host never appears, and with nothing left the directory reports that
  // nobody is signed in.
  EXPECT_TRUE(s.directory.accountStatuses().empty());
  EXPECT_EQ(gitHubFailure([&] { s.directory.accounts(); }), GitHubCLIError(Code::notAuthenticated));

  // Even when gh lists other hosts, only the GitHub host's member is read.
  Scripted scripted(
      R"({"hosts":{"ghe.example.com":[{"state":"success","active":true,"login":"x"}],)"
      R"("GitHub.com":[{"state":"success","active":true,"login":"y"}]}})");
  // The host key is matched with its exact letter case, so GitHub.com in capitals is not read
  // either.
  EXPECT_TRUE(scripted.directory.accountStatuses().empty());
  EXPECT_EQ(gitHubFailure([&] { scripted.directory.accounts(); }),
            GitHubCLIError(Code::notAuthenticated));
}

TEST(GitHubAccountDirectoryTest, GhWithoutJSONStatusIsUnsupported) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("a"));
  // The fault makes gh reject the --json flag, which the directory must turn into unsupportedCLI.
  s.gh.setFault("authStatusUnknownJSON");
  EXPECT_EQ(gitHubFailure([&] { s.directory.accounts(); }), GitHubCLIError(Code::unsupportedCLI));

  // The unknown-flag message is recognised in any letter case and with surrounding newlines, even
  // though standard output holds usage text.
  Scripted shouted("Usage: gh auth status", "\nUNKNOWN FLAG: --JSON\n");
  EXPECT_EQ(gitHubFailure([&] { shouted.directory.accountStatuses(); }),
            GitHubCLIError(Code::unsupportedCLI));
}

TEST(GitHubAccountDirectoryTest, UnreadableStatusDocumentsFailWithGhsMessage) {
  const std::string entry = R"({"state":"success","active":true,"login":"a")";
  // Each document is malformed in one way: empty, not JSON, no hosts, hosts not an object, a host
  // that is not an array, an entry without state, a non-boolean active, a non-string login, a
  // non-string error, a non-object entry under another host, or trailing text.
  const std::string_view documents[] = {
      "",
      "not json",
      "{}",
      R"({"hosts":[]})",
      R"({"hosts":{"github.com":{}}})",
      R"({"hosts":{"github.com":[{"active":true,"login":"a"}]}})",
      R"({"hosts":{"github.com":[{"state":"success","active":"yes","login":"a"}]}})",
      R"({"hosts":{"github.com":[{"state":"success","active":true,"login":7}]}})",
      R"({"hosts":{"github.com":[{"state":"success","active":true,"login":"a","error":5}]}})",
      R"({"hosts":{"github.com":[{"state":"success","active":true,"login":"a"}],"other":[1]}})",
      R"({"hosts":{"github.com":[{"state":"success","active":true,"login":"a"}]}} trailing)",
  };
  for (std::string_view document : documents) {
    SCOPED_TRACE(document);
    // Standard error is trimmed of surrounding spaces and newlines before it becomes the failure
    // detail.
    Scripted scripted(std::string(document), "  HTTP 502: Server Error \n");
    EXPECT_EQ(gitHubFailure([&] { scripted.directory.accountStatuses(); }),
              GitHubCLIError::accountCheckFailed("HTTP 502: Server Error"));
  }
  // With nothing on standard error, the failure carries an empty detail.
  Scripted silent("garbage");
  EXPECT_EQ(gitHubFailure([&] { silent.directory.accountStatuses(); }),
            GitHubCLIError::accountCheckFailed(""));
  // Unknown members, a null error and extra top-level members are all accepted.
  Scripted tolerated(R"({"hosts":{"github.com":[{"state":"success","active":false,"login":"a",)"
                     R"("error":null,"extra":{}}]},"more":1})");
  EXPECT_EQ(tolerated.directory.accountStatuses(),
            (std::vector<GitHubAccount>{{"a", false, true}}));
}

TEST(GitHubAccountDirectoryTest, PreferredLoginIsFoundIgnoringLetterCase) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("bob"));
  s.gh.addAccount(FakeGitHubAccount("OctoCat").inactive());
  s.gh.setPermission("octocat", "octo/demo", true);
  // The preferred login is compared without letter case, but the returned account keeps the
  // spelling gh listed.
  EXPECT_EQ(s.directory.account(s.target, std::string("octocat")),
            (GitHubAccount{"OctoCat", false, true}));
  // Only the preferred account is queried, under its listed spelling.
  EXPECT_EQ(s.permissionQueries(), std::vector<std::string>{"OctoCat"});
}

TEST(GitHubAccountDirectoryTest, PreferredLoginMustBeListedAndMayPush) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("bob"));
  s.gh.addAccount(FakeGitHubAccount("carol").inactive());
  s.gh.setPermission("bob", "octo/demo", true);
  s.gh.setPermission("carol", "octo/demo", false);

  // A login absent from the listing fails with the login as given, before any permission query
  // runs.
  EXPECT_EQ(gitHubFailure([&] { s.directory.account(s.target, std::string("Ghost")); }),
            GitHubCLIError::accountNotFound("Ghost"));
  EXPECT_TRUE(s.permissionQueries().empty());
  // A listed preferred account without push access fails outright, with no fallback to bob even
  // though bob may push.
  EXPECT_EQ(gitHubFailure([&] { s.directory.account(s.target, std::string("carol")); }),
            GitHubCLIError(Code::noAccountWithAccess));

  s.gh.setPermission("carol", "octo/demo", "networkError");
  // When the preferred account's own check fails, that error is reported instead of
  // noAccountWithAccess.
  EXPECT_EQ(gitHubFailure([&] { s.directory.account(s.target, std::string("carol")); }),
            GitHubCLIError::accountCheckFailed(networkError));
  EXPECT_EQ(s.permissionQueries(), (std::vector<std::string>{"carol", "carol"}));
}

TEST(GitHubAccountDirectoryTest, NobodyMayPush) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("bob"));
  s.gh.addAccount(FakeGitHubAccount("carol").inactive());
  s.gh.setPermission("bob", "octo/demo", false);
  // A not-found answer counts as having no access, not as a failed check.
  s.gh.setPermission("carol", "octo/demo", "notFound");
  EXPECT_EQ(gitHubFailure([&] { s.directory.account(s.target, std::nullopt); }),
            GitHubCLIError(Code::noAccountWithAccess));
  EXPECT_EQ(s.permissionQueries(), (std::vector<std::string>{"bob", "carol"}));

  // The overload taking an explicit account list, here empty, still fails with noAccountWithAccess
  // and runs no further query.
  EXPECT_EQ(gitHubFailure([&] { s.directory.account(s.target, {}, std::nullopt); }),
            GitHubCLIError(Code::noAccountWithAccess));
  EXPECT_EQ(s.permissionQueries().size(), 2u);
}

TEST(GitHubAccountDirectoryTest, AFailedCheckDoesNotStopTheSearch) {
  StandIn s;
  s.gh.addAccount(FakeGitHubAccount("bob"));
  s.gh.addAccount(FakeGitHubAccount("carol").inactive());
  s.gh.setPermission("bob", "octo/demo", "networkError");
  s.gh.setPermission("carol", "octo/demo", true);
  // bob's failed check does not end the search, and carol is then chosen.
  EXPECT_EQ(s.directory.account(s.target, std::nullopt).login, "carol");

  // When nobody may push, the failed check is what the user needs to know.
  s.gh.setPermission("carol", "octo/demo", false);
  EXPECT_EQ(gitHubFailure([&] { s.directory.account(s.target, std::nullopt); }),
            GitHubCLIError::accountCheckFailed(networkError));
}

TEST(GitHubAccountDirectoryTest, TheLastFailedCheckIsReported) {
  test::FakeGitHubCommandRunner runner;
  // Every api call fails with a message naming the account it ran as, so the reported detail shows
  // whose error survived.
  runner.answer({"api"}, [](const test::RecordedCommand &command) {
    return GitHubCommandOutput{1, "", "failure of " + command.account.value_or("?") + "\n"};
  });
  const GitHubAccountDirectory directory(runner);
  EXPECT_EQ(gitHubFailure([&] {
              // Both checks fail, and the error from b, the account checked last, is reported with
              // its trailing newline trimmed.
              directory.account(GitHubPullRequestTarget::parse("octo/demo#1"),
                                {{"a", true, true}, {"b", false, true}}, std::nullopt);
            }),
            GitHubCLIError::accountCheckFailed("failure of b"));
}

TEST(GitHubAccountDirectoryTest, PushPermissionIsExactlyTrue) {
  struct Case {
    GitHubCommandOutput answer;
    std::optional<bool> canPush; // absent: accountCheckFailed with the trimmed error
  };
  // Only exit 0 with output that trims to exactly lowercase true means push. A Not Found (HTTP
  // 404) error counts as no access only in that exact letter case. Any other failure, including
  // exit 1 with an empty error, is a failed check.
  const Case cases[] = {
      {{0, "true\n", ""}, true},
      {{0, "  true \r\n", ""}, true},
      {{0, "false\n", ""}, false},
      {{0, "True\n", ""}, false},
      {{0, "", ""}, false},
      {{1, "true", "gh: Not Found (HTTP 404)\n"}, false},
      {{1, "", "gh: not found (http 404)\n"}, std::nullopt},
      {{1, "", " HTTP 403: Forbidden \n"}, std::nullopt},
      {{1, "true", ""}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer.standardOutput + "|" + c.answer.standardError);
    test::FakeGitHubCommandRunner runner;
    runner.answer({"api", "repos/octo/demo", "--jq", ".permissions.push"}, c.answer);
    const GitHubAccountDirectory directory(runner);
    const GitHubPullRequestTarget target = GitHubPullRequestTarget::parse("octo/demo#1");
    if (c.canPush) {
      EXPECT_EQ(directory.canPush(target, {"a", true, true}), *c.canPush);
    } else {
      std::string detail = c.answer.standardError;
      // Trims only spaces and newlines, matching what the directory is expected to strip from the
      // error.
      detail.erase(0, detail.find_first_not_of(" \n"));
      detail.erase(detail.find_last_not_of(" \n") + 1);
      EXPECT_EQ(gitHubFailure([&] {
                  directory.canPush(target, {"a", true, true});
                }),
                GitHubCLIError::accountCheckFailed(detail));
    }
    // Each check is one gh call, run as the account's login and with no working directory set.
    ASSERT_EQ(runner.commands().size(), 1u);
    EXPECT_EQ(runner.commands()[0].account, std::optional<std::string>("a"));
    EXPECT_EQ(runner.commands()[0].directory, std::nullopt);
  }
}
