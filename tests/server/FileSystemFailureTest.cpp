// Paths the system cannot use (empty, too long, too deep), sent to the built
// server: every tool answers with its own sentence, never with the text of
// a library's exception.

#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/JSONValue.h"
#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <climits>

using namespace kestrova;
using namespace kestrova::test;

namespace {

namespace fs = std::filesystem;

// Turns text into a JSON string literal with its quotes and escapes by serializing a JSONValue in
// compact form. Paths are then spliced into the raw request text and still parse as JSON.
std::string quoted(const std::string &text) { return JSONValue(text).serialized(false); }

// One tool call. name labels the trace, tool and arguments (raw JSON object text) build the
// request, and sentence is the exact text expected in the first content item of the answer.
struct Case {
  std::string name, tool, arguments, sentence;
};

/// Sends each case's call to a server started with `arguments` and checks
/// the sentence of each answer.
void expectSentences(const std::vector<std::string> &arguments,
                     const std::vector<std::string> &environment, const std::vector<Case> &cases) {
  // Builds one JSON-RPC line per case, with ids counting from 1 in case order so that answer line
  // i belongs to case i. Each request ends in a line feed because the server reads one request per
  // line.
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i)
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
             R"(,"method":"tools/call","params":{"name":")" + cases[i].tool + R"(","arguments":)" +
             cases[i].arguments + "}}\n";
  // All requests go to the server's standard input in one batch. environment adds variables for
  // the child process only.
  const ProcessResult run = runProcess(KESTROVA_SERVER_EXECUTABLE, arguments, input, environment);
  // A zero exit status and empty standard error show that every failure was reported inside an
  // answer, not written as log text or a crash.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardError, "");
  std::vector<std::string> lines;
  // Splits standard output at each line feed. Text after the last line feed is never kept, so a
  // cut-off final line does not count toward the total.
  for (size_t start = 0, end; (end = run.standardOutput.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(run.standardOutput.substr(start, end - start));
  // ASSERT stops the test here when the counts differ, because lines[i] below would otherwise read
  // past the end. The whole output is printed to help diagnosis.
  ASSERT_EQ(lines.size(), cases.size()) << run.standardOutput;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // If the line does not decode, result stays null and the assertion below fails without
    // dereferencing it.
    std::optional<JSONValue> answer = JSONValue::decode(lines[i]);
    const JSONValue *result = answer ? (*answer)["result"] : nullptr;
    // Tool failures must arrive as normal JSON-RPC results flagged with isError true, not as
    // JSON-RPC error objects.
    ASSERT_TRUE(result && (*result)["isError"] && (*result)["isError"]->boolValue() == true)
        << lines[i];
    EXPECT_EQ(*(*(*result)["content"]->arrayValue())[0]["text"]->stringValue(), cases[i].sentence);
  }
}

/// A folder whose path is `length` bytes long, below `parent`, made of names
/// the system accepts.
fs::path folderOfLength(const fs::path &parent, size_t length) {
  // Appends components of 'd' until the native path reaches length. Each step adds a separator
  // plus a name, hence the minus one. A name is capped at 200 bytes to stay under the name limit,
  // and is never empty. Example: a 10-byte parent with length 420 gives names of 200, 200 and 7
  // bytes, for totals of 211, 412 and 420. If only one byte is left, the one-byte name ends the
  // path one byte past length.
  fs::path folder = parent;
  while (folder.native().size() < length) {
    const size_t room = length - folder.native().size() - 1;
    folder /= std::string(std::min<size_t>(std::max<size_t>(room, 1), 200), 'd');
  }
  // The throwing overload is used, so a folder the system refuses fails the test before the server
  // starts.
  fs::create_directories(folder);
  return folder;
}

} // namespace

TEST(FileSystemFailureTest, ToolsAnswerUnusablePathsWithTheirOwnSentences) {
  ScopedTemporaryFolder folder;
  const fs::path shot = folder.path() / "shot.png";
  // A real image makes the output folder the only unusable part of each prepare_media call.
  writeTestImage(shot, TestImage::noise(400, 300));
  const fs::path cases = folder.path() / "cases";
  fs::create_directory(cases);
  // The case is created directly through the store, so add_evidence gets a valid case_id and only
  // its file path is bad.
  const std::string caseID =
      EvidenceCaseStore(cases).createCase({.title = "Checkout"}).id.lowercased();
  // A single component one byte longer than NAME_MAX allows.
  const std::string longName = "/" + std::string(NAME_MAX + 1, 'n') + ".png";
  const std::string longPath = "/" + std::string(PATH_MAX, 'p') + ".png";
  // Both add_evidence cases expect this one sentence, whichever limit the path breaks.
  const std::string unusableMedia = "Choose a nonempty supported image, MP4 or MOV file.";
  auto addEvidence = [&](const std::string &file) {
    return R"({"case_id":")" + caseID + R"(","slot":"before","file":)" + quoted(file) + "}";
  };

  // TMPDIR points into the scoped folder so that any scratch files the server writes are removed
  // with it. The empty output folder expects "Could not write to " followed by the empty path.
  expectSentences(
      {"--cases-directory", cases.string()}, {"TMPDIR=" + folder.path().string()},
      {
          {"empty output folder", "prepare_media",
           R"({"files":[)" + quoted(shot) + R"(],"output_directory":""})", "Could not write to "},
          {"output folder name too long", "prepare_media",
           R"({"files":[)" + quoted(shot) + R"(],"output_directory":)" + quoted(longName) + "}",
           "Could not write to " + longName},
          {"output folder path too long", "prepare_media",
           R"({"files":[)" + quoted(shot) + R"(],"output_directory":)" + quoted(longPath) + "}",
           "Could not write to " + longPath},
          {"file name too long", "prepare_media", R"({"files":[)" + quoted(longName) + "]}",
           "File not found or empty: " + longName},
          {"file path too long", "prepare_media", R"({"files":[)" + quoted(longPath) + "]}",
           "File not found or empty: " + longPath},
          {"source name too long", "add_evidence", addEvidence(longName), unusableMedia},
          {"source path too long", "add_evidence", addEvidence(longPath), unusableMedia},
      });

  // A cases folder so deep that the folder of a new case is a path longer
  // than the system allows.
  const fs::path deep = folderOfLength(folder.path() / "deep", PATH_MAX - 40);
  // The cases folder itself is usable here. Only the new case's folder below it goes past
  // PATH_MAX, and the expected sentence points to the folder setup rather than naming a path.
  expectSentences({"--cases-directory", deep.string()}, {"TMPDIR=" + folder.path().string()},
                  {
                      {"case folder path too long", "create_case", R"({"title":"Checkout"})",
                       "Cannot access the shared case folder. Check the path in the MCP "
                       "registration and the host's file access."},
                  });
}
