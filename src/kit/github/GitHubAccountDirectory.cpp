/*
 * Lists the gh CLI's signed-in accounts for the configured GitHub host and picks one that may push
 * to a pull request's repository. accountStatuses reads the JSON of gh auth status through
 * statusEntries and entry, accounts keeps only the usable ones, and account asks canPush of each
 * candidate in turn. Every gh call goes through runner_, and failures reach callers as
 * GitHubCLIError.
 */
#include "kit/github/GitHubAccountDirectory.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCommandRunning.h"
#include "kit/github/GitHubHost.h"
#include "kit/github/GitHubPullRequestTarget.h"
#include "kit/support/JSONValue.h"
#include "kit/support/Text.h"
#include "kit/support/Unicode.h"

#include <algorithm>

namespace kestrova {

namespace {

// An entry needs a string state, a boolean active and a string login. If any of them is missing or
// has another type, the whole entry is unreadable and nullopt is returned.
std::optional<GitHubAuthStatusEntry> entry(const JSONValue &value) {
  const JSONValue *state = value["state"];
  const JSONValue *active = value["active"];
  const JSONValue *login = value["login"];
  if (!state || !state->stringValue() || !active || !active->boolValue() || !login ||
      !login->stringValue())
    return std::nullopt;
  GitHubAuthStatusEntry result{std::string(*state->stringValue()), *active->boolValue(),
                               std::string(*login->stringValue()), std::nullopt};
  // An optional member may be null; any other type makes the entry unreadable.
  if (const JSONValue *error = value["error"]; error && !error->isNull()) {
    if (!error->stringValue())
      return std::nullopt;
    result.error = *error->stringValue();
  }
  return result;
}

} // namespace

// Returns nullopt when the document is not JSON, has no hosts object, or holds any unreadable
// entry. An empty vector means the host has no entries or is not listed at all.
std::optional<std::vector<GitHubAuthStatusEntry>>
GitHubAccountDirectory::statusEntries(std::string_view document, std::string_view host) {
  std::optional<JSONValue> root = JSONValue::decode(document);
  if (!root)
    return std::nullopt;
  const JSONValue *hosts = (*root)["hosts"];
  if (!hosts || !hosts->objectValue())
    return std::nullopt;
  std::vector<GitHubAuthStatusEntry> result;
  // Every host's entries must be readable, not only those of our host.
  for (const auto &[name, entries] : *hosts->objectValue()) {
    if (!entries.arrayValue())
      return std::nullopt;
    for (const JSONValue &value : *entries.arrayValue()) {
      std::optional<GitHubAuthStatusEntry> read = entry(value);
      if (!read)
        return std::nullopt;
      // Host names are compared exactly, with no case folding.
      if (name == host)
        result.push_back(std::move(*read));
    }
  }
  return result;
}

std::vector<GitHubAccount> GitHubAccountDirectory::accountStatuses() const {
  // gh's exit status says little here: it is 1 whenever any account of any
  // host has a problem, so only the outputs are read.
  GitHubCommandOutput output =
      runner_->output({"auth", "status", "--hostname", gitHubHost(), "--json", "hosts"},
                      std::nullopt, std::nullopt);
  std::optional<std::vector<GitHubAuthStatusEntry>> entries =
      statusEntries(output.standardOutput, gitHubHost());
  if (!entries) {
    std::string detail(trimmingWhitespaceAndNewlines(output.standardError));
    // If the output is unreadable and the error mentions an unknown --json flag, it is reported as
    // an unsupported CLI. Any other unreadable output is reported as a failed account check,
    // carrying the trimmed error text.
    if (containsIgnoringASCIICase(detail, "unknown flag: --json"))
      throw GitHubCLIError(GitHubCLIError::Code::unsupportedCLI);
    throw GitHubCLIError::accountCheckFailed(detail);
  }

  std::vector<GitHubAccount> accounts;
  for (const GitHubAuthStatusEntry &entry : *entries)
    accounts.push_back({entry.login, entry.active, entry.state == "success"});

  bool anyUsable = std::any_of(accounts.begin(), accounts.end(),
                               [](const GitHubAccount &account) { return account.isAvailable; });
  if (!anyUsable) {
    // An expired sign-in only makes that account unusable; any other error
    // (the network, GitHub itself) means the listing cannot be trusted.
    for (const GitHubAuthStatusEntry &entry : *entries) {
      // Entries without error text are skipped. If the loop ends without throwing, the list is
      // returned, possibly with no available account, and accounts then rejects it.
      if (!entry.error || entry.error->empty())
        continue;
      if (!containsIgnoringASCIICase(*entry.error, "token is invalid") &&
          !containsIgnoringASCIICase(*entry.error, "HTTP 401"))
        throw GitHubCLIError::accountCheckFailed(*entry.error);
    }
  }

  // Moves active accounts to the front and keeps gh's order within each group, so inactive a,
  // active b, inactive c become b, a, c. account therefore tries the active account first.
  std::stable_partition(accounts.begin(), accounts.end(),
                        [](const GitHubAccount &account) { return account.isActive; });
  return accounts;
}

// Throws notAuthenticated when no listed account is available, so callers never receive an empty
// list.
std::vector<GitHubAccount> GitHubAccountDirectory::accounts() const {
  std::vector<GitHubAccount> usable = accountStatuses();
  std::erase_if(usable, [](const GitHubAccount &account) { return !account.isAvailable; });
  if (usable.empty())
    throw GitHubCLIError(GitHubCLIError::Code::notAuthenticated);
  return usable;
}

bool GitHubAccountDirectory::canPush(const GitHubPullRequestTarget &target,
                                     const GitHubAccount &account) const {
  GitHubCommandOutput output =
      runner_->output({"api", "repos/" + target.repository(), "--jq", ".permissions.push"},
                      account.login, std::nullopt);
  // Any successful output other than true, such as false or null, counts as no push access.
  if (output.succeeded())
    return trimmingWhitespaceAndNewlines(output.standardOutput) == "true";
  std::string detail(trimmingWhitespaceAndNewlines(output.standardError));
  // A 404 means the repository is not visible to this account, which also gives false instead of
  // an error.
  if (detail.find("HTTP 404") != std::string::npos)
    return false;
  throw GitHubCLIError::accountCheckFailed(detail);
}

GitHubAccount GitHubAccountDirectory::account(const GitHubPullRequestTarget &target,
                                              const std::vector<GitHubAccount> &accounts,
                                              const std::optional<std::string> &preferred) const {
  // A named account is matched ignoring ASCII case and is never replaced by another. If it is
  // absent the call throws accountNotFound, and if it cannot push it throws noAccountWithAccess.
  if (preferred) {
    auto found = std::find_if(accounts.begin(), accounts.end(), [&](const GitHubAccount &account) {
      return equalsIgnoringASCIICase(account.login, *preferred);
    });
    if (found == accounts.end())
      throw GitHubCLIError::accountNotFound(*preferred);
    if (!canPush(target, *found))
      throw GitHubCLIError(GitHubCLIError::Code::noAccountWithAccess);
    return *found;
  }

  // One account's failed check does not stop the search: another account
  // may still be able to push. Only when none can is the last failure told.
  std::optional<GitHubCLIError> remembered;
  for (const GitHubAccount &candidate : accounts) {
    try {
      if (canPush(target, candidate))
        return candidate;
    } catch (const GitHubCLIError &error) {
      // Only the last thrown error is kept. If some accounts answered false and one threw, that
      // error is thrown rather than noAccountWithAccess.
      remembered = error;
    }
  }
  if (remembered)
    throw *remembered;
  throw GitHubCLIError(GitHubCLIError::Code::noAccountWithAccess);
}

GitHubAccount GitHubAccountDirectory::account(const GitHubPullRequestTarget &target,
                                              const std::optional<std::string> &preferred) const {
  // Runs gh auth status afresh on every call, then chooses among the usable accounts as above.
  return account(target, accounts(), preferred);
}

} // namespace kestrova
