// The stand-in gh that publishing tests run against: its pull request edits
// and misbehaviours must be what those tests take them for.

#include "server/ProcessGitHubCommandRunner.h"
#include "support/FakeGitHubState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kestrova;
using test::FakeGitHubAccount;
using test::member;

namespace {

// Every asset address the gh state creates begins with this prefix.
const std::string assetPrefix = "https://github.com/user-attachments/assets/";
// 43 is the length of assetPrefix and 36 the length of the part after it, so each address is 79
// characters long; shape() relies on that fixed length.
constexpr size_t assetLength = 43 + 36;

/// A pull request octo/demo#7 that bob may edit, and a staging folder with
/// an image and a video and a description to submit.
struct Publishing {
  test::FakeGitHubState gh;
  test::ScopedTemporaryFolder staging;
  // Declared after gh, so gh exists when the runner is made from it.
  std::shared_ptr<ProcessGitHubCommandRunner> runner = gh.runner();

  // The "\r\n" after Intro is expected back unchanged in every shape, so edits must keep the
  // description's bytes outside the replaced references.
  Publishing() {
    gh.addAccount(FakeGitHubAccount("bob"));
    gh.setPermission("bob", "octo/demo", true);
    gh.setPullRequest("octo/demo", 7, "Intro");
    test::writeFile(staging.path() / "media/1-a.png", "png");
    test::writeFile(staging.path() / "media/2-b.mov", "movie");
    test::writeFile(staging.path() / "body.md",
                    "Intro\r\n\n<!-- start -->\n\n![](./media/1-a.png)\n\n![](./media/2-b.mov)\n\n"
                    "<!-- end -->");
  }

  // Runs as bob from the staging folder, so the relative --body-file and --attach paths resolve
  // there.
  GitHubCommandOutput edit() const {
    return runner->output({"pr", "edit", "7", "--repo", "octo/demo", "--body-file", "body.md",
                           "--attach", "./media/1-a.png", "--attach", "./media/2-b.mov"},
                          "bob", staging.path());
  }

  std::string body() const { return gh.pullRequestBody("octo/demo", 7); }

  /// The description with every asset address replaced by "ASSET".
  std::string shape() const {
    std::string text = body();
    // Replaces exactly assetLength characters from each match. "ASSET" does not contain the
    // prefix, so the loop ends once every address is replaced.
    for (size_t at; (at = text.find(assetPrefix)) != std::string::npos;)
      text.replace(at, assetLength, "ASSET");
    return text;
  }
};

} // namespace

// The image reference stays markdown around a new address, while the video reference becomes a
// bare address, as the expected shape shows.
TEST(StandInGhTest, EditReplacesEachAttachedReferenceByANewAsset) {
  Publishing p;
  const GitHubCommandOutput output = p.edit();
  EXPECT_EQ(output.status, 0) << output.standardError;
  EXPECT_EQ(p.shape(), "Intro\r\n\n<!-- start -->\n\n![](ASSET)\n\nASSET\n\n<!-- end -->");
  const std::vector<JSONValue> assets = p.gh.assets();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(member(assets[0], "name"), JSONValue("1-a.png"));
  // 5 is the byte count of "movie", the video file's content.
  EXPECT_EQ(member(assets[1], "bytes"), JSONValue(5));
  EXPECT_EQ(member(assets[1], "account"), JSONValue("bob"));
  const std::string first(*member(assets[0], "address").stringValue());
  EXPECT_TRUE(first.starts_with(assetPrefix));
  EXPECT_EQ(first.size(), assetLength);
  EXPECT_NE(p.body().find("![](" + first + ")"), std::string::npos);

  const GitHubCommandOutput view = p.runner->output(
      {"pr", "view", "7", "--repo", "octo/demo", "--json", "body"}, "bob", p.staging.path());
  EXPECT_EQ(JSONValue::decode(view.standardOutput), JSONValue::object({{"body", p.body()}}));

  // The entry at index 1 holds bodyFile, so it is the edit; it records the body file's content,
  // the canonical working folder and the token account.
  const JSONValue logged = p.gh.log()[1];
  EXPECT_EQ(member(logged, "bodyFile"), JSONValue(test::readFile(p.staging.path() / "body.md")));
  EXPECT_EQ(member(logged, "directory"),
            JSONValue(std::filesystem::canonical(p.staging.path()).string()));
  EXPECT_EQ(member(logged, "tokenAccount"), JSONValue("bob"));
}

