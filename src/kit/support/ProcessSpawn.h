#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrova {

/// Starts `executable` with exactly `arguments` after its own path and
/// exactly `environment`, nothing inherited beyond it: standard input from
/// /dev/null, standard output and error onto the given descriptors, in
/// `directory` when given. The child leads a process group of its own, so
/// that it can be ended together with whatever it starts, and begins with
/// every signal at its default and none blocked: ignored and blocked signals
/// would otherwise survive exec (a parent that ignores SIGPIPE would hand
/// that on). Absent when the child could not be started.
///
/// The child never outlives the thread that started it, which must wait for
/// it: the kernel kills it (PR_SET_PDEATHSIG) when that thread ends, even
/// by SIGKILL. `inherited`, when not -1, is the one open descriptor of ours
/// the child keeps (a lock it is to hold as long as it runs).
std::optional<pid_t> spawnProcess(const std::filesystem::path &executable,
                                  const std::vector<std::string> &arguments,
                                  const std::map<std::string, std::string> &environment,
                                  int standardOutput, int standardError,
                                  const std::optional<std::filesystem::path> &directory,
                                  int inherited = -1);

} // namespace kestrova
