// add_media_to_pull_request through MCPServer, against the stand-in gh.

#include "kit/github/GitHubAttachmentUpload.h"
#include "server/MCPServer.h"
#include "server/ProcessGitHubCommandRunner.h"
#include "support/FakeGitHubState.h"
#include "support/TestImages.h"
#include "support/TestSupport.h"
#include "support/ToolCalls.h"

#include <gtest/gtest.h>

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

// Gives "(not text)" for a value that is not a string, so a failed comparison shows something
// readable.
std::string text(const JSONValue &value) {
  const std::optional<std::string_view> string = value.stringValue();
  return string ? std::string(*string) : std::string("(not text)");
}

// Serialises the path as a JSON string literal, quotes and escapes included, ready to splice into
// argument text.
std::string quoted(const fs::path &path) { return JSONValue(path.string()).serialized(false); }

// The tag the tool writes for a picture; 300 is the width used when image_width is not given.
std::string image(const std::string &address) {
  return "<img src=\"" + address + "\" width=300 />";
}

/// octo/demo#7 ("Intro"), which bob may edit, and a server on the stand-in.
class AddMediaToPullRequestToolTest : public ::testing::Test {
protected:
  FakeGitHubState gh;
  ScopedTemporaryFolder folder{"kestrova-add-media"};
  fs::path working = folder.path() / "work";
  // Declared after gh, folder and working because its initialiser uses gh.runner() and working;
  // members are built in declaration order.
  MCPServer server{MCPToolbox(gh.runner(), working, std::nullopt), "1.0.0"};

  // Registers bob, sets his permission on octo/demo and gives pull request 7 the body "Intro".
  AddMediaToPullRequestToolTest() {
    gh.addAccount(FakeGitHubAccount("bob"));
    gh.setPermission("bob", "octo/demo", true);
    gh.setPullRequest("octo/demo", 7, "Intro");
  }

  /// A file made by the test: a noisy picture in the format its extension
  /// names, a two-frame GIF, or a few bytes for a movie.
  fs::path file(const std::string &name) const {
    const fs::path path = folder.path() / "in" / name;
    fs::create_directories(path.parent_path());
    // MP4 and MOV files get a few text bytes rather than real video; other names get a generated
    // picture, and GIF gets two frames.
    if (name.ends_with(".mp4") || name.ends_with(".mov"))
      writeFile(path, "movie " + name);
    else if (name.ends_with(".gif"))
      writeTestImage(path, TestImage::noise(40, 60, 3, 2), {.frames = 2});
    else
      writeTestImage(path, TestImage::noise(64, 48));
    return path;
  }

  /// The tool-call envelope of the answer, and every line written before it.
  JSONValue call(const std::string &arguments, std::vector<std::string> *notifications = nullptr,
                 const std::string &meta = "") const {
    // Forwards to callTool; notifications collects lines written before the answer, and meta
    // supplies request metadata such as a progress token.
    return callTool(server, "add_media_to_pull_request", arguments, notifications, meta);
  }
  /// The structured result of a call that must succeed.
  JSONValue published(const std::string &arguments) const {
    const JSONValue envelope = call(arguments);
    // Adds the result sentence to the failure message, so a refused call shows its reason.
    EXPECT_EQ(member(envelope, "isError"), JSONValue(false)) << resultSentence(envelope);
    return member(envelope, "structuredContent");
  }
  /// The sentence of a call that must fail.
  std::string failure(const std::string &arguments) const {
    const JSONValue envelope = call(arguments);
    EXPECT_EQ(member(envelope, "isError"), JSONValue(true));
    return resultSentence(envelope);
  }

  std::string body() const { return gh.pullRequestBody("octo/demo", 7); }
  // Names of every asset gh has recorded, including those from earlier calls in the same test.
  std::vector<std::string> assetNames() const {
    std::vector<std::string> names;
    for (const JSONValue &asset : gh.assets())
      names.push_back(text(member(asset, "name")));
    return names;
  }
};

