/*
 * Exercises the prepare_media tool through an MCPToolbox built on a FakeGitHubCommandRunner, with
 * a working folder inside a per-test temporary folder. Most tests build the JSON arguments as
 * text, pass them to call, and compare either the serialized result or the MediaToolError message
 * that failure captures. Paths enter that text through quoted, so spaces, tildes and even NUL
 * bytes reach the tool as exact JSON strings. Other tests call PrepareMediaTool::files directly to
 * check path expansion and validation. The last test runs the real server executable over standard
 * input to check that its standard error stays empty.
 */
#include "server/PrepareMediaTool.h"

#include "kit/support/Uuid.h"
#include "server/MCPToolbox.h"
#include "server/MediaToolError.h"
#include "support/FakeGitHubCommandRunner.h"
#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

class PrepareMediaToolTest : public ::testing::Test {
protected:
  // Declared before working_ and toolbox_ because members are initialized in declaration order,
  // and both of those read this folder's path.
  ScopedTemporaryFolder folder_;
  // The fixture does not create this folder; the default-output test expects the tool's media
  // folder to sit directly beneath it.
  fs::path working_ = folder_.path() / "work";
  MCPToolbox toolbox_{std::make_shared<FakeGitHubCommandRunner>(), working_, std::nullopt};

  // A malformed argument text fails the current test but still calls the tool with an empty
  // object. The tool's own validation then runs instead of the test dereferencing an empty
  // optional.
  JSONValue call(const std::string &argumentsJSON) const {
    std::optional<JSONValue> arguments = JSONValue::decode(argumentsJSON);
    EXPECT_TRUE(arguments) << argumentsJSON;
    return toolbox_.result("prepare_media", arguments ? *arguments : JSONValue::object());
  }
  // Returns the MediaToolError message, or an empty string when the call succeeds. Exceptions of
  // other types propagate and fail the test. The range test relies on the empty string to mean
  // that the arguments were accepted.
  std::string failure(const std::string &argumentsJSON) const {
    try {
      call(argumentsJSON);
    } catch (const MediaToolError &error) {
      return error.message();
    }
    return "";
  }
  /// A JSON string literal of a path.
  static std::string quoted(const fs::path &path) {
    // Serializing through JSONValue escapes quotes, backslashes and control bytes such as NUL, so
    // the path cannot end the literal early.
    return JSONValue(path.string()).serialized(false);
  }
};

TEST_F(PrepareMediaToolTest, DescribesEachPreparedFile) {
  const fs::path shot = folder_.path() / "Home Screen.png";
  const fs::path movie = folder_.path() / "clip.mov";
  writeTestImage(shot, TestImage::noise(2400, 1600));
  writeFile(movie, "moov");
  const fs::path output = folder_.path() / "out";
  const JSONValue result = call(R"({"files":[)" + quoted(shot) + "," + quoted(movie) +
                                R"(],"output_directory":)" + quoted(output) + "}");
  // Output names get a two-digit position prefix and a .jpg extension; the space in the original
  // name is kept.
  const fs::path jpeg = output / "01_Home Screen.jpg";
  ASSERT_TRUE(fs::exists(jpeg));
  // The expected text lists the keys bytes, original_bytes, path and source in that order, so the
  // string comparison depends on the serializer emitting members in this order.
  const std::string expected = R"({"files":[{"bytes":)" + std::to_string(fs::file_size(jpeg)) +
                               R"(,"original_bytes":)" + std::to_string(fs::file_size(shot)) +
                               R"(,"path":)" + quoted(jpeg) + R"(,"source":)" + quoted(shot) +
                               R"(},{"bytes":4,"original_bytes":4,"path":)" + quoted(movie) +
                               R"(,"source":)" + quoted(movie) + "}]}";
  EXPECT_EQ(result.serialized(false), expected);
  std::optional<TestImage> image = readTestImage(jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1200);
  EXPECT_EQ(image->height, 800);
}

