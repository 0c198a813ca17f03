#pragma once

#include "kit/store/EvidenceCaseStoreError.h"
#include "kit/support/JSONValue.h"
#include "kit/support/Uuid.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class EvidenceCaseStore;
struct EvidenceCase;

/// The agent's side of the evidence cases: find_cases, create_case,
/// add_evidence, get_case and publish_case. A fresh store is made on the cases
/// folder for every call; this object holds no state of its own.
class EvidenceMCPTools {
public:
  explicit EvidenceMCPTools(std::optional<std::filesystem::path> folder);

  /// One case tool: reads its arguments and works on the store.
  using Tool = JSONValue (EvidenceMCPTools::*)(const JSONValue &arguments,
                                               const EvidenceCaseStore &store) const;

  /// Runs one case tool on a store of the cases folder. Bad arguments, store
  /// errors and permission failures become MediaToolError sentences; GitHub
  /// errors pass through for the toolbox to word, anything else is
  /// unexpected.
  JSONValue run(Tool tool, const JSONValue &arguments) const;

  JSONValue findCases(const JSONValue &arguments, const EvidenceCaseStore &store) const;
  JSONValue createCase(const JSONValue &arguments, const EvidenceCaseStore &store) const;
  JSONValue addEvidence(const JSONValue &arguments, const EvidenceCaseStore &store) const;
  JSONValue getCase(const JSONValue &arguments, const EvidenceCaseStore &store) const;
  JSONValue publishCase(const JSONValue &arguments, const EvidenceCaseStore &store) const;

  /// The case id argument; a MediaToolError unless it is a UUID string.
  static Uuid caseID(const JSONValue &arguments);

  /// The case as the agent sees it: snake_case keys, lower-case ids, null
  /// for absent values, and with `includeFiles` the items with the paths of
  /// their stored files.
  static JSONValue json(const EvidenceCase &evidenceCase, const EvidenceCaseStore &store,
                        bool includeFiles);

  /// What the agent should do next with the case.
  static std::string nextStep(const EvidenceCase &evidenceCase);

  /// The agent's sentence for a store error.
  static std::string message(const EvidenceCaseStoreError &error);

  const std::optional<std::filesystem::path> &folder() const { return folder_; }

private:
  std::optional<std::filesystem::path> folder_;
};

} // namespace kestrova
