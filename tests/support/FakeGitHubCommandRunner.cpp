/*
 * Serves as a scripted gh command runner. Both entry points pack the call into a RecordedCommand
 * and pass it to answered, which records it under the mutex and answers with the first rule whose
 * argument prefix matches. Rules are tried in the order answer added them, so an earlier, shorter
 * prefix shadows a later, longer one. answer and makeUnavailable take no lock, so scripting
 * belongs before the code under test issues commands.
 */
#include "support/FakeGitHubCommandRunner.h"

#include <algorithm>

namespace kestrova::test {

void FakeGitHubCommandRunner::answer(std::vector<std::string> prefix, GitHubCommandOutput output) {
  // The output is captured by value, so every matching command gets its own copy of it.
  rules_.push_back({std::move(prefix), [output](const RecordedCommand &) { return output; }});
}

void FakeGitHubCommandRunner::answer(std::vector<std::string> prefix, Handler handler) {
  rules_.push_back({std::move(prefix), std::move(handler)});
}

GitHubCommandOutput
FakeGitHubCommandRunner::output(const std::vector<std::string> &arguments,
                                const std::optional<std::string> &account,
                                const std::optional<std::filesystem::path> &directory) const {
  return answered({arguments, account, directory});
}

GitHubCommandOutput FakeGitHubCommandRunner::outputSharingLock(
    const std::vector<std::string> &arguments, const std::optional<std::string> &account,
    const std::optional<std::filesystem::path> &directory, int lockDescriptor) const {
  return answered({arguments, account, directory, lockDescriptor});
}

// A command is recorded before any outcome is chosen, so commands() lists it even when gh is
// unavailable or no rule matches.
GitHubCommandOutput FakeGitHubCommandRunner::answered(const RecordedCommand &command) const {
  const std::vector<std::string> &arguments = command.arguments;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
  }
  if (unavailable_)
    throw GitHubCLIError(GitHubCLIError::Code::cliUnavailable);
  for (const Rule &rule : rules_) {
    // The size check comes first because std::equal reads prefix.size() arguments. An empty prefix
    // matches every command.
    if (rule.prefix.size() <= arguments.size() &&
        std::equal(rule.prefix.begin(), rule.prefix.end(), arguments.begin()))
      return rule.handler(command);
  }
  // An unmatched command fails with status 1 and a message, so a test can tell a missing rule
  // apart from a scripted answer.
  return {.status = 1, .standardOutput = "", .standardError = "fake gh: no answer scripted"};
}

std::vector<RecordedCommand> FakeGitHubCommandRunner::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

} // namespace kestrova::test
