/*
 * Checks terminalText, which shows control characters, escape sequences, C1 controls, bytes that
 * are not UTF-8, and bidirectional or line-separator characters as visible backslash forms while
 * leaving printable text untouched. It also checks terminalLines, which does the same but keeps
 * each newline as a real break.
 */
#include "app/TerminalText.h"

#include <gtest/gtest.h>

namespace kestrova::test {
namespace {

TEST(TerminalTextTest, WritesWhatATerminalWouldActOnInVisibleForms) {
  struct Case {
    std::string_view text, shown;
  };
  const Case cases[] = {
      {"Plain title: caf\u00e9 \u2713 C:\\path", "Plain title: caf\u00e9 \u2713 C:\\path"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"\x1b[2K\x1b[1Aerased", "\\e[2K\\e[1Aerased"},
      {"\x1b]52;c;ZXZpbA==\x07", "\\e]52;c;ZXZpbA==\\a"},
      {"tab\there\b\f\v", "tab\\there\\b\\f\\v"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      // C1 controls as characters, and as bare bytes that are not UTF-8.
      {"\u009b2J \u0085", "\\u009b2J \\u0085"},
      {"\x9b"
       "2J \xff",
       "\\x9b2J \\xff"},
      {"left\u202eright\u2066x\u2069\u200e\u200f\u061c",
       "left\\u202eright\\u2066x\\u2069\\u200e\\u200f\\u061c"},
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
  };
  for (const Case &c : cases) {
    // Labels each failure with the expected form, so a broken case can be picked out of the table.
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(terminalText(c.text), c.shown);
  }
}

TEST(TerminalTextTest, LinesKeepTheirBreaksAndEscapeTheRest) {
  EXPECT_EQ(terminalLines("{\n  \"a\": \"\u202e\x1b\"\n}"), "{\n  \"a\": \"\\u202e\\e\"\n}");
  EXPECT_EQ(terminalLines(""), "");
  // A carriage return is escaped even when a newline follows it, so CR LF becomes an escaped \r
  // and then a real break.
  EXPECT_EQ(terminalLines("\n\r\n"), "\n\\r\n");
}

} // namespace
} // namespace kestrova::test
