#pragma once

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCommandRunning.h"
#include "kit/support/JSONValue.h"
#include "server/ToolProgress.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// The catalogue of tools and the dispatcher behind tools/list and
/// tools/call. Every tool is run the same way: its arguments read into its
/// typed struct, then its run function, handed a store of the cases folder
/// when it works on cases. Every GitHubCLIError leaves here as a
/// MediaToolError.
class MCPToolbox {
public:
  MCPToolbox(std::shared_ptr<const GitHubCommandRunning> runner,
             std::filesystem::path workingDirectory,
             std::optional<std::filesystem::path> casesFolder);

  /// The definitions of the catalogue's tools, in its order: the media
  /// tools, then the case tools.
  static JSONValue definitions();

  /// Runs the named tool. Fails with MediaToolError for every failure meant
  /// for the agent; anything else is unexpected. The tools that take long
  /// report their steps to `progress`.
  JSONValue result(std::string_view name, const JSONValue &arguments,
                   const ToolProgress &progress = {}) const;

  /// Records that an agent connected, when there is a cases folder. Never
  /// fails: the connection record is a courtesy to the review app.
  void recordConnection(std::string_view client) const;

  /// The agent's sentence for a GitHub failure.
  static std::string message(const GitHubCLIError &error);

private:
  std::shared_ptr<const GitHubCommandRunning> runner_;
  std::filesystem::path workingDirectory_;
  std::optional<std::filesystem::path> casesFolder_;
};

} // namespace kestrova
