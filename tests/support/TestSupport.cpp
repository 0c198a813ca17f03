/*
 * Gives tests scoped helpers for environment variables and temporary folders, small file and text
 * utilities, waits on files and processes, and a way to run a program to completion with its
 * output captured. runProcess uses the rest: it writes standard input into a ScopedTemporaryFolder
 * and builds an ExecCommand before forking, so the child only opens files and execs. It then reads
 * the output files back before the folder is removed.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrova::test {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char *name,
                                                     const std::optional<std::string> &value)
    : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. name_
  // keeps the caller's pointer, so that string must last until destruction.
  if (const char *old = std::getenv(name))
    old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

ScopedTemporaryFolder::ScopedTemporaryFolder(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place and creates the folder, so path_ names the folder
  // actually made.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScopedTemporaryFolder::~ScopedTemporaryFolder() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Granting owner permissions before the iterator moves on lets it descend into folders that
    // were unreadable; symlinks are skipped so no permission change follows them.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  // Every call takes an error_code, so a failed cleanup is ignored instead of throwing from the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path &path, std::string_view contents) {
  if (path.has_parent_path())
    std::filesystem::create_directories(path.parent_path());
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string readFile(const std::filesystem::path &path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Searching again from one past each match counts overlaps: "aa" occurs twice in "aaa". An empty
  // part matches at every position, giving size + 1.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

void waitForFile(const std::filesystem::path &file) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // ASSERT_TRUE returns only from this helper; the calling test goes on unless it checks for a
  // fatal failure.
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
}

bool processEnds(int pid) {
  for (int i = 0; i < 6000; ++i) {
    // kill with signal 0 only checks whether the process exists, and it fails once the id is gone.
    if (::kill(pid, 0) != 0)
      return true;
    // The third field of /proc/<pid>/stat, after the name in parentheses.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' is used because the name may itself contain one: in "42 (a) b) Z 1" the state
    // is the Z two characters after it.
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

} // namespace kestrova::test

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kestrova::test {

ExecCommand::ExecCommand(const std::filesystem::path &program,
                         const std::vector<std::string> &arguments,
                         const std::vector<std::string> &environment)
    : program_(program.string()), arguments_(arguments) {
  for (char **entry = environ; *entry; ++entry)
    environment_.emplace_back(*entry);
  for (const std::string &change : environment) {
    // The prefix always ends in "=": "TMP" and "TMP=/x" both clear inherited TMP entries, and only
    // the one with "=" adds a new entry.
    const std::string prefix = change.substr(0, change.find('=')) + "=";
    std::erase_if(environment_, [&](const std::string &e) { return e.starts_with(prefix); });
    if (change.find('=') != std::string::npos)
      environment_.push_back(change);
  }
  // Pointers are taken only after the string vectors are final, because growing them could move
  // the strings' characters; nothing changes them afterwards.
  argv_.push_back(program_.data());
  for (std::string &argument : arguments_)
    argv_.push_back(argument.data());
  argv_.push_back(nullptr);
  for (std::string &variable : environment_)
    envp_.push_back(variable.data());
  envp_.push_back(nullptr);
}

void ExecCommand::exec() const { ::execve(program_.c_str(), argv_.data(), envp_.data()); }

ProcessResult runProcess(const std::filesystem::path &program,
                         const std::vector<std::string> &arguments, std::string_view input,
                         const std::vector<std::string> &environment) {
  ScopedTemporaryFolder folder("kestrova-process");
  writeFile(folder.path() / "stdin", input);
  const ExecCommand command(program, arguments, environment);
  pid_t pid = fork();
  if (pid == 0) {
    // Output goes to files rather than pipes, so the parent can simply wait without reading while
    // the program runs.
    int in = open((folder.path() / "stdin").c_str(), O_RDONLY);
    int out = open((folder.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((folder.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    command.exec();
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result;
  // A program killed by SIGKILL (9) gives 137; exec failure shows as 127 from the child's _exit.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.standardOutput = readFile(folder.path() / "stdout");
  result.standardError = readFile(folder.path() / "stderr");
  return result;
}

} // namespace kestrova::test
