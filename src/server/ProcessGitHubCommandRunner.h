#pragma once

#include "kit/github/GitHubCommandRunning.h"

#include <map>
#include <string>

namespace kestrova {

/// Runs gh as a child process with a prepared copy of the server's
/// environment.
class ProcessGitHubCommandRunner : public GitHubCommandRunning {
public:
  explicit ProcessGitHubCommandRunner(std::map<std::string, std::string> environment);

  GitHubCommandOutput output(const std::vector<std::string> &arguments,
                             const std::optional<std::string> &account,
                             const std::optional<std::filesystem::path> &directory) const override;

private:
  std::map<std::string, std::string> environment_;
};

} // namespace kestrova
