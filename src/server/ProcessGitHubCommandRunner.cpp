#include "server/ProcessGitHubCommandRunner.h"

#include "kit/github/GitHubCLIError.h"

namespace kestrova {

ProcessGitHubCommandRunner::ProcessGitHubCommandRunner(std::map<std::string, std::string> environment)
    : environment_(std::move(environment)) {}

GitHubCommandOutput ProcessGitHubCommandRunner::output(const std::vector<std::string> &,
                                                       const std::optional<std::string> &,
                                                       const std::optional<std::filesystem::path> &) const {
  // Running gh arrives with the GitHub access work.
  throw GitHubCLIError(GitHubCLIError::Code::cliUnavailable);
}

} // namespace kestrova
