#pragma once

#include "kit/support/JSONValue.h"
#include "kit/support/Uuid.h"

#include <string_view>

namespace kestrova {

class EvidenceCaseStore;
struct ToolContext;

/// get_case: one case with its status and the files a publication would
/// use, human edits included.
struct GetCaseTool {
  static constexpr std::string_view name = "get_case";

  struct Arguments {
    Uuid caseID;

    static Arguments read(const JSONValue &arguments);
  };

  static JSONValue definition();
  static JSONValue run(const Arguments &arguments, const EvidenceCaseStore &store,
                       const ToolContext &context);
};

} // namespace kestrova
