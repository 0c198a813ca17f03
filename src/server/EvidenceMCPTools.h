#pragma once

#include "kit/github/GitHubCommandRunning.h"
#include "kit/store/EvidenceCaseStoreError.h"
#include "kit/support/JSONValue.h"
#include "kit/support/Uuid.h"

#include <filesystem>
#include <memory>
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
  EvidenceMCPTools(std::optional<std::filesystem::path> folder,
                   std::shared_ptr<const GitHubCommandRunning> runner,
                   std::filesystem::path workingDirectory);

  /// The five case tool definitions, in catalogue order.
  static JSONValue definitions();

  /// Runs one case tool. Bad arguments, store errors and permission failures
  /// become MediaToolError sentences; GitHub errors pass through for the
  /// toolbox to word, anything else is unexpected.
  JSONValue result(std::string_view name, const JSONValue &arguments) const;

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
  JSONValue findCases(const JSONValue &arguments, const EvidenceCaseStore &store) const;
  JSONValue createCase(const JSONValue &arguments, const EvidenceCaseStore &store) const;
  JSONValue addEvidence(const JSONValue &arguments, const EvidenceCaseStore &store) const;
  JSONValue dispatch(std::string_view name, const JSONValue &arguments,
                     const EvidenceCaseStore &store) const;

  std::optional<std::filesystem::path> folder_;
  std::shared_ptr<const GitHubCommandRunning> runner_;
  std::filesystem::path workingDirectory_;
};

} // namespace kestrova
