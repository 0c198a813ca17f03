#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrova {

/// What the terminal commands take from the process around them, so that
/// main stays a few lines of wiring and tests can give their own.
struct TerminalContext {
  /// Where the chosen cases folder is kept; absent when the environment
  /// names no home.
  std::optional<std::filesystem::path> settingsFile;
  std::optional<std::filesystem::path> currentDirectory;
  std::optional<std::filesystem::path> home;
  /// The `kestrova-mcp` executable agents are told to start.
  std::filesystem::path serverExecutable;
  /// The process environment, for what `kestrova doctor` looks at (PATH,
  /// the GitHub host, the agent hosts' configuration places).
  std::map<std::string, std::string> environment;
  /// Whether there is a graphical session to open a browser in.
  bool hasDisplay = false;
};

/// Exit statuses: 0 done, 1 a change was refused or failed (with one
/// sentence on standard error), 2 the command line was wrong.
enum ExitStatus { exitSuccess = 0, exitRefused = 1, exitUsage = 2 };

/// Runs `kestrova` with its arguments (without the program name), writing
/// what people or scripts read to `out` and failures to `err`.
int runTerminalCommand(const std::vector<std::string> &arguments, const TerminalContext &context,
                       std::ostream &out, std::ostream &err);

} // namespace kestrova
