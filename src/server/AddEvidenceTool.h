#pragma once

#include "kit/model/EvidenceEnumerations.h"
#include "kit/support/JSONValue.h"
#include "kit/support/Uuid.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class EvidenceCaseStore;
struct ToolContext;

/// add_evidence: a copy of the agent's screenshot or recording added to a
/// case, before or after the change.
struct AddEvidenceTool {
  static constexpr std::string_view name = "add_evidence";

  struct Arguments {
    Uuid caseID;
    EvidenceSlot slot;
    /// "~/x" read from the user's home folder; "." and ".." resolved
    /// lexically, and symbolic links left to the store.
    std::filesystem::path source;
    std::optional<Uuid> matchingEvidenceID;
    std::optional<std::string> caption;

    /// Fails at the first bad one of case_id, slot, file and
    /// matching_evidence_id with its MediaToolError, and then with
    /// invalidMedia for a file name that holds NUL.
    static Arguments read(const JSONValue &arguments);
  };

  static JSONValue definition();
  static JSONValue run(const Arguments &arguments, const EvidenceCaseStore &store,
                       const ToolContext &context);
};

} // namespace kestrova
