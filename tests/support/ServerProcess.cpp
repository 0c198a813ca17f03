/*
 * Runs a program as a child process joined to two pipes, so a test can write lines to its standard
 * input, read lines from its standard output against a deadline, and kill it at any moment. The
 * constructor builds the argument and environment arrays, then forks and execs. send and readLine
 * use the parent's ends of the pipes, and readLine keeps bytes it has not yet returned in buffer_
 * between calls. kill reaps the child and marks pid_ as gone, so the destructor's own kill does
 * nothing after an explicit one.
 */
#include "support/ServerProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kestrova::test {

ServerProcess::ServerProcess(const std::filesystem::path &program,
                             const std::vector<std::string> &environment,
                             const std::vector<std::string> &arguments) {
  int input[2], output[2];
  // O_CLOEXEC keeps every pipe end out of the exec'd program. The copies dup2 makes in the child
  // lack that flag, so only standard input and output reach the server.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  std::vector<std::string> variables;
  for (char **entry = environ; *entry; ++entry)
    variables.emplace_back(*entry);
  // A change replaces any inherited variable of the same name: for "PORT=80" the prefix is
  // "PORT=", which removes "PORT=8080" before the new entry is appended.
  for (const std::string &change : environment) {
    const std::string name = change.substr(0, change.find('=') + 1);
    std::erase_if(variables, [&](const std::string &v) { return v.starts_with(name); });
    variables.push_back(change);
  }
  std::vector<char *> envp;
  for (std::string &variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);
  const std::string path = program.string();
  std::vector<std::string> words = arguments;
  std::vector<char *> argv = {const_cast<char *>(path.c_str())};
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  input_ = input[1];
  output_ = output[0];
}

ServerProcess::~ServerProcess() {
  kill();
  ::close(input_);
  ::close(output_);
}

void ServerProcess::send(const std::string &line) {
  const std::string text = line + "\n";
  if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write to the server");
}

std::optional<std::string> ServerProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd entry{output_, POLLIN, 0};
    // A poll that times out or fails loops back, and the deadline check above then ends the wait.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char chunk[4096];
    const ssize_t count = ::read(output_, chunk, sizeof chunk);
    // Zero means the server closed its output, as happens when it exits.
    if (count <= 0)
      return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(count));
  }
}

void ServerProcess::kill() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The wait is retried only when a signal interrupts it; reaping keeps the killed child from
  // staying a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

} // namespace kestrova::test
