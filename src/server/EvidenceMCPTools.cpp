#include "server/EvidenceMCPTools.h"

#include "kit/model/EvidenceCase.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/Text.h"
#include "server/MediaToolError.h"
#include "server/ToolSchema.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kestrova {

EvidenceMCPTools::EvidenceMCPTools(std::optional<std::filesystem::path> folder,
                                   std::shared_ptr<const GitHubCommandRunning> runner,
                                   std::filesystem::path workingDirectory)
    : folder_(std::move(folder)), runner_(std::move(runner)),
      workingDirectory_(std::move(workingDirectory)) {}

namespace {

constexpr std::string_view noFolderMessage =
    "Open Kestrova \u2192 Settings \u2192 Coding Agents, choose a case folder, and reconnect this "
    "helper with the updated command.";
constexpr std::string_view permissionMessage =
    "This MCP host could not access the selected case folder or source file. Check its macOS file "
    "permissions, or choose a local folder that both processes can access.";

std::optional<std::string> trimmedStringArgument(const JSONValue &arguments, std::string_view key) {
  if (const std::optional<std::string_view> text = stringArgument(arguments, key))
    return trimmed(*text);
  return std::nullopt;
}

JSONValue optionalText(const std::optional<std::string> &text) {
  return text ? JSONValue(*text) : JSONValue();
}

std::filesystem::path homeFolder() {
  if (const char *home = std::getenv("HOME"); home && *home)
    return home;
  if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_dir)
    return entry->pw_dir;
  return "/";
}

/// Whether `path` names `folder` or something below it, judged on the
/// paths' text alone.
bool isWithin(const std::filesystem::path &path, const std::filesystem::path &folder) {
  const std::filesystem::path relative =
      path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

bool isPermissionFailure(const std::system_error &error) {
  return error.code() == std::errc::permission_denied ||
         error.code() == std::errc::operation_not_permitted;
}

} // namespace

JSONValue EvidenceMCPTools::run(Tool tool, const JSONValue &arguments,
                                const ToolProgress &progress) const {
  if (!folder_)
    throw MediaToolError(std::string(noFolderMessage));
  const EvidenceCaseStore store(*folder_);
  try {
    return (this->*tool)(arguments, store, progress);
  } catch (const EvidenceCaseStoreError &error) {
    throw MediaToolError(message(error));
  } catch (const std::system_error &error) {
    if (isPermissionFailure(error))
      throw MediaToolError(std::string(permissionMessage));
    // Any other failure of the file system (a name too long, a loop of
    // links, a full disk) is told in the tools' own words, never the
    // library's. The one file outside the cases folder that a case tool
    // touches is the agent's source file.
    const auto *failure = dynamic_cast<const std::filesystem::filesystem_error *>(&error);
    if (failure && !failure->path1().empty() && !isWithin(failure->path1(), *folder_))
      throw MediaToolError(
          message(EvidenceCaseStoreError(EvidenceCaseStoreError::Code::invalidMedia)));
    throw MediaToolError(
        message(EvidenceCaseStoreError(EvidenceCaseStoreError::Code::folderUnavailable)));
  }
}

JSONValue EvidenceMCPTools::getCase(const JSONValue &arguments, const EvidenceCaseStore &store,
                                    const ToolProgress &) const {
  return json(store.evidenceCase(caseID(arguments)), store, /*includeFiles=*/true);
}

Uuid EvidenceMCPTools::caseID(const JSONValue &arguments) {
  if (const std::optional<std::string_view> text = stringArgument(arguments, "case_id"))
    if (std::optional<Uuid> id = Uuid::parse(*text))
      return *id;
  throw MediaToolError("case_id must be a UUID returned by create_case or find_cases.");
}

JSONValue EvidenceMCPTools::findCases(const JSONValue &arguments, const EvidenceCaseStore &store,
                                      const ToolProgress &) const {
  // Filters are used exactly as given, without trimming.
  const std::optional<std::string_view> repository = stringArgument(arguments, "repository");
  const std::optional<std::string_view> branch = stringArgument(arguments, "branch");
  const JSONValue *includeArchivedValue = arguments["include_archived"];
  const bool includeArchived =
      includeArchivedValue && includeArchivedValue->boolValue().value_or(false);

  const EvidenceCaseListing listing = store.listing();
  JSONValue cases = JSONValue::array();
  for (const EvidenceCase &evidenceCase : listing.cases) {
    if (!includeArchived && evidenceCase.isArchived)
      continue;
    if (!evidenceCase.matches(repository, branch))
      continue;
    cases.append(json(evidenceCase, store, /*includeFiles=*/false));
  }
  JSONValue unavailable = JSONValue::array();
  for (const Uuid &id : listing.unavailableCaseIDs)
    unavailable.append(id.lowercased());
  return JSONValue::object(
      {{"cases", std::move(cases)},
       {"unavailable_count", static_cast<std::int64_t>(listing.unavailableCount())},
       {"unavailable_case_ids", std::move(unavailable)}});
}

