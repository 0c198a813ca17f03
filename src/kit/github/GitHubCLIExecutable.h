#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrova {

/// The gh executable a process with `environment` runs: the first
/// executable regular file named gh in the folders of its PATH, then
/// /opt/homebrew/bin, /usr/local/bin and /usr/bin. The server runs this one
/// and `kestrova doctor` checks this one, so both always mean the same gh.
std::optional<std::filesystem::path>
gitHubCLIExecutable(const std::map<std::string, std::string> &environment);

/// `environment` prepared for gh: debug output, prompts, update notices and
/// colour off, and pointed at the GitHub host setting.
std::map<std::string, std::string>
gitHubCLIEnvironment(std::map<std::string, std::string> environment);

} // namespace kestrova