// When output_directory is absent, the file is written to working_/media-<UUID>/. The UUID must be
// upper case: parsing it and printing it upper-cased has to give back the same text.
TEST_F(PrepareMediaToolTest, WritesBelowTheWorkingDirectoryByDefault) {
  const fs::path scan = folder_.path() / "scan.tiff";
  writeTestImage(scan, TestImage::noise(30, 20));
  const JSONValue result = call(R"({"files":[)" + quoted(scan) + "]}");
  const fs::path written = *(*(*result["files"]->arrayValue())[0]["path"]).stringValue();
  EXPECT_EQ(written.filename(), "01_scan.jpg");
  const std::string folder = written.parent_path().filename().string();
  // rfind with start position 0 can only match at the front, so it serves as a starts-with check.
  ASSERT_EQ(folder.rfind("media-", 0), 0u) << folder;
  // substr(6) skips the six characters of "media-".
  std::optional<Uuid> id = Uuid::parse(folder.substr(6));
  ASSERT_TRUE(id);
  EXPECT_EQ(folder.substr(6), id->uppercased());
  EXPECT_EQ(written.parent_path().parent_path(), working_);
}

// The working folder is a symlink inside a sticky, world-writable folder, pointing at a folder the
// tool must not use. The tool is expected to fall back to a per-user folder beside the link. When
// that fallback is also a link, the tool must refuse. In neither case may anything land in the
// link's target.
TEST_F(PrepareMediaToolTest, NeverWritesIntoAFolderPlantedUnderTheWorkingDirectorysName) {
  // A temporary folder shared by all users, where someone else made
  // kestrova-mcp a link to a folder they can read.
  const fs::path shared = folder_.path() / "tmp";
  fs::create_directory(shared);
  // Mode 1777 (everyone may create entries, and only owners may delete them) matches a shared
  // system temporary folder.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path planted = folder_.path() / "planted";
  fs::create_directory(planted);
  const fs::path working = shared / "kestrova-mcp";
  fs::create_directory_symlink(planted, working);
  const MCPToolbox toolbox(std::make_shared<FakeGitHubCommandRunner>(), working, std::nullopt);
  const fs::path scan = folder_.path() / "scan.tiff";
  writeTestImage(scan, TestImage::noise(30, 20));
  const JSONValue arguments = *JSONValue::decode(R"({"files":[)" + quoted(scan) + "]}");

  const JSONValue result = toolbox.result("prepare_media", arguments);
  const fs::path written = *(*(*result["files"]->arrayValue())[0]["path"]).stringValue();
  // The expected fallback name appends the effective user id, so each user gets a separate folder.
  const fs::path beside = shared / ("kestrova-mcp-" + std::to_string(::geteuid()));
  EXPECT_EQ(written.parent_path().parent_path(), beside);
  // Exactly owner_all (0700), so no other user can list or enter the fallback folder.
  EXPECT_EQ(fs::status(beside).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(planted));

  // Replacing the fallback with a link as well leaves no private folder to use, so the second call
  // must throw instead of writing.
  fs::remove_all(beside);
  fs::create_directory_symlink(planted, beside);
  try {
    toolbox.result("prepare_media", arguments);
    ADD_FAILURE() << "prepared into a planted folder";
  } catch (const MediaToolError &error) {
    EXPECT_EQ(error.message(), "The working folder " + working.string() +
                                   " is not a private folder of this user. Remove it, or set "
                                   "TMPDIR to a folder of your own.");
  }
  EXPECT_TRUE(fs::is_empty(planted));
}

