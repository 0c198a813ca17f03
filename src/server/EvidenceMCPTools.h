#pragma once

#include "kit/store/EvidenceCaseStoreError.h"
#include "kit/support/JSONValue.h"
#include "kit/support/Uuid.h"

#include <functional>
#include <string>

namespace kestrova {

class EvidenceCaseStore;
struct EvidenceCase;
struct ToolContext;

/// What the case tools (the tools that work on the cases folder) share: the
/// store they work on with its failures worded for the agent, the case id
/// argument, and the agent's view of a case.
class EvidenceMCPTools {
public:
  EvidenceMCPTools() = delete;

  /// Runs `work` on a fresh store of the cases folder. A missing folder,
  /// store errors and file-system failures become MediaToolError sentences;
  /// GitHub errors pass through for the toolbox to word, anything else is
  /// unexpected. A case tool reads its arguments inside `work`, so a missing
  /// folder is told before any bad argument.
  static JSONValue result(const ToolContext &context,
                          const std::function<JSONValue(const EvidenceCaseStore &)> &work);

  /// The case id argument; a MediaToolError unless it is a UUID string.
  static Uuid caseID(const JSONValue &arguments);

  /// The schema of the case id argument.
  static JSONValue caseIDProperty();

  /// The case as the agent sees it: snake_case keys, lower-case ids, null
  /// for absent values, and with `includeFiles` the items with the paths of
  /// their stored files.
  static JSONValue json(const EvidenceCase &evidenceCase, const EvidenceCaseStore &store,
                        bool includeFiles);

  /// What the agent should do next with the case.
  static std::string nextStep(const EvidenceCase &evidenceCase);

  /// The agent's sentence for a store error.
  static std::string message(const EvidenceCaseStoreError &error);
};

} // namespace kestrova
