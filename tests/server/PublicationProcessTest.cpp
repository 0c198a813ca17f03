// Whole server processes publishing to one pull request on the stand-in gh:
// a server killed at any step of a publication, and servers publishing at
// the same time.

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/support/JSONValue.h"
#include "support/ChildProcess.h"
#include "support/FakeGitHubState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text(const JSONValue &value) {
  const std::optional<std::string_view> string = value.stringValue();
  return string ? std::string(*string) : std::string();
}

/// octo/demo#7 ("Intro"), which bob may edit; servers that share one
/// temporary folder (and so their working folder and its locks).
class PublicationProcessTest : public ::testing::Test {
protected:
  FakeGitHubState gh;
  ScopedTemporaryFolder folder{"kestrova-processes"};

  PublicationProcessTest() {
    gh.addAccount(FakeGitHubAccount("bob"));
    gh.setPermission("bob", "octo/demo", true);
    gh.setPullRequest("octo/demo", 7, "Intro");
  }

  std::unique_ptr<ChildProcess> server() const {
    std::vector<std::string> environment = {"TMPDIR=" + folder.path().string()};
    for (const auto &[name, value] : gh.environment())
      environment.push_back(name + "=" + value);
    return std::make_unique<ChildProcess>(KESTROVA_SERVER_EXECUTABLE, std::vector<std::string>{},
                                          environment);
  }

  /// A tools/call of add_media_to_pull_request with one row of `names`
  /// (files made on first use: a picture's bytes are not checked when it is
  /// not compressed).
  std::string call(const std::vector<std::string> &names) const {
    std::string files;
    for (const std::string &name : names) {
      const fs::path path = folder.path() / "in" / name;
      if (!fs::exists(path))
        writeFile(path, "bytes of " + name);
      files += (files.empty() ? "" : ",") + JSONValue(path.string()).serialized(false);
    }
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add_media_to_pull_request","arguments":{"pull_request":"octo/demo#7","compress":false,"rows":[{"label":"Home","files":[)" +
           files + "]}]}}}";
  }

  /// The structured result of a successful answer.
  static JSONValue result(const std::optional<std::string> &answer) {
    std::optional<JSONValue> decoded = JSONValue::decode(answer.value_or(""));
    EXPECT_TRUE(decoded) << answer.value_or("(no answer)");
    const JSONValue envelope = decoded ? member(*decoded, "result") : JSONValue();
    EXPECT_EQ(member(envelope, "isError"), JSONValue(false)) << answer.value_or("");
    return member(envelope, "structuredContent");
  }

  std::string body() const { return gh.pullRequestBody("octo/demo", 7); }

  /// The result's Markdown stands in the description in one published block,
  /// and every address in it is an uploaded file's.
  void expectPublished(const JSONValue &published) const {
    EXPECT_EQ(member(published, "verified"), JSONValue(true));
    const std::string markdown = text(member(published, "markdown"));
    const std::string description = body();
    EXPECT_NE(description.find(":published -->\n" + markdown + "\n<!-- kestrova-media:"),
              std::string::npos)
        << description;
    std::set<std::string> uploaded;
    for (const JSONValue &asset : gh.assets())
      uploaded.insert(text(member(asset, "address")));
    const JSONValue urls = member(published, "urls");
    ASSERT_TRUE(urls.arrayValue());
    for (const JSONValue &url : *urls.arrayValue())
      EXPECT_TRUE(uploaded.contains(text(url))) << text(url);
  }
};

/// Where the stand-in holds gh while the server is killed.
struct Step {
  std::string name, command;
  int skip;
  std::string when = "before";
};

void PrintTo(const Step &step, std::ostream *stream) { *stream << step.name; }

