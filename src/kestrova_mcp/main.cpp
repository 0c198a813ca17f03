// kestrova-mcp: reads the command line, wires the toolbox and the server,
// then answers JSON-RPC lines on stdin until it ends.

#include "kit/github/GitHubHost.h"
#include "kit/support/TemporaryDirectory.h"
#include "kit/support/Text.h"
#include "server/MCPServer.h"
#include "server/ProcessGitHubCommandRunner.h"
#include "server/StdioLoop.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr const char *banner =
    "kestrova-mcp " KESTROVA_VERSION " \u2014 Kestrova's Model Context Protocol server (stdio).\n"
    "Use --cases-directory followed by the absolute folder path selected in Kestrova for the case "
    "tools.\n";

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> environment;
  for (char **entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0)
      continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

void writeAll(int fd, std::string_view text) { kestrova::fileDescriptorSink(fd)(text); }

} // namespace

int main(int argc, char **argv) {
  using namespace kestrova;
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);

  for (const std::string &argument : arguments) {
    if (argument == "--help" || argument == "-h" || argument == "--version") {
      writeAll(STDOUT_FILENO, banner);
      return 0;
    }
  }

  // The first --cases-directory decides and every other argument is left
  // alone: hosts pass arguments of their own, and a server that refused to
  // start over one of them would leave the agent without its tools.
  std::optional<std::filesystem::path> casesFolder;
  if (auto option = std::find(arguments.begin(), arguments.end(), "--cases-directory");
      option != arguments.end()) {
    auto value = option + 1;
    if (value == arguments.end() || !value->starts_with('/')) {
      writeAll(STDERR_FILENO, "--cases-directory requires an absolute folder path.\n");
      return 2;
    }
    casesFolder = std::filesystem::path(*value);
  }

  // GitHub Enterprise users point every address and gh command at their own
  // host; an empty variable counts as unset.
  if (const char *host = std::getenv(std::string(gitHubHostVariable).c_str()); host && *host) {
    if (!isValidHostName(host)) {
      writeAll(STDERR_FILENO, std::string(gitHubHostVariable) +
                                  " must be a host name such as github.example.com.\n");
      return 2;
    }
    setGitHubHost(asciiLowercased(host));
  }

  const std::filesystem::path workingDirectory = userTemporaryDirectory() / "kestrova-mcp";
  auto runner = std::make_shared<ProcessGitHubCommandRunner>(processEnvironment());
  const MCPServer server(MCPToolbox(runner, workingDirectory, casesFolder), KESTROVA_VERSION);

  // A host that closes our stdout must not kill us with SIGPIPE in the middle
  // of a request; the failed write ends the loop instead.
  std::signal(SIGPIPE, SIG_IGN);
  // A host that stops us mid-publication must not leave a gh behind that
  // edits the pull request later.
  ProcessGitHubCommandRunner::endCommandsOnTermination();
  std::ios::sync_with_stdio(false);
  // Progress notifications of a long tool call go out on the same stream,
  // each a whole line, before the call's answer.
  const LineSink output = fileDescriptorSink(STDOUT_FILENO);
  serve(
      std::cin,
      [&](std::string_view line) {
        return server.response(
            line, [&](std::string_view notification) { output(std::string(notification) + "\n"); });
      },
      output, &MCPServer::oversizedLineResponse);
  return 0;
}
