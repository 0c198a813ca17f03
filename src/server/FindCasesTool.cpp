/*
 * Implements find_cases. Arguments::read takes optional repository and branch filters and an
 * archive flag. run walks the store's listing once, keeps the cases that pass both checks, and
 * renders each one without file paths. Manifests the listing could not read are returned
 * separately, as a count and as ids, so the agent learns of cases that cannot appear in the list.
 */
#include "server/FindCasesTool.h"

#include "kit/model/EvidenceCase.h"
#include "kit/store/EvidenceCaseStore.h"
#include "server/EvidenceMCPTools.h"
#include "server/ToolSchema.h"

namespace kestrova {

FindCasesTool::Arguments FindCasesTool::Arguments::read(const JSONValue &arguments) {
  return {.repository = stringArgumentCopy(arguments, "repository"),
          .branch = stringArgumentCopy(arguments, "branch"),
          .includeArchived =
              boolArgument(arguments, "include_archived").value_or(defaultIncludeArchived)};
}

JSONValue FindCasesTool::definition() {
  return toolDefinition(
      name, "Find active or archived Before/After cases by repository and branch.",
      {{"repository", property("string", "Filter by GitHub OWNER/REPO.")},
       {"branch", property("string", "Filter by the full local branch name.")},
       {"include_archived", property("boolean", "Include cases in the archive. Default " +
                                                    valueText(defaultIncludeArchived) + ".")}},
      {});
}

JSONValue FindCasesTool::run(const Arguments &arguments, const EvidenceCaseStore &store,
                             const ToolContext &) {
  const EvidenceCaseListing listing = store.listing();
  JSONValue cases = JSONValue::array();
  for (const EvidenceCase &evidenceCase : listing.cases) {
    // Archived cases are dropped first, so they are never matched against the filters unless
    // include_archived is true.
    if (!arguments.includeArchived && evidenceCase.isArchived)
      continue;
    if (!evidenceCase.matches(arguments.repository, arguments.branch))
      continue;
    cases.append(EvidenceMCPTools::json(evidenceCase, store, /*includeFiles=*/false));
  }
  JSONValue unavailable = JSONValue::array();
  // Ids are lower-cased, the same form json() uses for case ids, so the agent can compare them
  // directly.
  for (const Uuid &id : listing.unavailableCaseIDs)
    unavailable.append(id.lowercased());
  return JSONValue::object(
      {{"cases", std::move(cases)},
       {"unavailable_count", static_cast<std::int64_t>(listing.unavailableCount())},
       {"unavailable_case_ids", std::move(unavailable)}});
}

} // namespace kestrova
