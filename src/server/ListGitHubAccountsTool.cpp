/*
 * Implements list_github_accounts. It lists each account the GitHub CLI directory reports, with
 * its login and active flag. When a pull request is given, it also returns that pull request's URL
 * and the login an upload would use, or null when none can be chosen.
 */
#include "server/ListGitHubAccountsTool.h"

#include "kit/github/GitHubAccountDirectory.h"
#include "kit/github/GitHubHost.h"
#include "kit/github/GitHubPullRequestTarget.h"
#include "server/ToolContext.h"
#include "server/ToolSchema.h"

namespace kestrova {

ListGitHubAccountsTool::Arguments
ListGitHubAccountsTool::Arguments::read(const JSONValue &arguments) {
  return {.pullRequest = stringArgumentCopy(arguments, "pull_request")};
}

JSONValue ListGitHubAccountsTool::definition() {
  return toolDefinition(name,
                        "List the " + gitHubHost() +
                            " accounts the GitHub CLI is signed in to. Pass pull_request to "
                            "also learn which account Kestrova would upload with.",
                        {{"pull_request", pullRequestProperty()}}, {});
}

JSONValue ListGitHubAccountsTool::run(const Arguments &arguments, const ToolContext &context) {
  const GitHubAccountDirectory directory(context.runner);
  JSONValue accounts = JSONValue::array();
  for (const GitHubAccount &account : directory.accounts())
    accounts.append(JSONValue::object({{"login", account.login}, {"active", account.isActive}}));
  JSONValue result = JSONValue::object({{"accounts", std::move(accounts)}});

  // Without pull_request the reply has only accounts, with no pull_request or upload_account keys.
  if (!arguments.pullRequest)
    return result;
  const GitHubPullRequestTarget target = GitHubPullRequestTarget::parse(*arguments.pullRequest);
  // The URL comes from the parsed target, so either accepted form of pull_request is echoed as one
  // URL.
  result.set("pull_request", target.url());

  // The upload account is a hint: when it cannot be determined the listing
  // still stands, and the agent learns why only when it publishes.
  JSONValue uploadAccount;
  try {
    // Any exception here leaves uploadAccount default-constructed, which the reply carries as
    // null.
    uploadAccount = directory.account(target, directory.accounts(), std::nullopt).login;
  } catch (const std::exception &) {
  }
  // Once a pull request is given, upload_account is always present, so null means it could not be
  // chosen rather than that it was not asked for.
  result.set("upload_account", std::move(uploadAccount));
  return result;
}

} // namespace kestrova
