/*
 * Runs gh once on behalf of a GitHubCommandRunning caller. It finds the executable from the stored
 * environment and starts it with both streams piped, in the directory given. It collects the
 * streams until the time limit, then reaps gh and reports its exit status. Any failure to find,
 * start or reap gh surfaces as cliUnavailable, and an overrun surfaces as commandTimedOut.
 */
#include "app/GitHubCLIProcess.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCLIExecutable.h"
#include "kit/support/Subprocess.h"
#include "kit/support/Unicode.h"

namespace kestrova {

namespace {

[[noreturn]] void unavailable() { throw GitHubCLIError(GitHubCLIError::Code::cliUnavailable); }

} // namespace

GitHubCommandOutput
GitHubCLIProcess::output(const std::vector<std::string> &arguments,
                         const std::optional<std::string> &account,
                         const std::optional<std::filesystem::path> &directory) const {
  // The executable is looked up again on every call, from the environment kept at construction.
  std::optional<std::filesystem::path> gh = gitHubCLIExecutable(environment_);
  if (!gh || account)
    unavailable();

  // A group of its own, so that a gh past its limit is ended with whatever it
  // started.
  std::optional<Subprocess> child =
      Subprocess::start({.executable = *gh,
                         .arguments = arguments,
                         .environment = gitHubCLIEnvironment(environment_),
                         .standardOutput = Subprocess::pipe,
                         .standardError = Subprocess::pipe,
                         .directory = directory});
  if (!child)
    unavailable();

  GitHubCommandOutput result;
  const bool finished = child->capture(Subprocess::Clock::now() + limit_, result.standardOutput,
                                       result.standardError);
  // When the deadline passed first, the group is ended with no grace period before the wait below.
  if (!finished)
    child->endGroup(std::chrono::seconds(0));
  // The child is waited for even after a timeout, so it is reaped before commandTimedOut is
  // thrown; a failed wait is reported as cliUnavailable, even over a timeout.
  const std::optional<int> status = child->wait();
  if (!status)
    unavailable();
  if (!finished)
    throw GitHubCLIError(GitHubCLIError::Code::commandTimedOut);
  result.status = *status;
  // A stream that is not valid UTF-8 is emptied whole, so callers see either UTF-8 text or
  // nothing.
  for (std::string *text : {&result.standardOutput, &result.standardError})
    if (!isValidUTF8(*text))
      text->clear();
  return result;
}

} // namespace kestrova