TEST_F(AddMediaToPullRequestToolTest, RowsOfEveryKindPublishInBothLayouts) {
  const fs::path png = file("home.png"), movie = file("clip.mp4"), jpeg = file("menu.jpg"),
                 gif = file("spinner.gif"), second = file("settings.png");
  const std::string rows = R"([{"label":"Home","files":[)" + quoted(png) + "," + quoted(movie) +
                           "," + quoted(jpeg) + R"(]},{"label":"Menu","files":[)" + quoted(gif) +
                           "," + quoted(second) + "]}]";
  // Runs the same rows through both layouts against one server, so state carries over between
  // iterations.
  for (const std::string layout : {"table", "sections"}) {
    SCOPED_TRACE(layout);
    // Restores the body to "Intro" so the second layout starts from the same description.
    gh.setPullRequest("octo/demo", 7, "Intro");
    // Assets accumulate across iterations; the count taken here marks where this call's assets
    // begin.
    const size_t before = gh.assets().size();
    const JSONValue result = published(R"({"pull_request":"https://github.com/octo/demo/pull/7",)"
                                       R"("layout":")" +
                                       layout + R"(","rows":)" + rows + "}");
    EXPECT_EQ(member(result, "verified"), JSONValue(true));
    EXPECT_EQ(member(result, "account"), JSONValue("bob"));
    EXPECT_EQ(member(result, "pull_request"), JSONValue("https://github.com/octo/demo/pull/7"));
    const JSONValue::Array urls = *member(result, "urls").arrayValue();
    ASSERT_EQ(urls.size(), 5u);
    std::vector<std::string> u;
    for (const JSONValue &url : urls)
      u.push_back(text(url));

    // The files were attached in the order the Markdown shows them.
    std::vector<std::string> names = assetNames();
    // Drops the assets attached by the earlier iteration.
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(names.size(), 5u);
    const JSONValue::Array files = *member(result, "files").arrayValue();
    ASSERT_EQ(files.size(), 5u);
    std::string markdown;
    // The table keeps each row's files in the given order, so the movie is second and named
    // "2-clip.mp4"; it appears as a bare link, not an img tag, and the shorter Menu row is padded
    // with an empty cell.
    if (layout == "table") {
      EXPECT_EQ(text(member(files[1], "source")), movie.string());
      EXPECT_EQ(names[1], "2-clip.mp4");
      markdown = "|  | 1 | 2 | 3 |\n| --- | --- | --- | --- |\n| Home | " + image(u[0]) + " | " +
                 u[1] + " | " + image(u[2]) + " |\n| Menu | " + image(u[3]) + " | " + image(u[4]) +
                 " |  |";
    } else {
      // Sections put a row's pictures before its movies, so the JPEG moves to second place and the
      // movie becomes "3-clip.mp4"; asset names carry the 1-based position.
      EXPECT_EQ(text(member(files[1], "source")), jpeg.string());
      EXPECT_EQ(text(member(files[2], "source")), movie.string());
      EXPECT_EQ(names[2], "3-clip.mp4");
      markdown = "**Home**\n\n" + image(u[0]) + " " + image(u[1]) + "\n\n" + u[2] +
                 "\n\n**Menu**\n\n" + image(u[3]) + " " + image(u[4]);
    }
    EXPECT_EQ(names[3], "4-spinner.gif");
    EXPECT_EQ(member(result, "markdown"), JSONValue(markdown));
    // The GIF's prepared path is its source path, so animations go through unchanged.
    EXPECT_EQ(text(member(files[3], "path")), gif.string()); // animations pass through
    // The description holds the Markdown in one published block after the
    // text that was there.
    const std::string description = body();
    // The earlier text stays first, followed by a blank line and a marker block.
    EXPECT_TRUE(description.starts_with("Intro\n\n<!-- kestrova-media:")) << description;
    // The Markdown sits between a marker ending in ":published -->" and the next marker.
    EXPECT_NE(description.find(":published -->\n" + markdown + "\n<!-- kestrova-media:"),
              std::string::npos)
        << description;
  }
}

