#pragma once

#include "support/TestSupport.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestrova::test {

/// A program (usually the built server) running with pipes on its standard
/// input and output, for tests that talk to it line by line and look at it
/// while it runs, or kill in the middle of a request. Standard error goes to a
/// file. The destructor kills and reaps a child that is still running.
class ChildProcess {
public:
  /// `environment` entries ("NAME=value") are added to this process's
  /// environment; an entry "NAME" alone removes that variable.
  ChildProcess(const std::filesystem::path &program, const std::vector<std::string> &arguments,
               const std::vector<std::string> &environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }

  /// Writes all of `text` to the child's standard input.
  void send(std::string_view text);
  /// The next line of standard output with its line feed, or what is left
  /// (possibly nothing) when the output ends first.
  std::string receiveLine();
  /// The next line of standard output without its line feed, or nothing
  /// when the output ends first or no line comes within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Ends the child at once, as a crash or a host that gives up would.
  void kill();
  /// Sends `signal` (as a host that shuts down sends SIGTERM), waits for the
  /// child to end and returns its exit status (128 + the signal number when
  /// a signal ended it).
  int end(int signal);
  /// The child's peak resident set so far (VmHWM), in KiB; only while it runs.
  long peakResidentKiB() const;

  /// Closes standard input, waits for the child and returns its exit status
  /// (128 + the signal number when a signal ended it).
  int finish();
  /// Everything written to standard error; complete after `finish`.
  std::string standardError() const;

private:
  ScopedTemporaryFolder folder_{"kestrova-child"};
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

} // namespace kestrova::test
