#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrova::test {

/// A server executable as a child process with pipes for its standard input
/// and output, for tests that kill it in the middle of a request. Killed and
/// reaped when the object goes away.
class ServerProcess {
public:
  /// `environment`: "NAME=value" entries on top of this process's.
  ServerProcess(const std::filesystem::path &program, const std::vector<std::string> &environment,
                const std::vector<std::string> &arguments = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;

  pid_t pid() const { return pid_; }
  /// Writes `line` and a line feed to the server.
  void send(const std::string &line);
  /// The next line the server writes, or nothing after `timeout` or when its
  /// output ends.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Ends the server at once, as a crash or a host that gives up would.
  void kill();

private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::string buffer_;
};

} // namespace kestrova::test
