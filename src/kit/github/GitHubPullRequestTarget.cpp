/*
 * Parses a pull request reference, either an https address on the configured host or the short
 * owner/name#number form, into a repository and a number, throwing invalidTarget for anything
 * else. Both forms are first cut into owner, name and number pieces, which are then checked the
 * same way. url() rebuilds the address from the stored parts and the current host.
 */
#include "kit/github/GitHubPullRequestTarget.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubHost.h"
#include "kit/support/RegularExpression.h"
#include "kit/support/Text.h"
#include "kit/support/URLComponents.h"
#include "kit/support/Unicode.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace kestrova {

namespace {

/// The pull request page tabs whose address names the pull request as well.
constexpr std::string_view tabs[] = {"checks", "commits", "files"};

// Raw text pieces from either form, not yet checked.
struct Pieces {
  std::string owner;
  std::string name;
  std::string number;
};

[[noreturn]] void fail() { throw GitHubCLIError(GitHubCLIError::Code::invalidTarget); }

// Empty pieces are kept, so a leading separator gives an empty first piece; the checks below rely
// on those empties.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      return pieces;
    start = end + 1;
  }
}

Pieces addressPieces(std::string_view text) {
  std::optional<URLComponents> components = URLComponents::parse(text);
  if (!components || components->scheme != "https")
    fail();
  // The host is lower-cased before comparing; the setting is compared as stored.
  if (!components->host || asciiLowercased(*components->host) != gitHubHost())
    fail();
  // A fragment, such as a link to one comment, still names the pull request.
  if (components->user || components->password || components->port || components->query)
    fail();
  // e.g. /octo/repo/pull/12 splits into "", octo, repo, pull, 12; /octo/repo/pull/12/files adds a
  // sixth piece.
  std::vector<std::string> pieces = split(components->path, '/');
  // One trailing slash is dropped only above five pieces: /octo/repo/pull/12/ becomes five pieces,
  // while /octo/repo/pull/ stays five with an empty number that pullRequestNumber refuses.
  if (pieces.size() > 5 && pieces.back().empty())
    pieces.pop_back();
  if (pieces.size() != 5 && pieces.size() != 6)
    fail();
  if (!pieces[0].empty() || pieces[3] != "pull")
    fail();
  if (pieces.size() == 6 &&
      std::find(std::begin(tabs), std::end(tabs), pieces[5]) == std::end(tabs))
    fail();
  return {pieces[1], pieces[2], pieces[4]};
}

Pieces shortFormPieces(std::string_view text) {
  // Exactly one # and one / are allowed; e.g. octo/repo#12 gives octo, repo and 12, while
  // octo/repo#12#3 or a/b/c#1 is refused.
  std::vector<std::string> halves = split(text, '#');
  if (halves.size() != 2)
    fail();
  std::vector<std::string> names = split(halves[0], '/');
  if (names.size() != 2)
    fail();
  return {names[0], names[1], halves[1]};
}

bool isAcceptedName(const std::string &name) {
  // \z rather than $: "$" would also accept a name followed by a line break.
  static const RegularExpression pattern(R"(\A[A-Za-z0-9_.-]+\z)");
  // The pattern alone would accept . and .., so they are refused here.
  return pattern.matches(name) && name != "." && name != "..";
}

std::int64_t pullRequestNumber(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    fail();
  std::int64_t value = 0;
  for (char digit : text) {
    int d = digit - '0';
    // Checked before multiplying so the value stays within int64_t: 9223372036854775807 passes,
    // 9223372036854775808 is refused rather than wrapping.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
      fail();
    value = value * 10 + d;
  }
  // Refuses 0 and 000; other leading zeros pass, so 007 means 7.
  if (value < 1)
    fail();
  return value;
}

} // namespace

GitHubPullRequestTarget GitHubPullRequestTarget::parse(std::string_view text) {
  std::string_view trimmed = trimmingWhitespaceAndNewlines(text);
  // Any "://" means an address, so an address with another scheme is refused rather than read as
  // short form.
  Pieces pieces = trimmed.find("://") != std::string_view::npos ? addressPieces(trimmed)
                                                                : shortFormPieces(trimmed);
  if (!isAcceptedName(pieces.owner) || !isAcceptedName(pieces.name))
    fail();
  // The repository keeps the owner's and name's letter case as given.
  return GitHubPullRequestTarget(pieces.owner + "/" + pieces.name,
                                 pullRequestNumber(pieces.number));
}

std::string GitHubPullRequestTarget::url() const {
  return "https://" + gitHubHost() + "/" + repository_ + "/pull/" + std::to_string(number_);
}

std::string GitHubPullRequestTarget::owner() const {
  // The owner is everything before the first slash of the stored repository.
  return repository_.substr(0, repository_.find('/'));
}

} // namespace kestrova
