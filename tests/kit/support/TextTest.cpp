/*
 * Tests UTF-8 validation and white-space trimming, then the RegularExpression wrapper's escaping,
 * capture groups and per-line anchors.
 */
#include "kit/support/RegularExpression.h"
#include "kit/support/Unicode.h"

#include <gtest/gtest.h>

using namespace kestrova;
using namespace std::string_literals;

TEST(UTF8Test, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // Covers each way a byte sequence can fail: a stray continuation, an overlong form, a surrogate,
  // a value past U+10FFFF, a cut-short sequence and a byte that never appears in UTF-8.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"d\xc3\xa9j\xc3\xa0", true},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {std::string_view("a\0b", 3), true}, // NUL is a character
      {"caf\xe9", false},                  // Latin-1
      {"\x80", false},                     // stray continuation
      {"\xc0\xaf", false},                 // overlong "/"
      {"\xe0\x80\xaf", false},             // overlong
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xe2\x82", false},                 // cut short
      {"\xff", false},
  };
  for (const Case &c : cases) {
    // PrintToString escapes non-printing bytes, so a failure shows which bytes were tested.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
  }
}

TEST(UTF8Test, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    std::string_view text, trimmed;
  };
  // Only white space and line breaks go; bytes that are not valid UTF-8 stay in place, as does a
  // zero-width space.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\ntoken\n", "token"},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe2\x80\xa8", "x"},     // no-break space, line separator
      {"\xe3\x80\x80x\xc2\x85", "x"},     // ideographic space, next line
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"}, // zero-width space is not white space
      {"x\xff ", "x\xff"},
      {" \xa0x", "\xa0x"}, // a lone continuation byte stays
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.trimmed);
  }
}

TEST(RegularExpressionTest, EscapedTextMatchesOnlyItself) {
  // The s suffix keeps the embedded NUL and the "z" after it; a plain literal would stop at the
  // NUL.
  const std::string literal = "a.b*c+(d)[e]{1}|^$\\?\n/#- \0z"s;
  // \A and \z pin the whole subject, so the escaped text must match all of it and nothing more.
  const RegularExpression exact("\\A" + RegularExpression::escaped(literal) + "\\z");
  EXPECT_TRUE(exact.matches(literal));
  // Differs only in the second character, which the escaped '.' must no longer match.
  EXPECT_FALSE(exact.matches("aXb*c+(d)[e]{1}|^$\\?\n/#- \0z"s));
  // \z, unlike $, allows no trailing newline.
  EXPECT_FALSE(exact.matches(literal + "\n"));
}

TEST(RegularExpressionTest, ReportsGroupsAndLineAnchors) {
  // Lines::each lets ^ and $ match at line breaks inside the subject.
  const RegularExpression marker("^<!-- ([a-f]+):(?:x|(y)) -->$", RegularExpression::Lines::each);
  std::optional<RegularExpression::Match> match = marker.firstMatch("text\n<!-- ab:x -->\nmore");
  ASSERT_TRUE(match);
  ASSERT_EQ(match->groups.size(), 3u);
  // Group 0 is the whole match, starting at offset 5, just after "text\n".
  EXPECT_EQ(match->groups[0]->offset, 5u);
  // Group 1 is "ab", two bytes long.
  EXPECT_EQ(match->groups[1]->length, 2u);
  // The (y) group did not take part, because x was chosen, so its entry is empty.
  EXPECT_FALSE(match->groups[2]);
  // Without Lines::each, ^ matches only at the start of the subject, so the marker line is not
  // found.
  EXPECT_FALSE(RegularExpression("^<!-- ab:x -->$").matches("text\n<!-- ab:x -->\nmore"));
}
