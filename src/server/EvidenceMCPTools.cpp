/*
 * Holds the pieces shared by the case tools. result opens a case store on the configured folder,
 * runs a tool's work against it, and turns store and file-system failures into a MediaToolError
 * with tool-facing text. json renders a case either as a summary with a count of open requests or,
 * with includeFiles, with its items and unresolved change requests. nextStep picks the one
 * instruction the agent should follow next, and message maps each store error code to its text.
 * caseID and caseIDProperty read and describe case_id the same way for every tool.
 */
#include "server/EvidenceMCPTools.h"

#include "kit/model/EvidenceCase.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/TemporaryDirectory.h"
#include "server/MediaToolError.h"
#include "server/ToolContext.h"
#include "server/ToolSchema.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace kestrova {

namespace {

// This is told when no cases folder is configured, before any store is opened.
constexpr std::string_view noFolderMessage =
    "Open Kestrova \u2192 Settings \u2192 Coding Agents, choose a case folder, and reconnect this "
    "helper with the updated command.";
// This is told for a permission error from any file-system call in a tool's work, whether it
// concerns the cases folder or the agent's source file.
constexpr std::string_view permissionMessage =
    "This MCP host could not access the selected case folder or source file. Check its file "
    "permissions, or choose a local folder that both processes can access.";

// A missing value becomes JSON null rather than being left out, so the key is always present in
// the answer.
JSONValue optionalText(const std::optional<std::string> &text) {
  return text ? JSONValue(*text) : JSONValue();
}

/// Whether `path` names `folder` or something below it, judged on the
/// paths' text alone.
bool isWithin(const std::filesystem::path &path, const std::filesystem::path &folder) {
  // For folder "/c", the path "/c/a/../b" gives "b", which is within; "/c" gives ".", also within;
  // "/d/x" gives "../x", which is not. One absolute path and one relative path give an empty
  // result, so that pair is never within.
  const std::filesystem::path relative =
      path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

/// Whether `path` lies in the temporary folder or the working folder.
bool isScratchPath(const std::filesystem::path &path,
                   const std::filesystem::path &workingDirectory) {
  return !path.empty() &&
         (isWithin(path, workingDirectory) || isWithin(path, userTemporaryDirectory()));
}

// Both EACCES and EPERM count as a permission failure.
bool isPermissionFailure(const std::system_error &error) {
  return error.code() == std::errc::permission_denied ||
         error.code() == std::errc::operation_not_permitted;
}

/// The reviewer's requests still waiting for the agent or for the
/// reviewer's look, each with the row and side of its item (null for a
/// request on the whole case, or on an item that has since been removed).
JSONValue changeRequestsJSON(const EvidenceCase &evidenceCase) {
  // The rows are computed once per case and then searched for each request that names an item.
  const std::vector<EvidenceComparisonRow> rows = evidenceCase.comparisonRows();
  JSONValue requests = JSONValue::array();
  for (const EvidenceChangeRequest &request : evidenceCase.changeRequests) {
    if (!request.isUnresolved())
      continue;
    // Row and side stay null when the request names no item or its item is in no row. Row is
    // 1-based, so the first comparison row reports 1.
    JSONValue row;
    JSONValue side;
    // The request.evidenceID guard skips the search for a request on the whole case. Otherwise
    // every before and after item of every row is checked, without stopping at a match.
    for (std::size_t index = 0; request.evidenceID && index < rows.size(); ++index) {
      for (const std::optional<EvidenceItem> *item : {&rows[index].before, &rows[index].after}) {
        if (*item && (*item)->id == *request.evidenceID) {
          row = static_cast<std::int64_t>(index + 1);
          side = rawValue((*item)->slot);
        }
      }
    }
    JSONValue where;
    // A region is reported only when its item was found in a row, so a request on a removed item
    // loses its position as well.
    if (request.region && !row.isNull())
      where = JSONValue::object({{"x", static_cast<std::int64_t>(request.region->x)},
                                 {"y", static_cast<std::int64_t>(request.region->y)},
                                 {"width", static_cast<std::int64_t>(request.region->width)},
                                 {"height", static_cast<std::int64_t>(request.region->height)}});
    requests.append(JSONValue::object({
        {"id", request.id.lowercased()},
        {"note", request.note},
        {"state", rawValue(request.state)},
        {"row", std::move(row)},
        {"side", std::move(side)},
        {"where", std::move(where)},
    }));
  }
  return requests;
}

} // namespace

JSONValue
EvidenceMCPTools::result(const ToolContext &context,
                         const std::function<JSONValue(const EvidenceCaseStore &)> &work) {
  if (!context.casesFolder)
    throw MediaToolError(std::string(noFolderMessage));
  const std::filesystem::path &folder = *context.casesFolder;
  // A new store is opened on the folder for each call.
  const EvidenceCaseStore store(folder);
  try {
    return work(store);
  } catch (const EvidenceCaseStoreError &error) {
    // A store error keeps its code's text from message, whatever the work was doing.
    throw MediaToolError(message(error));
  } catch (const std::system_error &error) {
    if (isPermissionFailure(error))
      throw MediaToolError(std::string(permissionMessage));
    // Any other failure of the file system (a name too long, a loop of
    // links, a full disk) is told in the tools' own words, never the
    // library's. Outside the cases folder a case tool writes only to the
    // temporary folder (publishing stages there, gh's output is caught
    // there): a full disk there is told with its path. Anything else there
    // is the agent's source file.
    const auto *failure = dynamic_cast<const std::filesystem::filesystem_error *>(&error);
    // A storage failure on a path under the working or temporary folder is told with that path.
    // The same failure inside a cases folder that lies within the temporary folder falls through
    // to the checks below.
    if (failure && isStorageFailure(failure->code()) &&
        isScratchPath(failure->path1(), context.workingDirectory) &&
        !isWithin(failure->path1(), folder))
      throw MediaToolError(writeFailureMessage(failure->path1()));
    // Any other file-system failure with a path outside the cases folder is answered as invalid
    // media.
    if (failure && !failure->path1().empty() && !isWithin(failure->path1(), folder))
      throw MediaToolError(
          message(EvidenceCaseStoreError(EvidenceCaseStoreError::Code::invalidMedia)));
    // Everything else is told as the cases folder being unavailable, including a failure with no
    // path, one inside the folder, and a system_error that carries no path.
    throw MediaToolError(
        message(EvidenceCaseStoreError(EvidenceCaseStoreError::Code::folderUnavailable)));
  }
}

JSONValue EvidenceMCPTools::caseIDProperty() {
  return property("string", "Case UUID returned by create_case or find_cases.");
}

// A missing case_id and text that is not a canonical UUID get the same message.
Uuid EvidenceMCPTools::caseID(const JSONValue &arguments) {
  if (const std::optional<std::string_view> text = stringArgument(arguments, "case_id"))
    if (std::optional<Uuid> id = Uuid::parse(*text))
      return *id;
  throw MediaToolError("case_id must be a UUID returned by create_case or find_cases.");
}

JSONValue EvidenceMCPTools::json(const EvidenceCase &evidenceCase, const EvidenceCaseStore &store,
                                 bool includeFiles) {
  // IDs are written in lower case, and optional texts appear as null rather than being left out.
  // evidence_count counts every item of either slot.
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
  // Present only while there are any, so that a case without requests
  // answers exactly as it always did.
  if (!includeFiles) {
    // The summary counts only requests whose state is open. The full form below lists every
    // unresolved request, which can include ones waiting for the reviewer's look.
    const auto open =
        std::count_if(evidenceCase.changeRequests.begin(), evidenceCase.changeRequests.end(),
                      [](const EvidenceChangeRequest &request) {
                        return request.state == EvidenceChangeRequestState::open;
                      });
    if (open > 0)
      object.set("open_change_requests", static_cast<std::int64_t>(open));
    return object;
  }
  // change_requests appears only while some request is unresolved.
  if (evidenceCase.hasUnresolvedChangeRequests())
    object.set("change_requests", changeRequestsJSON(evidenceCase));

  JSONValue items = JSONValue::array();
  for (const EvidenceItem &item : evidenceCase.evidence) {
    // A link to an item that has since been removed shows as null.
    JSONValue matching;
    // Each link is looked up by a scan over all items, so the work grows with the square of the
    // item count.
    if (item.matchingEvidenceID) {
      for (const EvidenceItem &other : evidenceCase.evidence)
        if (other.id == *item.matchingEvidenceID)
          matching = other.id.lowercased();
    }
    // bytes and effective_file describe the file effectiveFile returns, which can differ from
    // original_file. edited is true whenever an edit is recorded on the item.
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
  // The checks run in a fixed order and the first that holds wins. The order is an interrupted
  // publication, published, archived, open requests, approved, a missing before item, a missing
  // comparison, and otherwise review. For example, an archived case with open requests is told
  // only that it is archived.
  if (evidenceCase.pendingPullRequest)
    return "Call publish_case again with pull_request " + *evidenceCase.pendingPullRequest +
           " to verify or finish the interrupted publication.";
  if (evidenceCase.status == EvidenceCaseStatus::published)
    return "Published to " + evidenceCase.pullRequest.value_or("the pull request") +
           ". Nothing else is needed.";
  if (evidenceCase.isArchived)
    return "The case is archived. The user can restore it in Kestrova \u2192 Cases.";
  // Open requests are checked ahead of approval, so a case that is both approved and has open
  // requests is told to make the changes.
  if (evidenceCase.hasOpenChangeRequests())
    return "The user requested changes. Call get_case and read change_requests, make each change "
           "whose state is open, capture the same screen again and call add_evidence with slot "
           "after; then ask the user to look at the case again in the Kestrova app (Cases).";
  if (evidenceCase.status == EvidenceCaseStatus::approved)
    return "Approved. Call publish_case when the user asks you to publish it to a pull request.";
  // Any before item is enough here; hasComparison then decides whether a complete pair exists.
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
  // Each code returns its own text, and some codes share one, such as folderUnavailable with
  // coordinationFailed and caseNotFound with evidenceNotFound.
  switch (error.code()) {
  case Code::folderUnavailable:
  case Code::coordinationFailed:
    return "Cannot access the shared case folder. Check the path in the MCP registration and the "
           "host's file access.";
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
  case Code::folderNotEmpty:
    return "That case folder holds files, so Kestrova leaves it for the user to inspect.";
  case Code::noteRequired:
    return "A request for changes needs a note.";
  case Code::changeRequestNotFound:
    return "The request for changes was not found. Call get_case to see the open requests.";
  case Code::changeRequestsOpen:
    return "The user requested changes. Call get_case, address each open request, then add the "
           "new evidence with add_evidence.";
  }
  __builtin_unreachable(); // every case is handled above
}

} // namespace kestrova
