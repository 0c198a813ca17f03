#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova {

/// A pull request on the GitHub host, parsed from what an agent passes: the
/// web address of the pull request (optionally one of its checks, commits or
/// files tabs) or the short form OWNER/REPO#NUMBER. Parsing is the only way
/// to make one, so every target names a plausible repository and a positive
/// number.
class GitHubPullRequestTarget {
public:
  /// Reads `text`, trimmed of white space at both ends. Fails with
  /// GitHubCLIError invalidTarget for anything that is not one of the two
  /// forms on the GitHub host.
  static GitHubPullRequestTarget parse(std::string_view text);

  /// OWNER/REPO with the letter case it was written in.
  const std::string &repository() const { return repository_; }
  /// At least 1.
  std::int64_t number() const { return number_; }
  /// The canonical address, https://HOST/OWNER/REPO/pull/NUMBER.
  std::string url() const;
  /// The part of `repository` before its "/".
  std::string owner() const;

  /// Exact: targets that differ only in letter case are different values.
  friend bool operator==(const GitHubPullRequestTarget &,
                         const GitHubPullRequestTarget &) = default;

private:
  GitHubPullRequestTarget(std::string repository, std::int64_t number)
      : repository_(std::move(repository)), number_(number) {}

  std::string repository_;
  std::int64_t number_;
};

} // namespace kestrova