JSONValue EvidenceMCPTools::createCase(const JSONValue &arguments, const EvidenceCaseStore &store,
                                       const ToolProgress &) const {
  const std::optional<std::string_view> title = stringArgument(arguments, "title");
  if (!title)
    throw MediaToolError("title is required.");
  const std::optional<std::string_view> ticket = stringArgument(arguments, "ticket");
  const EvidenceCaseStore::NewCase newCase{
      .title = std::string(*title),
      .ticket = ticket ? std::optional<std::string>(*ticket) : std::nullopt,
      .repository = trimmedStringArgument(arguments, "repository"),
      .branch = trimmedStringArgument(arguments, "branch"),
  };
  const JSONValue *newCaseValue = arguments["new_case"];
  if (newCaseValue && newCaseValue->boolValue() == true) {
    return JSONValue::object(
        {{"created", true}, {"case", json(store.createCase(newCase), store, false)}});
  }
  const EvidenceCaseCreation creation = store.createCaseOrSuggest(newCase);
  if (const EvidenceCase *created = creation.createdCase())
    return JSONValue::object({{"created", true}, {"case", json(*created, store, false)}});
  JSONValue existing = JSONValue::array();
  for (const EvidenceCase &evidenceCase : *creation.existingCases())
    existing.append(json(evidenceCase, store, false));
  return JSONValue::object({{"created", false}, {"existing_cases", std::move(existing)}});
}

JSONValue EvidenceMCPTools::addEvidence(const JSONValue &arguments, const EvidenceCaseStore &store,
                                        const ToolProgress &) const {
  const Uuid id = caseID(arguments);

  const std::optional<std::string_view> slotText = stringArgument(arguments, "slot");
  std::optional<EvidenceSlot> slot = slotText ? evidenceSlot(*slotText) : std::nullopt;
  if (!slot)
    throw MediaToolError("slot must be before or after.");

  const std::optional<std::string_view> file = stringArgument(arguments, "file");
  if (!file || !(file->starts_with("/") || file->starts_with("~/")))
    throw MediaToolError("file must be an absolute path.");

  std::optional<Uuid> matchingEvidenceID;
  if (const std::optional<std::string_view> matching =
          stringArgument(arguments, "matching_evidence_id")) {
    matchingEvidenceID = Uuid::parse(*matching);
    if (!matchingEvidenceID)
      throw MediaToolError(
          "matching_evidence_id must be a UUID returned by get_case or add_evidence.");
  }

  // "~/x" is read from the user's home folder; "." and ".." are resolved
  // lexically, and symbolic links are left to the store.
  std::filesystem::path source =
      file->starts_with("~/") ? homeFolder() / file->substr(2) : std::filesystem::path(*file);
  source = source.lexically_normal();

  // A path holding NUL names no file (the system would stop reading it at
  // the NUL), so it is refused like any source that is not a media file.
  if (holdsNUL(*file))
    throw EvidenceCaseStoreError(EvidenceCaseStoreError::Code::invalidMedia);

  const std::optional<std::string_view> caption = stringArgument(arguments, "caption");
  const EvidenceCase evidenceCase = store.addEvidence(
      id, *slot, source, caption ? std::optional<std::string>(*caption) : std::nullopt,
      EvidenceOrigin::agent, matchingEvidenceID);
  return json(evidenceCase, store, /*includeFiles=*/true);
}

