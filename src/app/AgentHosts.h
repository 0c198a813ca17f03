#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// A coding-agent host whose own configuration file kestrova can read, to
/// tell whether the host starts the server and with which cases folder.
struct AgentHostFile {
  enum class Format {
    /// `~/.claude.json`: `mcpServers` at the top (the user scope that
    /// `claude mcp add --scope user` writes).
    claudeCode,
    /// `$CODEX_HOME/config.toml` (`~/.codex`): a `[mcp_servers.NAME]` table.
    codex,
    /// `$XDG_CONFIG_HOME/Code/User/mcp.json` (`~/.config`): `servers`.
    visualStudioCode,
  };
  Format format;
  /// The host's name as AgentRegistration::hostCommands() gives it.
  std::string host;
  std::filesystem::path file;
};

/// The configuration files of Claude Code, Codex and Visual Studio Code for
/// this environment (HOME, XDG_CONFIG_HOME, CODEX_HOME), in that order; a
/// host whose place cannot be told without HOME is left out.
std::vector<AgentHostFile> agentHostFiles(const std::map<std::string, std::string> &environment);

/// How a host starts a server.
struct AgentServerEntry {
  std::string command;
  std::vector<std::string> args;
  friend bool operator==(const AgentServerEntry &, const AgentServerEntry &) = default;
};

/// What a host's configuration text says about the server called `name`.
struct AgentHostReading {
  /// False when the text is not what the host writes (broken JSON, say).
  bool readable = false;
  /// The server's entry; absent when the host does not start it.
  std::optional<AgentServerEntry> entry;
};
AgentHostReading readAgentHostFile(AgentHostFile::Format format, std::string_view text,
                                   std::string_view name);

/// The `[mcp_servers.NAME]` table of a Codex config.toml, read with as much
/// TOML as Codex writes there: dotted table headers with bare or quoted keys,
/// `command` as a string and `args` as an array of strings (over several
/// lines too), comments. Unreadable when the table's values are of another
/// shape or use \u escapes; an inline-table form of the entry is not
/// recognised.
AgentHostReading codexServerEntry(std::string_view toml, std::string_view name);

} // namespace kestrova