// HOME is pointed at the temporary folder so that a bare ~ expands there. ~name looks up the
// password database, so that case takes its expectation from getpwuid.
TEST_F(PrepareMediaToolTest, ExpandsTildesAndStandardizesPaths) {
  const char *previous = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer returned by getenv.
  const std::string saved = previous ? previous : "";
  ::setenv("HOME", folder_.path().c_str(), 1);
  writeFile(folder_.path() / "a" / "clip.webm", "webm");
  const passwd *me = ::getpwuid(::getuid());
  ASSERT_TRUE(me);

  struct Case {
    std::string given;
    fs::path expected;
  };
  // The ".", ".." and "//" parts must be removed lexically: x does not exist, yet x/.. still
  // disappears from the path.
  const Case cases[] = {
      {"~/a/clip.webm", folder_.path() / "a" / "clip.webm"},
      {folder_.path().string() + "/./a/../a//clip.webm", folder_.path() / "a" / "clip.webm"},
      {"~" + std::string(me->pw_name) + "/x/../clip.webm", fs::path(me->pw_dir) / "clip.webm"},
      {"~", folder_.path()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    const JSONValue list = *JSONValue::decode("[" + quoted(c.given) + "]");
    const std::vector<fs::path> files = PrepareMediaTool::files(&list, "files");
    EXPECT_EQ(files, std::vector<fs::path>{c.expected});
  }
  // An unknown user's tilde is left alone, so the file is not found.
  const JSONValue unknown = *JSONValue::decode(R"(["~nosuchuser-kestrova/x.png"])");
  EXPECT_EQ(PrepareMediaTool::files(&unknown, "rows"),
            std::vector<fs::path>{"~nosuchuser-kestrova/x.png"});

  // Through the full tool, the result's source field reports the expanded path, not the tilde
  // text.
  const JSONValue result = call(R"({"files":["~/a/clip.webm"]})");
  EXPECT_EQ(*(*(*result["files"]->arrayValue())[0]["source"]).stringValue(),
            (folder_.path() / "a" / "clip.webm").string());
  if (previous)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

// The messages show the order of checks: the list's shape is checked first, then that every path
// is absolute, then that each file exists. A wrong-typed output_directory is not reported while a
// file is missing, so files are checked before it.
TEST_F(PrepareMediaToolTest, FileListsMustBeNonEmptyArraysOfAbsolutePaths) {
  struct Case {
    std::string arguments;
    std::string message;
  };
  const std::string notArray = "files must be a non-empty array of file paths.";
  const std::string notAbsolute = "files must contain absolute paths.";
  // A non-string element (3) and null both count as "not an array of paths", while an empty string
  // counts as "not absolute".
  const Case cases[] = {
      {R"({})", notArray},
      {R"({"files":[]})", notArray},
      {R"({"files":"/tmp/a.png"})", notArray},
      {R"({"files":["/tmp/a.png",3]})", notArray},
      {R"({"files":null})", notArray},
      {R"({"files":["a.png"]})", notAbsolute},
      {R"({"files":["/tmp/a.png",""]})", notAbsolute},
      {R"({"files":["./a.png"]})", notAbsolute},
      // Every path is checked before any is used.
      {R"({"files":["/nonexistent/a.png","relative.png"]})", notAbsolute},
      {R"({"files":["/nonexistent/a.png"]})", "File not found or empty: /nonexistent/a.png"},
      {R"({"files":["/nonexistent/b.png"],"output_directory":5})",
       "File not found or empty: /nonexistent/b.png"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(failure(c.arguments), c.message);
  }
  // Called with no value at all, files still reports the problem, using the list name it was
  // given.
  EXPECT_EQ(
      [] {
        try {
          PrepareMediaTool::files(nullptr, "rows");
        } catch (const MediaToolError &error) {
          return error.message();
        }
        return std::string();
      }(),
      "rows must be a non-empty array of file paths.");
}

// A JSON string can carry a NUL byte. A path containing one must name no file, and an output
// directory containing one must be reported as unwritable; neither may be cut short at the NUL.
TEST_F(PrepareMediaToolTest, PathsHoldingNULNameNoFile) {
  // Without the check the system reads secret.dat (a real PNG here) and the
  // extension after the NUL decides how it is treated.
  const fs::path secret = folder_.path() / "secret.dat";
  writeTestImage(folder_.path() / "shot.png", TestImage::noise(400, 300));
  writeFile(secret, readFile(folder_.path() / "shot.png"));
  // The length argument is needed: without it, the constructor would stop at the NUL and give an
  // empty string.
  const std::string nul("\0", 1);
  const fs::path output = folder_.path() / "out";
  struct Case {
    std::string arguments, message;
  };
  const Case cases[] = {
      {R"({"files":[)" + quoted(secret.string() + nul + ".png") + "]}",
       "File not found or empty: " + secret.string() + nul + ".png"},
      {R"({"files":[)" + quoted(secret.string() + nul + ".gif") + "]}",
       "File not found or empty: " + secret.string() + nul + ".gif"},
      {R"({"files":[)" + quoted(folder_.path() / "shot.png") + R"(],"output_directory":)" +
           quoted(output.string() + nul + "x") + "}",
       "Could not write to " + output.string() + nul + "x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(failure(c.arguments), c.message);
  }
  // The folder named by the text before the NUL must not have been created.
  EXPECT_FALSE(fs::exists(output));
}

// max_width accepts whole numbers, including one written as 1200.0, from 16 to 16384. It rejects
// fractions, out-of-range values (1e300 included), strings, booleans and null. quality accepts any
// number from 0.1 to 1 inclusive.
TEST_F(PrepareMediaToolTest, MaxWidthAndQualityRanges) {
  const fs::path clip = folder_.path() / "clip.mp4";
  writeFile(clip, "mp4");
  const std::string width = "max_width must be an integer from 16 to 16384.";
  const std::string quality = "quality must be a number from 0.1 to 1.";
  struct Case {
    std::string extra;
    std::string message; // empty: accepted
  };
  const Case cases[] = {
      {R"("max_width":16)", ""},
      {R"("max_width":16384)", ""},
      {R"("max_width":1200.0)", ""},
      {R"("max_width":1200.5)", width},
      {R"("max_width":15)", width},
      {R"("max_width":16385)", width},
      {R"("max_width":-1200)", width},
      {R"("max_width":1e300)", width},
      {R"("max_width":"1200")", width},
      {R"("max_width":true)", width},
      {R"("max_width":null)", width},
      {R"("quality":0.1)", ""},
      {R"("quality":1)", ""},
      {R"("quality":0.55)", ""},
      {R"("quality":0.05)", quality},
      {R"("quality":1.01)", quality},
      {R"("quality":0)", quality},
      {R"("quality":"0.8")", quality},
      {R"("quality":[0.8])", quality},
      // Arguments are read in order: the width is judged first.
      {R"("max_width":15,"quality":2)", width},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extra);
    // The clip is not an image, so accepted cases succeed without any image decoding.
    EXPECT_EQ(failure(R"({"files":[)" + quoted(clip) + "]," + c.extra + "}"), c.message);
  }
}

// Runs the real server and sends two JSON-RPC tool calls, one per line, with ids 1 and 2. Both
// files fail to decode. The server must still exit with status 0, write nothing to standard error,
// and report each failure in its answers on standard output.
TEST_F(PrepareMediaToolTest, TheServerStaysQuietOnBrokenImages) {
  // Decoder complaints must never reach standard error while serving.
  const fs::path broken = folder_.path() / "broken.png";
  writeTestImage(broken, TestImage::noise(64, 64));
  const std::string bytes = readFile(broken);
  // Cutting off the last 300 bytes leaves the start of the file intact, so decoding begins and
  // then fails partway through.
  writeFile(broken, bytes.substr(0, bytes.size() - 300));
  const fs::path fake = folder_.path() / "fake.bmp";
  writeFile(fake, "BM this is no bitmap");
  std::string input;
  int id = 1;
  for (const fs::path &file : {broken, fake})
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
             R"(,"method":"tools/call","params":{"name":"prepare_media","arguments":{"files":[)" +
             quoted(file) + "]}}}\n";
  const ProcessResult run =
      runProcess(KESTROVA_SERVER_EXECUTABLE, {}, input, {"TMPDIR=" + folder_.path().string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardError, "");
  EXPECT_NE(run.standardOutput.find("Could not read image: " + broken.string()), std::string::npos)
      << run.standardOutput;
  EXPECT_NE(run.standardOutput.find("Could not read image: " + fake.string()), std::string::npos)
      << run.standardOutput;
}

} // namespace
} // namespace kestrova::test
