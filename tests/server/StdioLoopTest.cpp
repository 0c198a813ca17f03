#include "server/StdioLoop.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kestrova;

namespace {

// Echoes each request line back, except lines starting with "n", which are
// treated as notifications.
std::vector<std::string> run(const std::string &input, std::vector<std::string> *seen = nullptr) {
  std::istringstream stream(input);
  std::vector<std::string> written;
  serve(
      stream,
      [&](std::string_view line) -> std::optional<std::string> {
        if (seen)
          seen->emplace_back(line);
        if (line.starts_with("n"))
          return std::nullopt;
        return "<" + std::string(line) + ">";
      },
      [&](std::string_view text) {
        written.emplace_back(text);
        return true;
      },
      [] { return std::string("too long"); });
  return written;
}

} // namespace

TEST(StdioLoopTest, AnswersLineByLine) {
  struct Case {
    std::string input;
    std::vector<std::string> output;
  };
  const std::string longLine(1 << 20, 'x');
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"<a>\n", "<b>\n"}},
      {"a\r\nb\r\n", {"<a>\n", "<b>\n"}},
      {"last line without newline", {"<last line without newline>\n"}},
      {"\n\n \t \n\u00a0\u3000\nx\n", {"<x>\n"}},
      {"  {\"id\":1}  \n", {"<  {\"id\":1}  >\n"}}, // handed on untrimmed
      {"notify\nb\n", {"<b>\n"}},
      {longLine + "\n", {"<" + longLine + ">\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    EXPECT_EQ(run(c.input), c.output);
  }
}

TEST(StdioLoopTest, LinesAreReadInPiecesUpToTheLimit) {
  // Lines are read 65535 bytes at a time: lengths around that boundary, and
  // around the limit, where a line is answered without being kept.
  struct Case {
    size_t length;
    std::string ending;
    bool refused;
  };
  const Case cases[] = {
      {65534, "\n", false},           {65535, "\n", false},
      {65536, "\n", false},           {65535, "", false},
      {65535 * 2, "\r\n", false},     {65535 * 2, "", false},
      {maxLineBytes, "\n", false},    {maxLineBytes - 1, "\r\n", false},
      {maxLineBytes + 1, "\n", true}, {maxLineBytes, "\r\n", true}, // the CR counts
      {3 * maxLineBytes, "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " + " + std::to_string(c.ending.size()));
    const std::string line(c.length, 'x');
    // A line with an ending is followed by another, which must be served.
    const bool followed = !c.ending.empty();
    std::vector<std::string> seen;
    const std::vector<std::string> written =
        run(line + c.ending + (followed ? "after\n" : ""), &seen);
    std::vector<std::string> expected = {c.refused ? "too long\n" : "<" + line + ">\n"};
    std::vector<std::string> expectedSeen;
    if (!c.refused)
      expectedSeen.push_back(line);
    if (followed) {
      expected.push_back("<after>\n");
      expectedSeen.push_back("after");
    }
    // Compared whole, so that a failure does not print megabytes.
    EXPECT_TRUE(written == expected);
    EXPECT_TRUE(seen == expectedSeen);
  }
}

TEST(StdioLoopTest, StopsWhenTheReaderIsGone) {
  std::istringstream stream("a\nb\nc\n");
  int calls = 0;
  serve(
      stream,
      [&](std::string_view line) -> std::optional<std::string> {
        ++calls;
        return std::string(line);
      },
      [](std::string_view) { return false; }, [] { return std::string(); });
  EXPECT_EQ(calls, 1);
}

TEST(StdioLoopTest, BlankLinesAreHorizontalWhiteSpaceOnly) {
  EXPECT_TRUE(isBlankLine(""));
  EXPECT_TRUE(isBlankLine(" \t "));
  EXPECT_TRUE(isBlankLine("\u2003"));
  EXPECT_FALSE(isBlankLine("\v"));
  EXPECT_FALSE(isBlankLine(" {} "));
  EXPECT_FALSE(isBlankLine("\xc2"));
}
