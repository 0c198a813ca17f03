// Any bytes as a Codex config.toml: reading never crashes, an entry read
// survives being written out in Codex's form and read again, and a table
// put in front of the text changes nothing.

#include "app/AgentHosts.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

/// A TOML basic string that Codex would write for `text`.
std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  }
  return out + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  const AgentHostReading reading = codexServerEntry(text, "kestrova");
  const AgentHostReading prefixed =
      codexServerEntry("[other]\nx = 1\n" + std::string(text), "kestrova");
  if (prefixed.readable != reading.readable || prefixed.entry != reading.entry)
    std::abort();
  if (!reading.entry)
    return 0;
  std::string written =
      "[mcp_servers.kestrova]\ncommand = " + tomlString(reading.entry->command) + "\nargs = [";
  for (const std::string &argument : reading.entry->args)
    written += tomlString(argument) + ", ";
  written += "]\n";
  const AgentHostReading again = codexServerEntry(written, "kestrova");
  if (!again.readable || again.entry != reading.entry)
    std::abort();
  // The JSON hosts read whatever JSON they are given without crashing.
  readAgentHostFile(AgentHostFile::Format::claudeCode, text, "kestrova");
  return 0;
}
