/*
 * Checks how agent host configuration files are read and located. readAgentHostFile must find the
 * kestrova server entry in Claude Code JSON, Visual Studio Code JSON and Codex TOML text, and must
 * tell unreadable text apart from text that simply lacks the entry. agentHostFiles must derive
 * each host's file path from HOME and the host's own variables.
 */
#include "app/AgentHosts.h"

#include <gtest/gtest.h>

namespace kestrova::test {
namespace {

using Format = AgentHostFile::Format;

TEST(AgentHostsTest, ReadsTheServerEntryOfEachHost) {
  // The entry each positive case must produce: the command path and its arguments, in order.
  const AgentServerEntry ours{"/usr/bin/kestrova-mcp", {"--cases-directory", "/home/a/K"}};
  struct Case {
    std::string name;
    Format format;
    std::string text;
    bool readable;
    std::optional<AgentServerEntry> entry;
  };
  const Case cases[] = {
      {"Claude Code", Format::claudeCode,
       R"({"projects":{},"mcpServers":{"kestrova":{"type":"stdio","command":"/usr/bin/kestrova-mcp",)"
       R"("args":["--cases-directory","/home/a/K"],"env":{}}}})",
       true, ours},
      {"Claude Code without it", Format::claudeCode, R"({"mcpServers":{"other":{}}})", true,
       std::nullopt},
      {"Claude Code, project scope only", Format::claudeCode,
       R"({"projects":{"/w":{"mcpServers":{"kestrova":{"command":"x"}}}}})", true, std::nullopt},
      {"Claude Code broken", Format::claudeCode, "{\"mcpServers\":", false, std::nullopt},
      {"Claude Code not an object", Format::claudeCode, "[]", false, std::nullopt},
      {"VS Code", Format::visualStudioCode,
       R"({"servers":{"kestrova":{"command":"/usr/bin/kestrova-mcp","args":["--cases-directory","/home/a/K"]}}})",
       true, ours},
      {"VS Code keeps mcpServers elsewhere", Format::visualStudioCode,
       R"({"mcpServers":{"kestrova":{"command":"/usr/bin/kestrova-mcp"}}})", true, std::nullopt},
      {"Codex as codex mcp add writes it", Format::codex,
       "[mcp_servers.kestrova]\ncommand = \"/usr/bin/kestrova-mcp\"\n"
       "args = [\"--cases-directory\", \"/home/a/K\"]\n",
       true, ours},
      {"Codex with quoted keys, literal strings, comments and a long array", Format::codex,
       "model = \"o4\" # the model\n[ mcp_servers . \"kestrova\" ]  # ours\r\n"
       "command = '/usr/bin/kestrova-mcp'\r\nargs = [\n  \"--cases-directory\", # flag\n"
       "  '/home/a/K',\n]\n[mcp_servers.other]\ncommand = \"other\"\n",
       true, ours},
      {"Codex escapes", Format::codex,
       "[mcp_servers.kestrova]\ncommand = \"/opt/a \\\"b\\\"\\\\c\"\nargs = [\"x\\ty\"]\n", true,
       AgentServerEntry{"/opt/a \"b\"\\c", {"x\ty"}}},
      {"Codex: a later table is not ours", Format::codex,
       "[mcp_servers.kestrova]\ncommand = \"a\"\n[mcp_servers.kestrova.env]\ncommand = \"b\"\n",
       true, AgentServerEntry{"a", {}}},
      {"Codex: an array of tables is not ours", Format::codex,
       "[[mcp_servers.kestrova]]\ncommand = \"a\"\n", true, std::nullopt},
      {"Codex: other server only", Format::codex, "[mcp_servers.kestrovax]\ncommand = \"a\"\n",
       true, std::nullopt},
      {"Codex: empty", Format::codex, "", true, std::nullopt},
      {"Codex: command not a string", Format::codex, "[mcp_servers.kestrova]\ncommand = 3\n", false,
       std::nullopt},
      {"Codex: \\u escape", Format::codex, "[mcp_servers.kestrova]\ncommand = \"/opt/\\u00e9\"\n",
       false, std::nullopt},
      {"Codex: unterminated array", Format::codex, "[mcp_servers.kestrova]\nargs = [\"a\", \"b\"\n",
       false, std::nullopt},
      {"Codex: text after the value", Format::codex,
       "[mcp_servers.kestrova]\ncommand = \"a\" \"b\"\n", false, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the server name that is looked up in each format's server table.
    AgentHostReading reading = readAgentHostFile(c.format, c.text, "kestrova");
    EXPECT_EQ(reading.readable, c.readable);
    EXPECT_EQ(reading.entry, c.entry);
  }
}

TEST(AgentHostsTest, FindsEachHostsFileFromTheEnvironment) {
  auto paths = [](const std::map<std::string, std::string> &environment) {
    std::vector<std::string> found;
    for (const AgentHostFile &file : agentHostFiles(environment))
      found.push_back(file.host + ": " + file.file.string());
    return found;
  };
  // With only HOME set, every host falls back to its default place below it, listed as Claude
  // Code, Codex, Visual Studio Code.
  EXPECT_EQ(paths({{"HOME", "/home/a"}}),
            (std::vector<std::string>{"Claude Code: /home/a/.claude.json",
                                      "Codex: /home/a/.codex/config.toml",
                                      "Visual Studio Code: /home/a/.config/Code/User/mcp.json"}));
  // CODEX_HOME replaces ~/.codex and XDG_CONFIG_HOME replaces ~/.config, while the Claude Code
  // file stays under HOME.
  EXPECT_EQ(paths({{"HOME", "/home/a"}, {"CODEX_HOME", "/c"}, {"XDG_CONFIG_HOME", "/x"}}),
            (std::vector<std::string>{"Claude Code: /home/a/.claude.json", "Codex: /c/config.toml",
                                      "Visual Studio Code: /x/Code/User/mcp.json"}));
  // A relative HOME yields no Claude Code or Visual Studio Code file, while Codex still has one
  // because CODEX_HOME is absolute.
  EXPECT_EQ(paths({{"HOME", "relative"}, {"CODEX_HOME", "/c"}}),
            (std::vector<std::string>{"Codex: /c/config.toml"}));
}

} // namespace
} // namespace kestrova::test
