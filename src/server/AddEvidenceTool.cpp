/*
 * Reads the add_evidence arguments into checked values and hands them to the case store, which
 * copies the file into the case. Arguments::read checks case_id, slot, file and
 * matching_evidence_id in that order. It then turns the file text into a normalized path,
 * expanding a leading "~/" against the home folder. run passes the result to addEvidence as an
 * agent item and answers with the updated case and its items.
 */
#include "server/AddEvidenceTool.h"

#include "kit/model/EvidenceCase.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/Text.h"
#include "server/EvidenceMCPTools.h"
#include "server/MediaToolError.h"
#include "server/ToolSchema.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace kestrova {

namespace {

// The home folder comes from HOME when it is set and not empty, then from the current user's
// password-database entry, and as a last resort is the root folder "/".
std::filesystem::path homeFolder() {
  if (const char *home = std::getenv("HOME"); home && *home)
    return home;
  if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_dir)
    return entry->pw_dir;
  return "/";
}

// A missing slot and text that evidenceSlot does not recognise end in the same error.
EvidenceSlot slotArgument(const JSONValue &arguments) {
  const std::optional<std::string_view> text = stringArgument(arguments, "slot");
  const std::optional<EvidenceSlot> slot = text ? evidenceSlot(*text) : std::nullopt;
  if (!slot)
    throw MediaToolError("slot must be before or after.");
  return *slot;
}

std::string_view fileArgument(const JSONValue &arguments) {
  const std::optional<std::string_view> file = stringArgument(arguments, "file");
  // Only text starting with "/" or "~/" passes, so a relative path such as "shots/a.png" or a form
  // like "~other/a.png" is refused.
  if (!file || !(file->starts_with("/") || file->starts_with("~/")))
    throw MediaToolError("file must be an absolute path.");
  return *file;
}

// An absent ID means no pairing was asked for. Text that is present but is not a canonical UUID is
// refused rather than ignored.
std::optional<Uuid> matchingEvidenceIDArgument(const JSONValue &arguments) {
  const std::optional<std::string_view> text = stringArgument(arguments, "matching_evidence_id");
  if (!text)
    return std::nullopt;
  const std::optional<Uuid> id = Uuid::parse(*text);
  if (!id)
    throw MediaToolError(
        "matching_evidence_id must be a UUID returned by get_case or add_evidence.");
  return id;
}

} // namespace

AddEvidenceTool::Arguments AddEvidenceTool::Arguments::read(const JSONValue &arguments) {
  const Uuid caseID = EvidenceMCPTools::caseID(arguments);
  const EvidenceSlot slot = slotArgument(arguments);
  const std::string_view file = fileArgument(arguments);
  const std::optional<Uuid> matchingEvidenceID = matchingEvidenceIDArgument(arguments);

  // A path holding NUL names no file (the system would stop reading it at
  // the NUL), so it is refused like any source that is not a media file.
  if (holdsNUL(file))
    throw EvidenceCaseStoreError(EvidenceCaseStoreError::Code::invalidMedia);
  // For example, with HOME set to "/home/me", "~/shots/./a/../b.png" becomes
  // "/home/me/shots/b.png" after the join and lexically_normal. substr(2) drops only the "~/", so
  // the rest joins as a relative path below the home folder.
  const std::filesystem::path source =
      file.starts_with("~/") ? homeFolder() / file.substr(2) : std::filesystem::path(file);
  return {.caseID = caseID,
          .slot = slot,
          .source = source.lexically_normal(),
          .matchingEvidenceID = matchingEvidenceID,
          .caption = stringArgumentCopy(arguments, "caption")};
}

JSONValue AddEvidenceTool::definition() {
  return toolDefinition(
      name,
      "Copy a screenshot or recording into an existing case. Capture before changing "
      "code and add the after recording or screenshot to the same case. Changes "
      "invalidate approval.",
      {{"case_id", EvidenceMCPTools::caseIDProperty()},
       {"slot",
        JSONValue::object({{"type", "string"}, {"enum", JSONValue::array({"before", "after"})}})},
       {"file", property("string", "Absolute path to an image, MP4 or MOV file.")},
       {"caption", property("string", "Optional plain-text label for this item.")},
       {"matching_evidence_id",
        property("string", "Optional ID of the matching opposite-slot item of the same "
                           "kind. Use this for out-of-order or partial pairs.")}},
      {"case_id", "slot", "file"});
}

JSONValue AddEvidenceTool::run(const Arguments &arguments, const EvidenceCaseStore &store,
                               const ToolContext &) {
  const EvidenceCase evidenceCase =
      store.addEvidence(arguments.caseID, arguments.slot, arguments.source, arguments.caption,
                        EvidenceOrigin::agent, arguments.matchingEvidenceID);
  // includeFiles is true, so the answer lists every item of the case with its stored file paths,
  // including the new item's ID for a later matching_evidence_id.
  return EvidenceMCPTools::json(evidenceCase, store, /*includeFiles=*/true);
}

} // namespace kestrova
