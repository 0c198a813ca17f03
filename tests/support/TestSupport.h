#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {

/// A fresh, empty folder under the temporary directory, removed with
/// everything in it when the object goes away.
class ScopedTemporaryFolder {
public:
  explicit ScopedTemporaryFolder(std::string_view prefix = "kestrova-test");
  ~ScopedTemporaryFolder();
  ScopedTemporaryFolder(const ScopedTemporaryFolder &) = delete;
  ScopedTemporaryFolder &operator=(const ScopedTemporaryFolder &) = delete;

  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

/// Writes `contents` to `path`, creating parent folders.
void writeFile(const std::filesystem::path &path, std::string_view contents);
/// The whole contents of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path &path);

/// How often `part` occurs in `text`, overlapping occurrences included.
std::size_t occurrences(std::string_view text, std::string_view part);

/// Waits up to 30 s for a file to appear (one that another process writes)
/// and fails the test when it does not.
void waitForFile(const std::filesystem::path &file);

/// Sets (or, with no value, unsets) a variable of this process for the
/// length of a test, and puts back what was there.
class ScopedEnvironmentVariable {
public:
  ScopedEnvironmentVariable(const char *name, const std::optional<std::string> &value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable &) = delete;
  ScopedEnvironmentVariable &operator=(const ScopedEnvironmentVariable &) = delete;

private:
  const char *name_;
  std::optional<std::string> old_;
};

/// Waits up to 60 s for the process with this id to end (a zombie that no
/// one has reaped yet counts as ended); false when it still runs.
bool processEnds(int pid);

} // namespace kestrova::test

namespace kestrova::test {

/// A program's command line and environment as execve takes them, made
/// before fork so the child only has to exec. `environment` entries
/// ("NAME=value") are added to this process's environment; an entry "NAME"
/// alone removes that variable.
class ExecCommand {
public:
  ExecCommand(const std::filesystem::path &program, const std::vector<std::string> &arguments,
              const std::vector<std::string> &environment);
  ExecCommand(const ExecCommand &) = delete;
  ExecCommand &operator=(const ExecCommand &) = delete;

  /// Replaces the calling (child) process; returns only when exec fails.
  void exec() const;

private:
  std::string program_;
  std::vector<std::string> arguments_, environment_;
  std::vector<char *> argv_, envp_;
};

struct ProcessResult {
  int status = -1; ///< exit status, or 128 + signal number
  std::string standardOutput;
  std::string standardError;
};

/// Runs `program` with `arguments`, feeding `input` on stdin, and waits for
/// it. `environment` entries ("NAME=value") are added to this process's
/// environment; an entry "NAME" alone removes that variable.
ProcessResult runProcess(const std::filesystem::path &program,
                         const std::vector<std::string> &arguments, std::string_view input = {},
                         const std::vector<std::string> &environment = {});

} // namespace kestrova::test
