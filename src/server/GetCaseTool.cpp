/*
 * Implements get_case: its one argument is the case id, and its run returns that case from the
 * store rendered with the paths of its stored files.
 */
#include "server/GetCaseTool.h"

#include "kit/model/EvidenceCase.h"
#include "kit/store/EvidenceCaseStore.h"
#include "server/EvidenceMCPTools.h"
#include "server/ToolSchema.h"

namespace kestrova {

GetCaseTool::Arguments GetCaseTool::Arguments::read(const JSONValue &arguments) {
  // This runs inside the store callback, so a missing cases folder is reported before a malformed
  // or absent case_id.
  return {.caseID = EvidenceMCPTools::caseID(arguments)};
}

JSONValue GetCaseTool::definition() {
  return toolDefinition(name,
                        "Read case status and the exact effective files and captions, "
                        "including human edits. A human approves the current comparison in "
                        "Kestrova.",
                        {{"case_id", EvidenceMCPTools::caseIDProperty()}}, {"case_id"});
}

JSONValue GetCaseTool::run(const Arguments &arguments, const EvidenceCaseStore &store,
                           const ToolContext &) {
  return EvidenceMCPTools::json(store.evidenceCase(arguments.caseID), store,
                                /*includeFiles=*/true);
}

} // namespace kestrova
