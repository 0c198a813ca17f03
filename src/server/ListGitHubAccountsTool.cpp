#include "kit/github/GitHubAccountDirectory.h"
#include "kit/github/GitHubPullRequestTarget.h"
#include "server/MCPToolbox.h"

namespace kestrova {

JSONValue MCPToolbox::listGitHubAccounts(const JSONValue &arguments) const {
  const GitHubAccountDirectory directory(*runner_);
  JSONValue accounts = JSONValue::array();
  for (const GitHubAccount &account : directory.accounts())
    accounts.append(JSONValue::object({{"login", account.login}, {"active", account.isActive}}));
  JSONValue result = JSONValue::object({{"accounts", std::move(accounts)}});

  const JSONValue *pullRequest = arguments["pull_request"];
  if (!pullRequest || !pullRequest->stringValue())
    return result;
  const GitHubPullRequestTarget target =
      GitHubPullRequestTarget::parse(*pullRequest->stringValue());
  result.set("pull_request", target.url());

  // The upload account is a hint: when it cannot be determined the listing
  // still stands, and the agent learns why only when it publishes.
  JSONValue uploadAccount;
  try {
    uploadAccount = directory.account(target, directory.accounts(), std::nullopt).login;
  } catch (const std::exception &) {
  }
  result.set("upload_account", std::move(uploadAccount));
  return result;
}

} // namespace kestrova
