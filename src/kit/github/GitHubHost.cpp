/*
 * Holds the GitHub host setting and checks host names label by label. The setting starts as
 * defaultGitHubHost and setGitHubHost replaces it; gitHubHost hands out a reference to it.
 */
#include "kit/github/GitHubHost.h"

#include "kit/support/Text.h"

namespace kestrova {

namespace {
// A function-local static is initialised on first use, so it exists before the first read.
std::string &hostSetting() {
  static std::string host(defaultGitHubHost);
  return host;
}
} // namespace

const std::string &gitHubHost() { return hostSetting(); }

void setGitHubHost(std::string host) { hostSetting() = std::move(host); }

bool isValidHostName(std::string_view text) {
  if (text.empty() || text.size() > 253)
    return false;
  std::string_view lastLabel;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // Without a further dot, npos takes the rest; e.g. "a..b" gives an empty middle label and is
    // refused.
    std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!isASCIIAlphanumeric(c) && c != '-')
        return false;
    }
    lastLabel = label;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  // An address such as 10.0.0.1 is not a host name.
  return lastLabel.find_first_not_of("0123456789") != std::string_view::npos;
}

} // namespace kestrova
