/*
 * Starts a program with pipes on its standard input and output and its standard error sent to a
 * file in a temporary folder, then lets a test write to it, read its output line by line and end
 * it. receiveLine and readLine share buffer_, so bytes that one of them reads past a line feed are
 * handed out by the next call of either. kill, end and finish each reap the child and set pid_ to
 * -1, so the destructor's kill then does nothing. peakResidentKiB reads /proc and therefore only
 * works while the child has not been reaped.
 */
#include "support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace kestrova::test {

ChildProcess::ChildProcess(const std::filesystem::path &program,
                           const std::vector<std::string> &arguments,
                           const std::vector<std::string> &environment) {
  // The command is prepared in the parent, before fork, so the child only opens the error file,
  // moves its descriptors and calls exec.
  const ExecCommand command(program, arguments, environment);
  const std::string errorPath = (folder_.path() / "stderr").string();

  // The parent writes to in[1] and reads from out[0]. O_CLOEXEC closes every pipe end in the
  // executed program, except the copies that dup2 places on 0 and 1, since dup2 does not carry the
  // close-on-exec flag over to the new descriptor.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  // The branch below runs only in the child. The _exit(127) is reached only if exec returns.
  if (pid_ == 0) {
    int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(error, 2);
    command.exec();
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

ChildProcess::~ChildProcess() {
  kill();
  if (input_ >= 0)
    ::close(input_);
  if (output_ >= 0)
    ::close(output_);
}

// A pipe write may take only part of the text, so the loop drops what was written and retries with
// the rest; an interrupted write is retried, and an error or a zero-byte write throws.
void ChildProcess::send(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(input_, text.data(), text.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      throw std::runtime_error("the child no longer reads its input");
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Returns the line with its line feed. At end of output, or on a read error, it hands back
// whatever is buffered and empties buffer_, so an empty string means the output has ended for
// good; finish relies on this.
std::string ChildProcess::receiveLine() {
  for (;;) {
    if (size_t newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline + 1);
      buffer_.erase(0, newline + 1);
      return line;
    }
    char chunk[65536];
    ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return std::exchange(buffer_, std::string());
    buffer_.append(chunk, static_cast<size_t>(count));
  }
}

// The deadline is fixed once, so waking early or being interrupted never extends the total wait.
// At end of output it returns nothing even if a partial line is buffered, and that partial line
// stays in buffer_.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd entry{output_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char chunk[65536];
    ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(count));
  }
}

// Does nothing when no child runs or the child was already reaped. Otherwise it kills the child
// and reaps it, retrying the wait when interrupted, so no zombie is left behind.
void ChildProcess::kill() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// The exit code is decoded as finish decodes it. For example, a child ended by SIGTERM (15) gives
// 128 + 15 = 143, while a child that catches the signal and exits 0 gives 0.
int ChildProcess::end(int signal) {
  ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A line such as "VmHWM:    1234 kB" yields 1234, because stol skips the leading spaces and stops
// at the space before the unit. It returns -1 when the file or the line is missing.
long ChildProcess::peakResidentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:"))
      return std::stol(line.substr(6));
  return -1;
}

// Closing input_ gives the child end of input. The loop below then discards the rest of its output
// until that output ends, so that a child blocked on a full stdout pipe can finish before waitpid
// waits for it.
int ChildProcess::finish() {
  ::close(input_);
  input_ = -1;
  while (!receiveLine().empty()) {
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ChildProcess::standardError() const { return readFile(folder_.path() / "stderr"); }

} // namespace kestrova::test
