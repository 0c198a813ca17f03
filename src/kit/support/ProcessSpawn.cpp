#include "kit/support/ProcessSpawn.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace kestrova {

namespace {

/// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
public:
  SpawnSetup() {
    attributesReady_ = posix_spawnattr_init(&attributes) == 0;
    actionsReady_ = posix_spawn_file_actions_init(&actions) == 0;
  }
  ~SpawnSetup() {
    if (actionsReady_)
      posix_spawn_file_actions_destroy(&actions);
    if (attributesReady_)
      posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;

  bool ready() const { return attributesReady_ && actionsReady_; }

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;

private:
  bool attributesReady_ = false;
  bool actionsReady_ = false;
};

} // namespace

std::optional<pid_t> spawnProcess(const std::filesystem::path &executable,
                                  const std::vector<std::string> &arguments,
                                  const std::map<std::string, std::string> &environment,
                                  int standardOutput, int standardError,
                                  const std::optional<std::filesystem::path> &directory) {
  SpawnSetup setup;
  if (!setup.ready())
    return std::nullopt;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (posix_spawnattr_setsigdefault(&setup.attributes, &all) != 0 ||
      posix_spawnattr_setsigmask(&setup.attributes, &none) != 0 ||
      posix_spawnattr_setpgroup(&setup.attributes, 0) != 0 ||
      posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETPGROUP) != 0)
    return std::nullopt;
  if (posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
          0 ||
      posix_spawn_file_actions_adddup2(&setup.actions, standardOutput, STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(&setup.actions, standardError, STDERR_FILENO) != 0)
    return std::nullopt;
  if (directory && posix_spawn_file_actions_addchdir_np(&setup.actions, directory->c_str()) != 0)
    return std::nullopt;

  std::vector<std::string> argumentTexts{executable.string()};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &argument : argumentTexts)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (const auto &[name, value] : environment)
    variables.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (std::string &variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                  envp.data()) != 0)
    return std::nullopt;
  return pid;
}

} // namespace kestrova
