#pragma once

#include "kit/github/GitHubCommandRunning.h"
#include "kit/support/JSONValue.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace kestrova {

/// The agent's side of the evidence cases: find_cases, create_case,
/// add_evidence, get_case and publish_case. A fresh store is made on the cases
/// folder for every call; this object holds no state of its own.
class EvidenceMCPTools {
public:
  EvidenceMCPTools(std::optional<std::filesystem::path> folder,
                   std::shared_ptr<const GitHubCommandRunning> runner,
                   std::filesystem::path workingDirectory);

  /// The five case tool definitions, in catalogue order.
  static JSONValue definitions();

  /// Runs one case tool. Fails with MediaToolError for bad arguments and
  /// store errors; GitHub errors pass through for the toolbox to word.
  JSONValue result(std::string_view name, const JSONValue &arguments) const;

  const std::optional<std::filesystem::path> &folder() const { return folder_; }

private:
  std::optional<std::filesystem::path> folder_;
  std::shared_ptr<const GitHubCommandRunning> runner_;
  std::filesystem::path workingDirectory_;
};

} // namespace kestrova
