#pragma once

#include "kit/github/GitHubCommandRunning.h"
#include "kit/store/EvidenceCaseStoreError.h"
#include "kit/support/JSONValue.h"
#include "kit/support/Uuid.h"
#include "server/ToolProgress.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class EvidenceCaseStore;
class GitHubAttachmentUpload;
class GitHubPullRequestTarget;
struct EvidenceCase;
struct EvidenceItem;

/// The agent's side of the evidence cases: find_cases, create_case,
/// add_evidence, get_case and publish_case. A fresh store is made on the cases
/// folder for every call; this object holds no state of its own.
class EvidenceMCPTools {
public:
  /// `runner` runs gh for publish_case, which stages files below
  /// `workingDirectory`.
  EvidenceMCPTools(std::optional<std::filesystem::path> folder,
                   std::shared_ptr<const GitHubCommandRunning> runner,
                   std::filesystem::path workingDirectory);

  /// One case tool: reads its arguments and works on the store, telling
  /// `progress` of its steps when it has any.
  using Tool = JSONValue (EvidenceMCPTools::*)(const JSONValue &arguments,
                                               const EvidenceCaseStore &store,
                                               const ToolProgress &progress) const;

  /// Runs one case tool on a store of the cases folder. Bad arguments, store
  /// errors and permission failures become MediaToolError sentences; GitHub
  /// errors pass through for the toolbox to word, anything else is
  /// unexpected.
  JSONValue run(Tool tool, const JSONValue &arguments, const ToolProgress &progress = {}) const;

  JSONValue findCases(const JSONValue &arguments, const EvidenceCaseStore &store,
                      const ToolProgress &) const;
  JSONValue createCase(const JSONValue &arguments, const EvidenceCaseStore &store,
                       const ToolProgress &) const;
  JSONValue addEvidence(const JSONValue &arguments, const EvidenceCaseStore &store,
                        const ToolProgress &) const;
  JSONValue getCase(const JSONValue &arguments, const EvidenceCaseStore &store,
                    const ToolProgress &) const;
  /// Publishes an approved case to a pull request, or verifies or finishes
  /// an interrupted publication there.
  JSONValue publishCase(const JSONValue &arguments, const EvidenceCaseStore &store,
                        const ToolProgress &progress) const;

  /// The case id argument; a MediaToolError unless it is a UUID string.
  static Uuid caseID(const JSONValue &arguments);

  /// The case as the agent sees it: snake_case keys, lower-case ids, null
  /// for absent values, and with `includeFiles` the items with the paths of
  /// their stored files.
  static JSONValue json(const EvidenceCase &evidenceCase, const EvidenceCaseStore &store,
                        bool includeFiles);

  /// What the agent should do next with the case.
  static std::string nextStep(const EvidenceCase &evidenceCase);

  /// The name the file of `item` is staged under for publication, at the
  /// 1-based `position` of the publication's files: "<n>-<slot>-<name>.<ext>"
  /// with the first 60 characters of the original file's name (without its
  /// extension), each one that is not an ASCII letter or digit written as
  /// "-", and the extension of the item's effective file.
  static std::string stagedName(std::size_t position, const EvidenceItem &item);

  /// The agent's sentence for a store error.
  static std::string message(const EvidenceCaseStoreError &error);

  const std::optional<std::filesystem::path> &folder() const { return folder_; }

private:
  /// The case's effective files staged, prepared and shown in its table, as
  /// an upload to `target`.
  GitHubAttachmentUpload preparedUpload(const EvidenceCase &evidenceCase,
                                        const GitHubPullRequestTarget &target,
                                        const EvidenceCaseStore &store,
                                        const std::filesystem::path &staging,
                                        const ToolProgress &progress) const;

  std::optional<std::filesystem::path> folder_;
  std::shared_ptr<const GitHubCommandRunning> runner_;
  std::filesystem::path workingDirectory_;
};

} // namespace kestrova