TEST_F(AddMediaToPullRequestToolTest, DryRunContactsNoOne) {
  const fs::path before = file("before.png"), after = file("after.png");
  const std::string rows =
      R"([{"label":"Login","files":[)" + quoted(before) + "," + quoted(after) + "]}]";
  // A dry run only lays out the Markdown, using relative ./media/N-name paths; compress false
  // keeps the files as they are.
  const JSONValue result = published(
      R"({"pull_request":"octo/demo#7","dry_run":true,"compress":false,"rows":)" + rows + "}");
  // files is compared with itself, so only the other keys and their exact values are pinned.
  EXPECT_EQ(result, JSONValue::object(
                        {{"dry_run", true},
                         {"pull_request", "https://github.com/octo/demo/pull/7"},
                         {"markdown", "|  | Before | After |\n| --- | --- | --- |\n| Login | " +
                                          image("./media/1-before.png") + " | " +
                                          image("./media/2-after.png") + " |"},
                         {"files", member(result, "files")}}));
  EXPECT_EQ(member(result, "files").arrayValue()->size(), 2u);
  // No gh command may run and the description must stay untouched.
  EXPECT_TRUE(gh.log().empty());
  EXPECT_EQ(body(), "Intro");
  // Only the value true asks for a dry run.
  const JSONValue real = published(
      R"({"pull_request":"octo/demo#7","dry_run":"true","compress":false,"rows":)" + rows + "}");
  EXPECT_EQ(member(real, "verified"), JSONValue(true));
  EXPECT_FALSE(gh.log().empty());
}

TEST_F(AddMediaToPullRequestToolTest, LaysOutWhatTheArgumentsAsk) {
  const std::string before = quoted(file("before.png")), after = quoted(file("after.png"));
  const std::string pair = "[" + before + "," + after + "]";
  const std::string tags = image("./media/1-before.png") + " | " + image("./media/2-after.png");
  struct Case {
    std::string arguments, markdown;
  };
  // Cases: the default table with a label column; sections; a non-string layout 1 still gives a
  // table, the non-string title 5 is dropped and a blank label removes the label column; the
  // heading is trimmed, label_column titles that column and "|" in a label becomes "\|";
  // image_width replaces 300 in every tag.
  const Case cases[] = {
      {R"("rows":[{"label":"Login","files":)" + pair + "}]",
       "|  | Before | After |\n| --- | --- | --- |\n| Login | " + tags + " |"},
      {R"("layout":"sections","rows":[{"label":"Login","files":)" + pair + "}]",
       "**Login**\n\n" + image("./media/1-before.png") + " " + image("./media/2-after.png")},
      {R"("layout":1,"columns":["Old",5,"New"],"rows":[{"label":"  ","files":)" + pair + "}]",
       "| Old | New |\n| --- | --- |\n| " + tags + " |"},
      {R"("heading":"  ## Screenshots\n","label_column":"Screen","rows":[{"label":"A|B","files":)" +
           pair + "}]",
       "## Screenshots\n\n| Screen | Before | After |\n| --- | --- | --- |\n| A\\|B | " + tags +
           " |"},
      {R"("image_width":120,"rows":[{"files":)" + pair + "}]",
       "| Before | After |\n| --- | --- |\n| <img src=\"./media/1-before.png\" width=120 /> | "
       "<img src=\"./media/2-after.png\" width=120 /> |"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    const JSONValue result = published(
        R"({"pull_request":"octo/demo#7","dry_run":true,"compress":false,)" + c.arguments + "}");
    EXPECT_EQ(member(result, "markdown"), JSONValue(c.markdown));
  }
}

TEST_F(AddMediaToPullRequestToolTest, RefusesBadArgumentsInOrder) {
  const std::string good = quoted(file("good.png"));
  const std::string missing = (folder.path() / "missing.png").string();
  const fs::path notes = folder.path() / "notes.txt";
  writeFile(notes, "not a picture");
  struct Case {
    std::string arguments, message;
  };
  // Order matters: a non-string pull_request counts as missing, row indexes are 0-based, a
  // non-object row fails on its files, layout is case-sensitive, a missing file is reported before
  // a bad width, and the width must be a whole number from 16 to 4096.
  const Case cases[] = {
      {R"({})", "pull_request is required."},
      {R"({"pull_request":7,"rows":[]})", "pull_request is required."},
      {R"({"pull_request":"octo/demo","rows":[]})",
       "pull_request must be https://github.com/OWNER/REPO/pull/NUMBER or OWNER/REPO#NUMBER."},
      {R"({"pull_request":"octo/demo#7"})", "rows must be a non-empty array of {label, files}."},
      {R"({"pull_request":"octo/demo#7","rows":{}})",
       "rows must be a non-empty array of {label, files}."},
      {R"({"pull_request":"octo/demo#7","rows":[{"files":[)" + good + R"(]},{"files":[]}]})",
       "rows[1].files must be a non-empty array of file paths."},
      {R"({"pull_request":"octo/demo#7","rows":["x"]})",
       "rows[0].files must be a non-empty array of file paths."},
      {R"({"pull_request":"octo/demo#7","rows":[{"files":["shot.png"]}]})",
       "rows[0].files must contain absolute paths."},
      {R"({"pull_request":"octo/demo#7","layout":"Table","rows":[{"files":[)" + good + "]}]}",
       "layout must be \"table\" or \"sections\"."},
      // Preparation fails first; a bad width is told only after it.
      {R"({"pull_request":"octo/demo#7","image_width":15,"rows":[{"files":[")" + missing +
           R"("]}]})",
       "File not found or empty: " + missing},
      {R"({"pull_request":"octo/demo#7","image_width":15,"rows":[{"files":[)" + good + "]}]}",
       "image_width must be an integer from 16 to 4096."},
      {R"({"pull_request":"octo/demo#7","image_width":300.5,"rows":[{"files":[)" + good + "]}]}",
       "image_width must be an integer from 16 to 4096."},
      {R"({"pull_request":"octo/demo#7","columns":["A","B","C"],"rows":[{"files":[)" + good + "," +
           good + "]}]}",
       "columns has 3 titles but the widest row has 2 files."},
      {R"({"pull_request":"octo/demo#7","heading":"<!-- kestrova-media: -->","rows":[{"files":[)" +
           good + "]}]}",
       "Could not stage the media. Check the files and remove any duplicate local media "
       "references or reserved Kestrova markers from the heading and labels."},
      {R"({"pull_request":"octo/demo#7","dry_run":true,"rows":[{"files":[)" + quoted(notes) +
           "]}]}",
       "Unsupported media type: notes.txt. Use PNG, JPEG, HEIC, GIF, WebP, MP4, MOV, or WebM."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(failure(c.arguments), c.message);
  }
  // Every refusal comes before any gh command runs.
  EXPECT_TRUE(gh.log().empty());
}

// With a progress token, each step sends one notification before the answer: one per prepared
// file, then the later stages.
TEST_F(AddMediaToPullRequestToolTest, ReportsProgressOnlyWhenAsked) {
  const std::string rows =
      R"([{"files":[)" + quoted(file("a.png")) + "," + quoted(file("b.mp4")) + "]}]";
  std::vector<std::string> notifications;
  const JSONValue result = call(R"({"pull_request":"octo/demo#7","rows":)" + rows + "}",
                                &notifications, R"({"progressToken":7})");
  EXPECT_EQ(member(result, "isError"), JSONValue(false));
  // For two files there are seven steps, so progress runs from 1 to 7 with total 7.
  const std::vector<std::string> messages = {"Prepared 1 of 2",           "Prepared 2 of 2",
                                             "Staging 2 files",           "Choosing the account",
                                             "Reading the pull request",  "Attaching 2 files",
                                             "Publishing the media block"};
  ASSERT_EQ(notifications.size(), messages.size());
  // The params keys appear in the order message, progress, progressToken, total, and the token
  // echoes the 7 sent in meta.
  for (size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(notifications[i],
              R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":")" +
                  messages[i] + R"(","progress":)" + std::to_string(i + 1) +
                  R"(,"progressToken":7,"total":7}})");

  // A repeated call without a token writes nothing before its answer (call
  // fails the test on any such line).
  call(R"({"pull_request":"octo/demo#7","rows":)" + rows + "}");
}

} // namespace
} // namespace kestrova::test
