#pragma once

#include "kit/support/JSONValue.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova {

/// How a coding agent's host starts the MCP server on a cases folder: the
/// command line, the `mcpServers` block that hosts read from their JSON
/// settings, and the registration commands of hosts that have one.
struct AgentRegistration {
  /// The `kestrova-mcp` executable.
  std::filesystem::path server;
  std::filesystem::path casesFolder;

  /// The server's arguments, without the executable.
  std::vector<std::string> arguments() const;
  /// The whole command line, quoted for a POSIX shell.
  std::string commandLine() const;
  /// `{"mcpServers": {"kestrova": {"command": ..., "args": [...]}}}`.
  JSONValue mcpServersBlock() const;

  /// A host's own command that registers the server.
  struct HostCommand {
    std::string host;
    std::string command;
  };
  /// For Claude Code, Codex and Visual Studio Code, in that order.
  std::vector<HostCommand> hostCommands() const;
};

/// `text` as one word for a POSIX shell: unchanged when it holds only
/// characters no shell treats specially, else in single quotes.
std::string shellQuoted(std::string_view text);

} // namespace kestrova
