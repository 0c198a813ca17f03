#include "server/EvidenceMCPTools.h"

#include "server/MediaToolError.h"
#include "server/ToolSchema.h"

#include <string>

namespace kestrova {

EvidenceMCPTools::EvidenceMCPTools(std::optional<std::filesystem::path> folder,
                                   std::shared_ptr<const GitHubCommandRunning> runner,
                                   std::filesystem::path workingDirectory)
    : folder_(std::move(folder)), runner_(std::move(runner)),
      workingDirectory_(std::move(workingDirectory)) {}

JSONValue EvidenceMCPTools::definitions() {
  const JSONValue caseID = property("string", "Case UUID returned by create_case or find_cases.");
  return JSONValue::array({
      definition("find_cases", "Find active or archived Before/After cases by repository and branch.",
                 {{"repository", property("string", "Filter by GitHub OWNER/REPO.")},
                  {"branch", property("string", "Filter by the full local branch name.")},
                  {"include_archived",
                   property("boolean", "Include cases in the archive. Default false.")}},
                 {}),
      definition("create_case",
                 "Start a Before/After case explicitly before making a visual change. An active "
                 "case on the same repository and branch is suggested without creating a duplicate.",
                 {{"title", property("string", "Name of the change or scenario.")},
                  {"ticket", property("string", "Optional issue key.")},
                  {"repository", property("string", "GitHub OWNER/REPO.")},
                  {"branch", property("string", "Full local branch name.")},
                  {"new_case", property("boolean", "Create a separate case even if this branch "
                                                   "already has one. Default false.")}},
                 {"title"}),
      definition("add_evidence",
                 "Copy a screenshot or recording into an existing case. Capture before changing "
                 "code and add the after recording or screenshot to the same case. Changes "
                 "invalidate approval.",
                 {{"case_id", caseID},
                  {"slot", JSONValue::object({{"type", "string"},
                                              {"enum", JSONValue::array({"before", "after"})}})},
                  {"file", property("string", "Absolute path to an image, MP4 or MOV file.")},
                  {"caption", property("string", "Optional plain-text label for this item.")},
                  {"matching_evidence_id",
                   property("string", "Optional ID of the matching opposite-slot item of the same "
                                      "kind. Use this for out-of-order or partial pairs.")}},
                 {"case_id", "slot", "file"}),
      definition("get_case",
                 "Read case status and the exact effective files and captions, including human "
                 "edits. A human approves the current comparison in Kestrova.",
                 {{"case_id", caseID}}, {"case_id"}),
      definition("publish_case",
                 "Publish a human-approved case to a GitHub pull request. Use get_case first and "
                 "only call this tool when the user asks to publish. A draft is refused before "
                 "contacting GitHub.",
                 {{"case_id", caseID},
                  {"pull_request",
                   property("string", "GitHub pull request URL or OWNER/REPO#NUMBER.")},
                  {"account", property("string", "GitHub CLI login to use. Default: chosen "
                                                 "automatically.")},
                  {"resume_only",
                   property("boolean", "Verify or resume the current media block without creating "
                                       "a new one. Defaults to true after an uncertain attempt.")}},
                 {"case_id", "pull_request"}),
  });
}

JSONValue EvidenceMCPTools::result(std::string_view name, const JSONValue &) const {
  if (!folder_)
    throw MediaToolError("Open Kestrova \u2192 Settings \u2192 Coding Agents, choose a case folder, "
                         "and reconnect this helper with the updated command.");
  if (name == "find_cases" || name == "create_case" || name == "add_evidence" ||
      name == "get_case" || name == "publish_case")
    throw MediaToolError(std::string(name) + " is not available in this build.");
  throw MediaToolError("Unknown case tool: " + std::string(name));
}

} // namespace kestrova
