#pragma once

#include "app/AppSettings.h"
#include "app/CaseSummary.h"
#include "kit/store/EvidenceCaseStoreError.h"

#include <string>
#include <string_view>

namespace kestrova {

// The sentences the human reads, in the terminal and on the pages. The
// store's errors carry no text; these are the app's words for them, written
// for a person looking at a case rather than for an agent.

std::string message(const EvidenceCaseStoreError &error);
std::string message(const FolderChoiceError &error);
std::string message(const CaseReferenceError &error);

/// Said when no cases folder is chosen.
inline constexpr std::string_view noFolderSentence =
    "No cases folder is chosen. Choose one with \"kestrova folder DIR\" (or in Kestrova \u2192 "
    "Settings \u2192 Coding Agents), or pass --cases-directory DIR.";

} // namespace kestrova
