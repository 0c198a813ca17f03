#pragma once

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCommandRunning.h"
#include "kit/support/JSONValue.h"
#include "server/EvidenceMCPTools.h"
#include "server/MediaPreparer.h"
#include "server/ToolProgress.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// The catalogue of the eight tools and the dispatcher behind tools/list and
/// tools/call. Runs the three media tools itself and hands the case tools to
/// EvidenceMCPTools; every GitHubCLIError leaves here as a MediaToolError.
class MCPToolbox {
public:
  MCPToolbox(std::shared_ptr<const GitHubCommandRunning> runner,
             std::filesystem::path workingDirectory,
             std::optional<std::filesystem::path> casesFolder);

  /// The definitions of the catalogue's tools, in its order: the media
  /// tools, then the case tools.
  static JSONValue definitions();

  /// Runs the named tool. Fails with MediaToolError for every failure meant
  /// for the agent; anything else is unexpected. The media tools that take
  /// long report their steps to `progress`.
  JSONValue result(std::string_view name, const JSONValue &arguments,
                   const ToolProgress &progress = {}) const;

  /// Records that an agent connected, when there is a cases folder. Never
  /// fails: the connection record is a courtesy to the desktop app.
  void recordConnection(std::string_view client) const;

  /// The agent's sentence for a GitHub failure.
  static std::string message(const GitHubCLIError &error);

  /// Reads a list-of-files argument (`value` is nullptr when absent): a
  /// non-empty array of absolute paths, each tilde-expanded and standardised
  /// ("." and ".." removed; symbolic links are left alone). `name` is the
  /// argument's name in the failure sentence.
  static std::vector<std::filesystem::path> files(const JSONValue *value, std::string_view name);

  /// The agent's view of prepared files: one object per file with `source`,
  /// `path`, `original_bytes` and `bytes`.
  static JSONValue json(const std::vector<PreparedMediaFile> &prepared);

private:
  struct Tool;
  /// The catalogue: every tool once, with its definition and what runs it.
  static const std::vector<Tool> &catalogue();

  JSONValue listGitHubAccounts(const JSONValue &arguments) const;
  JSONValue prepareMedia(const JSONValue &arguments, const ToolProgress &progress) const;
  JSONValue addMediaToPullRequest(const JSONValue &arguments, const ToolProgress &progress) const;

  std::shared_ptr<const GitHubCommandRunning> runner_;
  std::filesystem::path workingDirectory_;
  EvidenceMCPTools evidenceTools_;
};

} // namespace kestrova
