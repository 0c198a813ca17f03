/*
 * Checks that shellQuoted leaves a word bare only when every character is one the shell treats
 * literally, and otherwise wraps it in single quotes. It also checks that an AgentRegistration
 * builds its server command line, and each host's registration command, from that quoting.
 */
#include "app/AgentRegistration.h"

#include <gtest/gtest.h>

namespace kestrova::test {
namespace {

TEST(AgentRegistrationTest, QuotesWordsOnlyWhereAShellWouldReadThemOtherwise) {
  struct Case {
    std::string_view text, quoted;
  };
  // Some cases need quoting for a reason. A single quote cannot appear inside single quotes, so
  // "it's" closes the quote, adds an escaped quote and reopens. An empty word becomes '' so the
  // shell still passes one argument. A leading ~ would otherwise be expanded, and non-ASCII
  // letters are not among the bare characters.
  const Case cases[] = {
      {"/opt/kestrova/bin/kestrova-mcp", "/opt/kestrova/bin/kestrova-mcp"},
      {"Az09-_./=:,+@%", "Az09-_./=:,+@%"},
      {"", "''"},
      {"My Cases", "'My Cases'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"a*b", "'a*b'"},
      {"gr\u00fcn", "'gr\u00fcn'"},
      {"~/cases", "'~/cases'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shellQuoted(c.text), c.quoted);
  }
}

TEST(AgentRegistrationTest, HostCommandsStartTheServerOnTheFolder) {
  AgentRegistration registration{.server = "/opt/kestrova/bin/kestrova-mcp",
                                 .casesFolder = "/home/me/My Cases"};
  // Only the folder is quoted, because it holds a space. The server path uses only bare
  // characters.
  EXPECT_EQ(registration.commandLine(),
            "/opt/kestrova/bin/kestrova-mcp --cases-directory '/home/me/My Cases'");
  std::vector<AgentRegistration::HostCommand> hosts = registration.hostCommands();
  // Three host commands are expected, but only the first two are compared here.
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].command,
            "claude mcp add --scope user kestrova -- "
            "/opt/kestrova/bin/kestrova-mcp --cases-directory '/home/me/My Cases'");
  EXPECT_EQ(hosts[1].command, "codex mcp add kestrova -- /opt/kestrova/bin/kestrova-mcp "
                              "--cases-directory '/home/me/My Cases'");
}

} // namespace
} // namespace kestrova::test
