#include "support/FakeGitHubState.h"

#include "kit/github/GitHubHost.h"
#include "server/ProcessGitHubCommandRunner.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace kestrova {

// Found by argument-dependent lookup in namespace kestrova, so test failures show the error's
// message followed by its payload. For example, text "x" and number 3 print as the message, then
// ("x")(3).
void PrintTo(const GitHubCLIError &error, std::ostream *stream) {
  *stream << error.what();
  if (!error.text().empty())
    *stream << "(\"" << error.text() << "\")";
  if (error.number() != 0)
    *stream << "(" << error.number() << ")";
  for (const std::string &file : error.failedFiles())
    *stream << " [" << file << "]";
}

} // namespace kestrova

namespace kestrova::test {

namespace {

std::filesystem::path statePath(const std::filesystem::path &folder) {
  return folder / "state.json";
}

// Gives "" for a missing or non-string value, so readings of absent fields turn into empty
// strings.
std::string text(const JSONValue &value) { return std::string(value.stringValue().value_or("")); }

} // namespace

// A missing key gives a null value rather than a failure, so chains such as the three nested
// member calls in pullRequestBody give "" when any level is absent.
JSONValue member(const JSONValue &value, std::string_view key) {
  const JSONValue *found = value[key];
  return found ? *found : JSONValue();
}

// Seeds the five top-level members that the other setters read back. The file does not exist yet,
// so update starts from an empty object.
FakeGitHubState::FakeGitHubState() {
  update([](JSONValue &state) {
    state.set("hosts", JSONValue::object());
    state.set("permissions", JSONValue::object());
    state.set("pullRequests", JSONValue::object());
    state.set("assets", JSONValue::array());
    state.set("faults", JSONValue::object());
  });
}

std::filesystem::path FakeGitHubState::executableFolder() {
  return std::filesystem::path(KESTROVA_TEST_FIXTURES) / "gh";
}

JSONValue FakeGitHubState::state() const {
  std::optional<JSONValue> value = JSONValue::decode(readFile(statePath(folder())));
  if (!value)
    throw std::runtime_error("the stand-in gh's state is not JSON");
  return *value;
}

void FakeGitHubState::update(const std::function<void(JSONValue &)> &change) {
  // Only the first update, in the constructor, finds no file; after that every change starts from
  // what is on disk, including gh's own changes.
  JSONValue value = std::filesystem::exists(statePath(folder())) ? state() : JSONValue::object();
  change(value);
  writeFile(statePath(folder()), value.serialized(/*pretty=*/true));
}

// Each call appends an entry under the host, so adding the same login twice leaves two entries.
// Without a token, "bob" gets "token-bob".
void FakeGitHubState::addAccount(const FakeGitHubAccount &account, std::string host) {
  if (host.empty())
    host = gitHubHost();
  update([&](JSONValue &state) {
    JSONValue hosts = member(state, "hosts");
    JSONValue entries = member(hosts, host);
    entries.append(JSONValue::object(
        {{"login", account.login},
         {"active", account.active},
         {"state", account.state},
         {"error", account.error},
         {"token", account.token.empty() ? "token-" + account.login : account.token}}));
    hosts.set(host, std::move(entries));
    state.set("hosts", std::move(hosts));
  });
}

// Permissions are keyed by login and then by repository; setting the same pair again replaces the
// earlier value.
void FakeGitHubState::setPermission(const std::string &login, const std::string &repository,
                                    JSONValue value) {
  update([&](JSONValue &state) {
    JSONValue permissions = member(state, "permissions");
    JSONValue repositories = member(permissions, login);
    repositories.set(repository, std::move(value));
    permissions.set(login, std::move(repositories));
    state.set("permissions", std::move(permissions));
  });
}

// Pull requests are keyed as repository, "#" and number, so "acme/site" with 12 becomes
// "acme/site#12". Setting the same one again replaces its body.
void FakeGitHubState::setPullRequest(const std::string &repository, std::int64_t number,
                                     const std::string &body) {
  update([&](JSONValue &state) {
    JSONValue pullRequests = member(state, "pullRequests");
    pullRequests.set(repository + "#" + std::to_string(number),
                     JSONValue::object({{"body", body}}));
    state.set("pullRequests", std::move(pullRequests));
  });
}

std::string FakeGitHubState::pullRequestBody(const std::string &repository,
                                             std::int64_t number) const {
  return text(member(
      member(member(state(), "pullRequests"), repository + "#" + std::to_string(number)), "body"));
}

void FakeGitHubState::setFault(const std::string &name, JSONValue settings) {
  update([&](JSONValue &state) {
    JSONValue faults = member(state, "faults");
    faults.set(name, std::move(settings));
    state.set("faults", std::move(faults));
  });
}

// The reached and release files have fixed names in the state folder, and setFault replaces any
// earlier "hold", so only one hold is active at a time. The "times" value of 1 makes it fire once.
FakeGitHubHold FakeGitHubState::hold(const std::string &command, int skip,
                                     const std::string &when) {
  FakeGitHubHold hold{.reached = folder() / "reached", .releaseFile = folder() / "release"};
  setFault("hold", JSONValue::object({{"command", command},
                                      {"skip", static_cast<std::int64_t>(skip)},
                                      {"when", when},
                                      {"reached", hold.reached.string()},
                                      {"release", hold.releaseFile.string()},
                                      {"times", 1}}));
  return hold;
}

// Rebuilds the faults object without `name` instead of erasing in place; if "faults" is not an
// object, it becomes an empty one.
void FakeGitHubState::clearFault(const std::string &name) {
  update([&](JSONValue &state) {
    JSONValue faults = JSONValue::object();
    const JSONValue current = member(state, "faults");
    if (const JSONValue::Members *members = current.objectValue())
      for (const auto &[key, value] : *members)
        if (key != name)
          faults.set(key, value);
    state.set("faults", std::move(faults));
  });
}

// The log holds one JSON document per line. Any line that does not decode throws, rather than
// being skipped, so a malformed log fails the test instead of hiding invocations.
std::vector<JSONValue> FakeGitHubState::log() const {
  std::vector<JSONValue> entries;
  std::istringstream lines(readFile(folder() / "log.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (std::optional<JSONValue> entry = JSONValue::decode(line))
      entries.push_back(std::move(*entry));
    else
      throw std::runtime_error("the stand-in gh's log has a line that is not JSON");
  }
  return entries;
}

// A missing or non-array "arguments" member gives an empty list, and a non-string argument gives
// "".
std::vector<std::vector<std::string>> FakeGitHubState::commandLines() const {
  std::vector<std::vector<std::string>> lines;
  for (const JSONValue &entry : log()) {
    std::vector<std::string> arguments;
    const JSONValue given = member(entry, "arguments");
    if (const JSONValue::Array *array = given.arrayValue())
      for (const JSONValue &argument : *array)
        arguments.push_back(text(argument));
    lines.push_back(std::move(arguments));
  }
  return lines;
}

std::vector<JSONValue> FakeGitHubState::assets() const {
  const JSONValue all = member(state(), "assets");
  return all.arrayValue() ? *all.arrayValue() : std::vector<JSONValue>();
}

std::map<std::string, std::string>
FakeGitHubState::environment(const std::map<std::string, std::string> &extra) const {
  std::map<std::string, std::string> variables = {
      {"PATH", executableFolder().string() + ":/usr/bin:/bin"},
      {"KESTROVA_FAKE_GH_STATE", folder().string()},
  };
  for (const auto &[name, value] : extra)
    variables[name] = value;
  return variables;
}

std::shared_ptr<ProcessGitHubCommandRunner>
FakeGitHubState::runner(const std::map<std::string, std::string> &extra,
                        ProcessGitHubCommandRunner::LimitOverride limitOverride) const {
  return std::make_shared<ProcessGitHubCommandRunner>(environment(extra), std::move(limitOverride));
}

// Splits the command on single spaces, so "pr edit" gives the words pr and edit. Two spaces in a
// row give an empty word, and a trailing space adds nothing.
ProcessGitHubCommandRunner::LimitOverride limitForOne(const std::string &command, int skip,
                                                      std::chrono::seconds limit) {
  std::vector<std::string> words;
  for (size_t start = 0; start < command.size();) {
    const size_t end = std::min(command.find(' ', start), command.size());
    words.push_back(command.substr(start, end - start));
    start = end + 1;
  }
  // Shared by the copies that runners and servers make of the seam.
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [words, skip, limit,
          seen](const std::vector<std::string> &arguments) -> std::optional<std::chrono::seconds> {
    if (arguments.size() < words.size() ||
        !std::equal(words.begin(), words.end(), arguments.begin()))
      return std::nullopt;
    // fetch_add returns the count before the increment, and only matching commands are counted.
    // With skip 1, the first match gets nothing (0), the second gets `limit` (1), and every later
    // match gets nothing.
    if (seen->fetch_add(1) != skip)
      return std::nullopt;
    return limit;
  };
}

} // namespace kestrova::test
