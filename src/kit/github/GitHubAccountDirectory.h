#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

class GitHubCommandRunning;
class GitHubPullRequestTarget;

/// A GitHub CLI login signed in to the GitHub host.
struct GitHubAccount {
  std::string login;        ///< as gh reports it
  bool isActive = false;    ///< gh's active account for the host
  bool isAvailable = false; ///< its stored sign-in works

  const std::string &id() const { return login; }
  friend bool operator==(const GitHubAccount &, const GitHubAccount &) = default;
};

/// One entry of the hosts document that `gh auth status --json hosts` prints.
struct GitHubAuthStatusEntry {
  std::string state; ///< "success" when the sign-in works
  bool active = false;
  std::string login;
  std::optional<std::string> error;
  friend bool operator==(const GitHubAuthStatusEntry &, const GitHubAuthStatusEntry &) = default;
};

/// Lists the GitHub CLI's accounts for the GitHub host and chooses the one a
/// publication runs as: the one asked for, or else the first that may push to
/// the repository. Keeps nothing between calls: every operation asks gh again.
/// Failures are GitHubCLIError, or whatever the runner throws.
class GitHubAccountDirectory {
public:
  /// `runner` must outlive the directory.
  explicit GitHubAccountDirectory(const GitHubCommandRunning &runner) : runner_(&runner) {}

  /// Every account of the host, usable or not, active ones first. Fails with
  /// unsupportedCLI when gh cannot print JSON, with accountCheckFailed when
  /// the document is unreadable or when no account is usable and one of them
  /// failed for a reason other than an expired sign-in.
  std::vector<GitHubAccount> accountStatuses() const;
  /// The usable accounts, active ones first; notAuthenticated when none.
  std::vector<GitHubAccount> accounts() const;

  /// The account to publish to `target` with, from `accounts` as accounts()
  /// listed them. A preferred login (any letter case) must be listed and may
  /// push; without one the first account in list order that may push wins.
  GitHubAccount account(const GitHubPullRequestTarget &target,
                        const std::vector<GitHubAccount> &accounts,
                        const std::optional<std::string> &preferred) const;
  /// The same choice from a fresh accounts().
  GitHubAccount account(const GitHubPullRequestTarget &target,
                        const std::optional<std::string> &preferred) const;

  /// Whether `account` may push to the target's repository. "Not found" is
  /// GitHub's answer for a private repository the account cannot see, so it
  /// means no; any other failure is accountCheckFailed.
  bool canPush(const GitHubPullRequestTarget &target, const GitHubAccount &account) const;

  /// The entries listed for `host` in a `gh auth status --json hosts`
  /// document, in document order; nothing when the document does not have
  /// the expected shape anywhere, for any host.
  static std::optional<std::vector<GitHubAuthStatusEntry>> statusEntries(std::string_view document,
                                                                         std::string_view host);

private:
  const GitHubCommandRunning *runner_;
};

} // namespace kestrova
