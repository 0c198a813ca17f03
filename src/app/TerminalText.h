#pragma once

#include <string>
#include <string_view>

namespace kestrova {

/// `text` as it may be printed on a terminal for people: what a terminal
/// would act on instead of showing is written in a visible form. Control
/// characters become `\e`, `\n`, `\t` and the like or `\x01`; C1 controls,
/// bidirectional formatting characters and line or paragraph separators
/// become `\u202e`; a byte that is not UTF-8 becomes `\x9b`. Titles,
/// captions, branches and file names come from agents, and an escape
/// sequence in one could otherwise rewrite the lines above it, set the
/// clipboard or reorder what the reviewer reads. Everything else, a
/// backslash included, is kept as it is.
std::string terminalText(std::string_view text);

/// Text of several lines, each made safe as `terminalText` does, with the
/// line feeds between them kept.
std::string terminalLines(std::string_view text);

} // namespace kestrova