JSONValue EvidenceMCPTools::json(const EvidenceCase &evidenceCase, const EvidenceCaseStore &store,
                                 bool includeFiles) {
  JSONValue object = JSONValue::object({
      {"case_id", evidenceCase.id.lowercased()},
      {"title", evidenceCase.title},
      {"ticket", optionalText(evidenceCase.ticket)},
      {"repository", optionalText(evidenceCase.repository)},
      {"branch", optionalText(evidenceCase.branch)},
      {"status", rawValue(evidenceCase.status)},
      {"archived", evidenceCase.isArchived},
      {"pull_request", optionalText(evidenceCase.pullRequest)},
      {"pending_pull_request", optionalText(evidenceCase.pendingPullRequest)},
      {"evidence_count", static_cast<std::int64_t>(evidenceCase.evidence.size())},
      {"next_step", nextStep(evidenceCase)},
  });
  if (!includeFiles)
    return object;

  JSONValue items = JSONValue::array();
  for (const EvidenceItem &item : evidenceCase.evidence) {
    // A link to an item that has since been removed shows as null.
    JSONValue matching;
    if (item.matchingEvidenceID) {
      for (const EvidenceItem &other : evidenceCase.evidence)
        if (other.id == *item.matchingEvidenceID)
          matching = other.id.lowercased();
    }
    const EvidenceFile &effective = item.effectiveFile();
    items.append(JSONValue::object({
        {"id", item.id.lowercased()},
        {"slot", rawValue(item.slot)},
        {"kind", rawValue(item.kind)},
        {"origin", rawValue(item.origin)},
        {"matching_evidence_id", std::move(matching)},
        {"caption", optionalText(item.caption)},
        {"original_file", store.mediaURL(item.original, evidenceCase.id).string()},
        {"effective_file", store.mediaURL(effective, evidenceCase.id).string()},
        {"bytes", effective.byteCount},
        {"edited", item.edited.has_value()},
    }));
  }
  object.set("evidence", std::move(items));
  return object;
}

std::string EvidenceMCPTools::nextStep(const EvidenceCase &evidenceCase) {
  if (evidenceCase.pendingPullRequest)
    return "Call publish_case again with pull_request " + *evidenceCase.pendingPullRequest +
           " to verify or finish the interrupted publication.";
  if (evidenceCase.status == EvidenceCaseStatus::published)
    return "Published to " + evidenceCase.pullRequest.value_or("the pull request") +
           ". Nothing else is needed.";
  if (evidenceCase.isArchived)
    return "The case is archived. The user can restore it in Kestrova \u2192 Cases.";
  if (evidenceCase.status == EvidenceCaseStatus::approved)
    return "Approved. Call publish_case when the user asks you to publish it to a pull request.";
  const bool hasBefore =
      std::any_of(evidenceCase.evidence.begin(), evidenceCase.evidence.end(),
                  [](const EvidenceItem &item) { return item.slot == EvidenceSlot::before; });
  if (!hasBefore)
    return "Capture the current state and call add_evidence with slot before, before changing "
           "code.";
  if (!evidenceCase.hasComparison())
    return "After the change, capture the same screen and call add_evidence with slot after.";
  return "Ask the user to review the case \"" + evidenceCase.title +
         "\" in the Kestrova app (Cases) and click Approve Comparison, then call get_case.";
}

std::string EvidenceMCPTools::message(const EvidenceCaseStoreError &error) {
  using Code = EvidenceCaseStoreError::Code;
  switch (error.code()) {
  case Code::folderUnavailable:
  case Code::coordinationFailed:
    return "Cannot access the shared case folder. Check the path in the MCP registration and the "
           "host's macOS file access.";
  case Code::invalidManifest:
    return "A case manifest is invalid. Call find_cases for unavailable_case_ids, then restore "
           "those manifests from a backup before creating cases or publishing.";
  case Code::invalidTitle:
    return "Give the case a title.";
  case Code::invalidMedia:
    return "Choose a nonempty supported image, MP4 or MOV file.";
  case Code::caseNotFound:
  case Code::evidenceNotFound:
    return "The case or item was not found. Call find_cases to check the configured folder.";
  case Code::invalidPair:
    return "The matching item must be in the opposite slot, have the same media kind, and have an "
           "available pair.";
  case Code::mediaChanged:
    return "A stored file changed outside Kestrova. Review and replace it in the app before "
           "publishing.";
  case Code::staleRevision:
    return "The case changed during the operation. Call get_case again and review the new status.";
  case Code::readOnly:
    return "This case is archived, published, or awaiting publication recovery. Check its status "
           "in Kestrova.";
  case Code::comparisonRequired:
    return "The case needs at least one complete Before/After media pair.";
  case Code::requiresApproval:
    return "The case is not approved. Ask the user to open the Kestrova app (Cases), review this "
           "case and click Approve Comparison. Then call get_case and publish once it reports "
           "approved.";
  case Code::wrongRepository:
    return "The pull request belongs to a different repository than this case.";
  case Code::publicationBusy:
    return "Another case or process is publishing to this pull request. Finish any pending "
           "publication before retrying.";
  case Code::differentPublicationTarget:
    return "Finish or verify the existing publication on the same pull request before trying "
           "another target.";
  }
  __builtin_unreachable(); // every case is handled above
}

} // namespace kestrova
