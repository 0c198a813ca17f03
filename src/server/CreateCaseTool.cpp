/*
 * Reads the create_case arguments and asks the case store either to create a case outright or to
 * create one only when no active case fits. The answer always carries created. When it is false,
 * the answer lists the existing cases in place of a new one. Every case is rendered in summary
 * form, without its files.
 */
#include "server/CreateCaseTool.h"

#include "kit/model/EvidenceCase.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/Text.h"
#include "server/EvidenceMCPTools.h"
#include "server/MediaToolError.h"
#include "server/ToolSchema.h"

namespace kestrova {

namespace {

// The title is kept exactly as given, spaces included; only its absence is refused here.
std::string titleArgument(const JSONValue &arguments) {
  const std::optional<std::string> title = stringArgumentCopy(arguments, "title");
  if (!title)
    throw MediaToolError("title is required.");
  return *title;
}

// An absent or non-text value gives nullopt, and text is trimmed, so "  main " becomes "main". The
// ticket is read with stringArgumentCopy instead and is not trimmed.
std::optional<std::string> trimmedStringArgument(const JSONValue &arguments, std::string_view key) {
  if (const std::optional<std::string_view> text = stringArgument(arguments, key))
    return trimmed(*text);
  return std::nullopt;
}

} // namespace

CreateCaseTool::Arguments CreateCaseTool::Arguments::read(const JSONValue &arguments) {
  return {.title = titleArgument(arguments),
          .ticket = stringArgumentCopy(arguments, "ticket"),
          .repository = trimmedStringArgument(arguments, "repository"),
          .branch = trimmedStringArgument(arguments, "branch"),
          .newCase = boolArgument(arguments, "new_case").value_or(defaultNewCase)};
}

JSONValue CreateCaseTool::definition() {
  return toolDefinition(
      name,
      "Start a Before/After case explicitly before making a visual change. An active "
      "case on the same repository and branch is suggested without creating a "
      "duplicate.",
      {{"title", property("string", "Name of the change or scenario.")},
       {"ticket", property("string", "Optional issue key.")},
       {"repository", property("string", "GitHub OWNER/REPO.")},
       {"branch", property("string", "Full local branch name.")},
       {"new_case", property("boolean", "Create a separate case even if this branch "
                                        "already has one. Default " +
                                            valueText(defaultNewCase) + ".")}},
      {"title"});
}

JSONValue CreateCaseTool::run(const Arguments &arguments, const EvidenceCaseStore &store,
                              const ToolContext &) {
  const EvidenceCaseStore::NewCase newCase{
      .title = arguments.title,
      .ticket = arguments.ticket,
      .repository = arguments.repository,
      .branch = arguments.branch,
  };
  // With new_case set, createCase is called directly and no existing case is looked up or
  // suggested.
  if (arguments.newCase)
    return JSONValue::object({{"created", true},
                              {"case", EvidenceMCPTools::json(store.createCase(newCase), store,
                                                              /*includeFiles=*/false)}});
  const EvidenceCaseCreation creation = store.createCaseOrSuggest(newCase);
  // createCaseOrSuggest yields either a created case or a list of existing ones. When none was
  // created, existingCases() is dereferenced as that list.
  if (const EvidenceCase *created = creation.createdCase())
    return JSONValue::object(
        {{"created", true},
         {"case", EvidenceMCPTools::json(*created, store, /*includeFiles=*/false)}});
  JSONValue existing = JSONValue::array();
  for (const EvidenceCase &evidenceCase : *creation.existingCases())
    existing.append(EvidenceMCPTools::json(evidenceCase, store, /*includeFiles=*/false));
  return JSONValue::object({{"created", false}, {"existing_cases", std::move(existing)}});
}

} // namespace kestrova
