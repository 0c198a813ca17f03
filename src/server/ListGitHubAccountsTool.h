#pragma once

#include "kit/support/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

struct ToolContext;

/// list_github_accounts: the accounts gh is signed in to on the GitHub host,
/// and for a given pull request the one an upload would use.
struct ListGitHubAccountsTool {
  static constexpr std::string_view name = "list_github_accounts";

  struct Arguments {
    /// The pull request to choose an upload account for; a value that is not
    /// text counts as absent.
    std::optional<std::string> pullRequest;

    static Arguments read(const JSONValue &arguments);
  };

  static JSONValue definition();
  static JSONValue run(const Arguments &arguments, const ToolContext &context);
};

} // namespace kestrova
