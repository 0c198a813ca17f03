#pragma once

#include "kit/support/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class EvidenceCaseStore;
struct ToolContext;

/// create_case: a new draft case, unless the branch already has an active
/// one, which is suggested instead.
struct CreateCaseTool {
  static constexpr std::string_view name = "create_case";

  static constexpr bool defaultNewCase = false;

  struct Arguments {
    /// As given; the store refuses a blank one.
    std::string title;
    std::optional<std::string> ticket;
    /// Trimmed.
    std::optional<std::string> repository;
    /// Trimmed.
    std::optional<std::string> branch;
    /// Whether to create a case even when the branch has one.
    bool newCase = defaultNewCase;

    /// Fails with a MediaToolError when there is no title.
    static Arguments read(const JSONValue &arguments);
  };

  static JSONValue definition();
  static JSONValue run(const Arguments &arguments, const EvidenceCaseStore &store,
                       const ToolContext &context);
};

} // namespace kestrova
