#pragma once

#include "kit/support/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class EvidenceCaseStore;
struct ToolContext;

/// find_cases: the cases of the cases folder, filtered by repository and
/// branch, and which manifests could not be read.
struct FindCasesTool {
  static constexpr std::string_view name = "find_cases";

  static constexpr bool defaultIncludeArchived = false;

  struct Arguments {
    /// Filters, used exactly as given, without trimming.
    std::optional<std::string> repository;
    std::optional<std::string> branch;
    bool includeArchived = defaultIncludeArchived;

    static Arguments read(const JSONValue &arguments);
  };

  static JSONValue definition();
  static JSONValue run(const Arguments &arguments, const EvidenceCaseStore &store,
                       const ToolContext &context);
};

} // namespace kestrova
