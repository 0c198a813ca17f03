#pragma once

#include "kit/publication/CasePublication.h"
#include "kit/support/JSONValue.h"

#include <string>
#include <string_view>

namespace kestrova {

class CasePublicationError;
class EvidenceCaseStore;
struct ToolContext;

/// publish_case: an approved case published to a pull request, or an
/// interrupted publication there verified or finished.
struct PublishCaseTool {
  static constexpr std::string_view name = "publish_case";

  /// The publication's request, as the agent gave it.
  struct Arguments : CasePublication::Request {
    /// Fails with a MediaToolError when the case id is bad.
    static Arguments read(const JSONValue &arguments);
  };

  static JSONValue definition();
  static JSONValue run(const Arguments &arguments, const EvidenceCaseStore &store,
                       const ToolContext &context);

  /// The agent's sentence for a publication error.
  static std::string message(const CasePublicationError &error);
};

} // namespace kestrova
