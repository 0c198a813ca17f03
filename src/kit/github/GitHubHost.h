#pragma once

#include <string>
#include <string_view>

namespace kestrova {

/// The GitHub web host that every address is formed with and checked against,
/// and that every gh command is pointed at. Set once at start-up, before any
/// request is served; "github.com" unless configured otherwise.
const std::string &gitHubHost();
void setGitHubHost(std::string host);

/// The public GitHub web host.
inline constexpr std::string_view defaultGitHubHost = "github.com";
/// The environment variable that names a GitHub Enterprise host.
inline constexpr std::string_view gitHubHostVariable = "KESTROVA_GITHUB_HOST";

/// True for a DNS host name: dot-separated labels of ASCII letters, digits and
/// inner hyphens, each 1 to 63 characters, 253 characters at most, and not all
/// digits in the last label. No scheme, port, path, user or white space.
bool isValidHostName(std::string_view text);

} // namespace kestrova
