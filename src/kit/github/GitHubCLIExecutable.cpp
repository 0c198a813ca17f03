/*
 * Finds the gh program a child process would run and prepares the environment it runs in. The
 * search walks the PATH entries in order, then a fixed list of common install folders, and takes
 * the first executable regular file named gh; the environment function works on its own copy of
 * the map and sets gh's quiet, non-interactive switches and host.
 */
#include "kit/github/GitHubCLIExecutable.h"

#include "kit/github/GitHubHost.h"

#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrova {

namespace {

// Searched only after every PATH entry, so a gh on PATH wins; a folder also on PATH is just
// checked twice.
constexpr const char *searchDirectories[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};

} // namespace

std::optional<std::filesystem::path>
gitHubCLIExecutable(const std::map<std::string, std::string> &environment) {
  std::vector<std::string> directories;
  if (auto path = environment.find("PATH"); path != environment.end()) {
    std::string_view text = path->second;
    // The <= reads the piece after the last colon too; e.g. "/a::/b" gives /a and /b, the empty
    // piece between the colons being skipped.
    for (size_t start = 0; start <= text.size();) {
      size_t end = std::min(text.find(':', start), text.size());
      if (end > start)
        directories.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  directories.insert(directories.end(), std::begin(searchDirectories), std::end(searchDirectories));
  for (const std::string &directory : directories) {
    std::filesystem::path candidate = std::filesystem::path(directory) / "gh";
    struct stat info;
    // stat follows symbolic links, so a link to gh counts; access checks execute permission for
    // this process.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      // The child may start in another folder, so a relative PATH entry is
      // resolved against ours now.
      std::error_code error;
      std::filesystem::path absolute = std::filesystem::absolute(candidate, error);
      // When no absolute path can be formed, the candidate is returned as found.
      return error ? candidate : absolute;
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string>
gitHubCLIEnvironment(std::map<std::string, std::string> environment) {
  // Debug output is turned off by removing the variable; GH_HOST is always overwritten with the
  // configured host.
  environment.erase("GH_DEBUG");
  environment["GH_HOST"] = gitHubHost();
  // insert_or_assign replaces any value the caller's environment had, so these switches are on for
  // every gh run.
  for (const char *setting : {"GH_PROMPT_DISABLED", "GH_NO_UPDATE_NOTIFIER",
                              "GH_NO_EXTENSION_UPDATE_NOTIFIER", "NO_COLOR"})
    environment.insert_or_assign(setting, "1");
  return environment;
}

} // namespace kestrova