// Each row names a fault, its settings, the expected exit status and the description shape that
// follows.
TEST(StandInGhTest, EditFaults) {
  struct Case {
    const char *fault;
    JSONValue settings;
    int status;
    std::string shape;
  };
  const std::string pending =
      "Intro\r\n\n<!-- start -->\n\n![](./media/1-a.png)\n\n![](./media/2-b.mov)\n\n<!-- end -->";
  // count limits how many references editFailsAfterAttachments replaces before failing (1 replaces
  // only the image, 0 stores the body unchanged). The foreignEditAfterEdit settings append,
  // replace or prepend text after a successful edit.
  const Case cases[] = {
      {"editFails", JSONValue::object(), 1, "Intro"},
      {"editFailsAfterAttachments", JSONValue::object({{"count", 1}}), 1,
       "Intro\r\n\n<!-- start -->\n\n![](ASSET)\n\n![](./media/2-b.mov)\n\n<!-- end -->"},
      {"editFailsAfterAttachments", JSONValue::object({{"count", 0}}), 1, pending},
      {"strayUploads", JSONValue::object(), 0, pending + "\n![1-a](ASSET)\nASSET"},
      {"foreignEditAfterEdit", JSONValue::object({{"append", "\nedited"}}), 0,
       "Intro\r\n\n<!-- start -->\n\n![](ASSET)\n\nASSET\n\n<!-- end -->\nedited"},
      {"foreignEditAfterEdit", JSONValue::object({{"body", "replaced"}}), 0, "replaced"},
      {"foreignEditAfterEdit", JSONValue::object({{"prepend", "first\n"}}), 0,
       "first\nIntro\r\n\n<!-- start -->\n\n![](ASSET)\n\nASSET\n\n<!-- end -->"},
      {"editStoresNothing", JSONValue::object(), 0, "Intro"},
      {"attachmentForm", JSONValue::object({{"form", "link"}}), 0,
       "Intro\r\n\n<!-- start -->\n\n[](ASSET)\n\n[](ASSET)\n\n<!-- end -->"},
      {"attachmentForm", JSONValue::object({{"form", "bare"}}), 0,
       "Intro\r\n\n<!-- start -->\n\nASSET\n\nASSET\n\n<!-- end -->"},
      {"attachmentForm", JSONValue::object({{"form", "html"}}), 0,
       "Intro\r\n\n<!-- start -->\n\n<img src=\"ASSET\" />\n\n<img src=\"ASSET\" />\n\n<!-- "
       "end -->"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh Publishing per row keeps one row's fault and description out of the next.
    Publishing p;
    p.gh.setFault(c.fault, c.settings);
    const GitHubCommandOutput output = p.edit();
    EXPECT_EQ(output.status, c.status);
    // Standard error is empty exactly when the command succeeds.
    EXPECT_EQ(output.standardError.empty(), c.status == 0) << output.standardError;
    EXPECT_EQ(p.shape(), c.shape);
  }
}

// times 1 makes the fault fire once: the first view fails with the message plus a newline, and the
// second returns the body as JSON.
TEST(StandInGhTest, FaultsWithTimesWearOff) {
  Publishing p;
  p.gh.setFault("prViewFails",
                JSONValue::object({{"times", 1}, {"message", "HTTP 502: Bad gateway"}}));
  const std::vector<std::string> view = {"pr",        "view",   "7",   "--repo",
                                         "octo/demo", "--json", "body"};
  EXPECT_EQ(p.runner->output(view, "bob", std::nullopt),
            (GitHubCommandOutput{1, "", "HTTP 502: Bad gateway\n"}));
  EXPECT_EQ(p.runner->output(view, "bob", std::nullopt),
            (GitHubCommandOutput{0, "{\"body\": \"Intro\"}\n", ""}));
}

// An inactive account without push permission and a missing --attach file both fail with status 1,
// and neither changes the description or creates assets.
TEST(StandInGhTest, EditRequiresPushAccessAndTheFiles) {
  Publishing p;
  p.gh.addAccount(FakeGitHubAccount("reader").inactive());
  const GitHubCommandOutput denied =
      p.runner->output({"pr", "edit", "7", "--repo", "octo/demo", "--body-file", "body.md"},
                       "reader", p.staging.path());
  EXPECT_EQ(denied.status, 1);
  const GitHubCommandOutput missing =
      p.runner->output({"pr", "edit", "7", "--repo", "octo/demo", "--body-file", "body.md",
                        "--attach", "./media/9.png"},
                       "bob", p.staging.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(p.body(), "Intro");
  EXPECT_TRUE(p.gh.assets().empty());
}

TEST(StandInGhTest, HelpMentionsAttachUnlessTold) {
  Publishing p;
  const std::vector<std::string> help = {"pr", "edit", "--help"};
  GitHubCommandOutput output = p.runner->output(help, std::nullopt, std::nullopt);
  EXPECT_EQ(output.status, 0);
  EXPECT_NE(output.standardOutput.find("--attach"), std::string::npos);
  // Set without settings, the fault removes --attach from the help text while the help command
  // still succeeds.
  p.gh.setFault("editHelpWithoutAttach");
  output = p.runner->output(help, std::nullopt, std::nullopt);
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.standardOutput.find("--attach"), std::string::npos);
}

TEST(StandInGhTest, FaultsCanSkipOccasionsAndFollowAView) {
  Publishing p;
  const std::vector<std::string> view = {"pr",        "view",   "7",   "--repo",
                                         "octo/demo", "--json", "body"};
  // skip 1 lets the first view pass and fails the second.
  p.gh.setFault("prViewFails", JSONValue::object({{"skip", 1}, {"times", 1}}));
  // A view that fails is no occasion for a foreign edit.
  p.gh.setFault("foreignEditAfterView", JSONValue::object({{"skip", 1}, {"append", "!"}}));
  EXPECT_EQ(p.runner->output(view, "bob", std::nullopt).status, 0);
  EXPECT_EQ(p.runner->output(view, "bob", std::nullopt).status, 1);
  EXPECT_EQ(p.body(), "Intro");
  // The third view answers with the description as it was, then someone
  // changes it.
  EXPECT_EQ(p.runner->output(view, "bob", std::nullopt).standardOutput, "{\"body\": \"Intro\"}\n");
  EXPECT_EQ(p.body(), "Intro!");
}

TEST(StandInGhTest, HoldsACommandUntilReleased) {
  // The hold pauses "pr edit" before or after it changes the description; the reached file signals
  // the pause, and writing the release file lets the command go on.
  for (const char *when : {"before", "after"}) {
    SCOPED_TRACE(when);
    Publishing p;
    const std::filesystem::path reached = p.staging.path() / "reached",
                                release = p.staging.path() / "release";
    p.gh.setFault("hold", JSONValue::object({{"command", "pr edit"},
                                             {"when", when},
                                             {"reached", reached.string()},
                                             {"release", release.string()}}));
    std::thread edit([&] { EXPECT_EQ(p.edit().status, 0); });
    // Polls every 5 ms until the edit reaches the hold.
    while (!std::filesystem::exists(reached))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // At the pause the description is unchanged only for a "before" hold, and reached.done does
    // not exist yet.
    EXPECT_EQ(p.body() == "Intro", std::string(when) == "before");
    EXPECT_FALSE(std::filesystem::exists(p.staging.path() / "reached.done"));
    test::writeFile(release, "");
    edit.join();
    EXPECT_NE(p.body(), "Intro");
    // After release and join, the edit has changed the description and reached.done has appeared.
    EXPECT_TRUE(std::filesystem::exists(p.staging.path() / "reached.done"));
  }
}
