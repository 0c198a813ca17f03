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
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr const char *banner =
    "kestrova-mcp 1.0.0 \u2014 Kestrova's Model Context Protocol server (stdio).\n"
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

constexpr const char *usage =
    "usage: kestrova-mcp [--cases-directory FOLDER] [--help | -h | --version]\n";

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

  // Every argument is read before anything starts: a mistyped option stops
  // here rather than leaving a server running without the folder it was
  // meant to have.
  std::optional<std::filesystem::path> casesFolder;
  for (auto argument = arguments.begin(); argument != arguments.end(); ++argument) {
    if (*argument == "--cases-directory") {
      auto value = argument + 1;
      // The first occurrence decides; later ones are skipped with their
      // value, unread.
      if (casesFolder) {
        if (value == arguments.end())
          break;
        argument = value;
        continue;
      }
      if (value == arguments.end() || value->empty() || value->front() != '/') {
        writeAll(STDERR_FILENO, "--cases-directory requires an absolute folder path.\n");
        return 2;
      }
      casesFolder = std::filesystem::path(*value);
      argument = value;
      continue;
    }
    writeAll(STDERR_FILENO, std::string(argument->starts_with("-") ? "Unknown option: "
                                                                   : "Unexpected argument: ") +
                                *argument + "\n" + usage);
    return 2;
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
  const MCPServer server(MCPToolbox(runner, workingDirectory, casesFolder), "1.0.0");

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