const Step steps[] = {
    {"CheckingTheCLI", "pr edit --help", 0},
    {"ListingAccounts", "auth status", 0},
    {"CheckingPermission", "api", 0},
    {"FirstReading", "pr view", 0},
    {"AttachEditBeforeStoring", "pr edit 7", 0},
    {"AttachEditAfterStoring", "pr edit 7", 0, "after"},
    {"ReadBack", "pr view", 1},
    {"ReadingBeforeFinishing", "pr view", 2},
    {"FinishingEditBeforeStoring", "pr edit 7", 1},
    {"FinishingEditAfterStoring", "pr edit 7", 1, "after"},
    {"LastReadBack", "pr view", 3},
};

class KilledServerTest : public PublicationProcessTest,
                         public ::testing::WithParamInterface<Step> {};

TEST_P(KilledServerTest, ARetryInANewServerConvergesToOneVerifiedBlock) {
  const Step &step = GetParam();
  const FakeGitHubHold hold = gh.hold(step.command, step.skip, step.when);
  const std::string request = call({"before.png", "after.png", "clip.mp4"});
  {
    std::unique_ptr<ChildProcess> first = server();
    first->send(request + "\n");
    hold.waitUntilReached();
    first->kill();
  }
  // The gh the server had started ended with it; released, it would have
  // gone on.
  hold.release();
  hold.waitUntilEnded();

  std::unique_ptr<ChildProcess> second = server();
  second->send(request + "\n");
  const JSONValue published = result(second->readLine());
  expectPublished(published);
  EXPECT_EQ(occurrences(body(), GitHubAttachmentUpload::markerPrefix), 2u) << body();
  EXPECT_TRUE(body().starts_with("Intro\n\n")) << body();
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledServerTest, ::testing::ValuesIn(steps),
                         [](const ::testing::TestParamInfo<Step> &param) {
                           return param.param.name;
                         });

/// Two servers publish to one pull request; the first is held while it
/// attaches its files, with its turn on the pull request, until the second
/// has chosen its account and waits for its own turn.
class ConcurrentServersTest : public PublicationProcessTest {
protected:
  std::pair<JSONValue, JSONValue> publishTogether(const std::string &first,
                                                  const std::string &second) {
    const FakeGitHubHold hold = gh.hold("pr edit 7");
    std::unique_ptr<ChildProcess> a = server(), b = server();
    a->send(first + "\n");
    hold.waitUntilReached();
    b->send(second + "\n");
    auto permissionChecks = [&] {
      size_t count = 0;
      for (const std::vector<std::string> &arguments : gh.commandLines())
        count += arguments[0] == "api";
      return count;
    };
    for (int i = 0; i < 3000 && permissionChecks() < 2; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    // While a holds its turn, b has not read the description.
    size_t reads = 0;
    for (const std::vector<std::string> &arguments : gh.commandLines())
      reads += arguments[0] == "pr" && arguments[1] == "view";
    EXPECT_EQ(reads, 1u);
    hold.release();
    JSONValue resultA = result(a->readLine()), resultB = result(b->readLine());
    return {resultA, resultB};
  }
};

TEST_F(ConcurrentServersTest, TheSameUploadTwiceLeavesOneBlock) {
  const std::string request = call({"before.png", "after.png"});
  const auto [a, b] = publishTogether(request, request);
  expectPublished(a);
  EXPECT_EQ(member(a, "urls"), member(b, "urls"));
  EXPECT_EQ(occurrences(body(), GitHubAttachmentUpload::markerPrefix), 2u) << body();
  EXPECT_EQ(gh.assets().size(), 2u);
}

TEST_F(ConcurrentServersTest, DifferentUploadsLeaveBothBlocksVerified) {
  const auto [a, b] = publishTogether(call({"before.png", "after.png"}), call({"clip.mp4"}));
  expectPublished(a);
  expectPublished(b);
  EXPECT_EQ(occurrences(body(), GitHubAttachmentUpload::markerPrefix), 4u) << body();
  EXPECT_TRUE(body().starts_with("Intro\n\n")) << body();
}

} // namespace
} // namespace kestrova::test
