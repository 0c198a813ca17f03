// kestrova: the human's side of the evidence cases. Reads the process
// environment, then hands the command line to the terminal commands.

#include "app/AppSettings.h"
#include "app/TerminalCommands.h"

#include <cstdlib>
#include <iostream>
#include <limits.h>
#include <unistd.h>

extern char **environ;

namespace {

std::optional<std::filesystem::path> environmentPath(const char *name) {
  const char *value = std::getenv(name);
  if (!value || !std::filesystem::path(value).is_absolute())
    return std::nullopt;
  return std::filesystem::path(value);
}

/// The server agents should start: the one installed beside this program,
/// else the one this build made (unless a package build left its path out).
std::filesystem::path serverExecutable() {
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::filesystem::path sibling =
        std::filesystem::path(std::string(self, static_cast<std::size_t>(length))).parent_path() /
        "kestrova-mcp";
    if (::access(sibling.c_str(), X_OK) == 0)
      return sibling;
  }
#ifdef KESTROVA_BUILT_SERVER
  if (::access(KESTROVA_BUILT_SERVER, X_OK) == 0)
    return KESTROVA_BUILT_SERVER;
#endif
  return "kestrova-mcp";
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> environment;
  for (char **entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && equals > 0)
      environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

} // namespace

int main(int argc, char **argv) {
  using namespace kestrova;
  TerminalContext context;
  context.settingsFile =
      AppSettings::defaultFile(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  context.home = environmentPath("HOME");
  std::error_code error;
  if (std::filesystem::path current = std::filesystem::current_path(error); !error)
    context.currentDirectory = current;
  context.serverExecutable = serverExecutable();
  auto present = [](const char *name) {
    const char *value = std::getenv(name);
    return value && *value;
  };
  context.environment = processEnvironment();
  context.hasDisplay = present("DISPLAY") || present("WAYLAND_DISPLAY");
  return runTerminalCommand(std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                            context, std::cout, std::cerr);
}
