/*
 * Builds the ways a host can launch the server from one executable path and cases folder. All
 * three outputs share arguments(): commandLine joins them into one quoted shell line,
 * mcpServersBlock puts them in JSON, and hostCommands wraps them in each host's registration
 * command. shellQuoted, used through shellWords, quotes every word.
 */
#include "app/AgentRegistration.h"

#include "kit/support/Text.h"

#include <algorithm>

namespace kestrova {

namespace {

// The key under which the server is registered in the JSON block and in each host command.
constexpr std::string_view serverName = "kestrova";

std::string shellWords(const std::vector<std::string> &words) {
  std::string line;
  for (const std::string &word : words) {
    if (!line.empty())
      line += ' ';
    line += shellQuoted(word);
  }
  return line;
}

} // namespace

std::string shellQuoted(std::string_view text) {
  auto plain = [](char c) {
    return isASCIIAlphanumeric(c) ||
           std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
  };
  // Empty text is never returned bare, so it stays a word as ''.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain))
    return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    // A quote becomes '\'': close, escaped quote, reopen, so it's turns into 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::vector<std::string> AgentRegistration::arguments() const {
  return {"--cases-directory", casesFolder.string()};
}

std::string AgentRegistration::commandLine() const {
  std::vector<std::string> words = {server.string()};
  // The temporary vector from arguments() lives through the loop, so moving its strings out is
  // sound.
  for (std::string &argument : arguments())
    words.push_back(std::move(argument));
  return shellWords(words);
}

JSONValue AgentRegistration::mcpServersBlock() const {
  JSONValue::Array args;
  for (std::string &argument : arguments())
    args.emplace_back(std::move(argument));
  JSONValue entry = JSONValue::object({{"command", server.string()}, {"args", std::move(args)}});
  JSONValue servers = JSONValue::object();
  servers.set(serverName, std::move(entry));
  return JSONValue::object({{"mcpServers", std::move(servers)}});
}

std::vector<AgentRegistration::HostCommand> AgentRegistration::hostCommands() const {
  std::vector<std::string> launch = {server.string()};
  for (std::string &argument : arguments())
    launch.push_back(std::move(argument));

  // The "--" keeps the launched command's own options from being read as the host's options.
  std::vector<std::string> claude = {
      "claude", "mcp", "add", "--scope", "user", std::string(serverName), "--"};
  claude.insert(claude.end(), launch.begin(), launch.end());
  std::vector<std::string> codex = {"codex", "mcp", "add", std::string(serverName), "--"};
  codex.insert(codex.end(), launch.begin(), launch.end());

  JSONValue::Array args;
  for (std::string &argument : arguments())
    args.emplace_back(std::move(argument));
  JSONValue vscodeEntry = JSONValue::object(
      {{"name", std::string(serverName)}, {"command", server.string()}, {"args", std::move(args)}});
  // Visual Studio Code takes the entry as one compact JSON argument; its braces and quotes make
  // shellQuoted wrap it in single quotes.
  std::vector<std::string> vscode = {"code", "--add-mcp", vscodeEntry.serialized(/*pretty=*/false)};

  return {{"Claude Code", shellWords(claude)},
          {"Codex", shellWords(codex)},
          {"Visual Studio Code", shellWords(vscode)}};
}

} // namespace kestrova
