#pragma once

#include "kit/support/JSONValue.h"
#include "kit/support/Uuid.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class EvidenceCaseStore;
struct EvidenceItem;
struct ToolContext;

/// publish_case: an approved case published to a pull request, or an
/// interrupted publication there verified or finished.
struct PublishCaseTool {
  static constexpr std::string_view name = "publish_case";

  struct Arguments {
    Uuid caseID;
    /// Checked only once the case is known to exist.
    std::optional<std::string> pullRequest;
    std::optional<std::string> account;
    /// Absent unless given as a boolean: then the case decides.
    std::optional<bool> resumeOnly;

    /// Fails with a MediaToolError when the case id is bad.
    static Arguments read(const JSONValue &arguments);
  };

  static JSONValue definition();
  static JSONValue run(const Arguments &arguments, const EvidenceCaseStore &store,
                       const ToolContext &context);

  /// The name the file of `item` is staged under for publication, at the
  /// 1-based `position` of the publication's files: "<n>-<slot>-<name>.<ext>"
  /// with the first 60 characters of the original file's name (without its
  /// extension), each one that is not an ASCII letter or digit written as
  /// "-", and the extension of the item's effective file.
  static std::string stagedName(std::size_t position, const EvidenceItem &item);
};

} // namespace kestrova
