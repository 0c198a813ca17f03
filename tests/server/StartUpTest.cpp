// The built executable's command line, as a host starts it.

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using kestrova::test::runProcess;

namespace {

// Printed on standard output with status 0 whenever a version or help flag (--version, --help or
// -h) appears anywhere in the arguments. The cases below show that it wins over unknown arguments
// and over a missing or relative folder, whether the flag comes before or after them.
const std::string banner =
    "kestrova-mcp 1.0.0 \u2014 Kestrova's Model Context Protocol server (stdio).\n"
    "Use --cases-directory followed by the absolute folder path selected in Kestrova for the case "
    "tools.\n";
// Goes to standard error with status 2 and an empty standard output, so the piped ping is never
// answered once the folder argument is refused.
const std::string pathError = "--cases-directory requires an absolute folder path.\n";
// The request leaves out "jsonrpc", and the answer still carries "2.0". Outputs are compared byte
// for byte, so the answer's member order (id, jsonrpc, result) and its single trailing line feed
// are part of what is checked.
const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
const std::string pong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

} // namespace

TEST(StartUpTest, CommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string standardOutput, standardError;
  };
  // An absolute path is accepted even when it does not exist, as in "/nonexistent/cases". The word
  // after the first --cases-directory is always taken as its value, so "--other" is refused as a
  // relative path, while a second --cases-directory without a value is ignored.
  const Case cases[] = {
      {{}, 0, pong, ""},
      {{"--version"}, 0, banner, ""},
      {{"--help"}, 0, banner, ""},
      {{"--cases-directory", "/tmp", "-h"}, 0, banner, ""},
      {{"--version", "--cases-directory", "relative"}, 0, banner, ""},
      {{"--cases-directory", "--version"}, 0, banner, ""},
      {{"--cases-directory", "/nonexistent/cases"}, 0, pong, ""},
      // Arguments the server does not know are the host's business: they are
      // passed over without a word, before, between and after the folder.
      {{"--verbose"}, 0, pong, ""},
      {{"stray"}, 0, pong, ""},
      {{"--cases-dir", "/x"}, 0, pong, ""},
      {{"--cases-directory=/x"}, 0, pong, ""},
      {{"--stdio", "--cases-directory", "/x"}, 0, pong, ""},
      {{"--cases-directory", "/x", "stray", "--log-level", "debug"}, 0, pong, ""},
      {{"x", "--cases-directory", "rel"}, 2, "", pathError},
      {{"--unknown", "--help"}, 0, banner, ""},
      {{"x", "--cases-directory", "rel", "y", "--version"}, 0, banner, ""},
      // Only the first --cases-directory is read.
      {{"--cases-directory", "/a", "--cases-directory", "relative"}, 0, pong, ""},
      {{"--cases-directory", "/a", "--cases-directory"}, 0, pong, ""},
      {{"--cases-directory"}, 2, "", pathError},
      {{"--cases-directory", "relative/cases"}, 2, "", pathError},
      {{"--cases-directory", "~/cases"}, 2, "", pathError},
      {{"--cases-directory", ""}, 2, "", pathError},
      {{"--cases-directory", "--other"}, 2, "", pathError},
  };
  // Each case starts the executable afresh with the ping on standard input and checks its status,
  // its standard output and its standard error; SCOPED_TRACE labels any failure with that case's
  // argument list.
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto result = runProcess(KESTROVA_SERVER_EXECUTABLE, c.arguments, ping);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    EXPECT_EQ(result.standardError, c.standardError);
  }
}

// The host name is folded to lower case, as "GitHub.Example.com" shows up in the tools/list answer
// as "github.example.com".
TEST(StartUpTest, GitHubHostComesFromTheEnvironment) {
  auto enterprise =
      runProcess(KESTROVA_SERVER_EXECUTABLE, {}, "{\"id\":1,\"method\":\"tools/list\"}\n",
                 {"KESTROVA_GITHUB_HOST=GitHub.Example.com"});
  EXPECT_EQ(enterprise.status, 0);
  EXPECT_NE(enterprise.standardOutput.find("List the github.example.com accounts"),
            std::string::npos);

  // A scheme, a port or a space each make the value something other than a bare host name, so
  // start-up stops with status 2 before any request is read.
  for (std::string host : {"https://github.example.com", "github.example.com:8443", "a b"}) {
    auto refused =
        runProcess(KESTROVA_SERVER_EXECUTABLE, {}, ping, {"KESTROVA_GITHUB_HOST=" + host});
    EXPECT_EQ(refused.status, 2) << host;
    EXPECT_EQ(refused.standardOutput, "");
    EXPECT_EQ(refused.standardError,
              "KESTROVA_GITHUB_HOST must be a host name such as github.example.com.\n");
  }
}

// `>&-` starts the server with its standard output closed. `echo status=$?` then reports its exit
// status on the shell's own output, and the shell's standard error, which includes the server's,
// must stay empty.
TEST(StartUpTest, EndsCleanlyWhenTheHostClosesStdout) {
  // The shell closes our stdout before any answer is written; the server must
  // neither die of SIGPIPE nor write to stderr.
  std::string script = std::string("printf '") + "{\"id\":1,\"method\":\"ping\"}\\n" +
                       "' | \"" KESTROVA_SERVER_EXECUTABLE "\" >&-; echo status=$?";
  auto result = runProcess("/bin/sh", {"-c", script});
  EXPECT_EQ(result.standardOutput, "status=0\n");
  EXPECT_EQ(result.standardError, "");
}
