#include "kit/support/Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::test {
namespace {

std::vector<char32_t> values(std::string_view text) {
  std::vector<char32_t> result;
  for (const UTF8Scalar &scalar : utf8Scalars(text))
    result.push_back(scalar.value);
  return result;
}

TEST(UnicodeTest, DecodesScalarsOfEveryLength) {
  // a, é (2 bytes), € (3 bytes), 😀 (4 bytes)
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::vector<UTF8Scalar> scalars = utf8Scalars(text);
  ASSERT_EQ(scalars.size(), 4u);
  EXPECT_EQ(values(text), (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(scalars[3].bytes, "\xF0\x9F\x98\x80");
}

TEST(UnicodeTest, MalformedBytesBecomeOneReplacementEach) {
  struct Case {
    std::string text;
    std::vector<char32_t> scalars;
  };
  const Case cases[] = {
      {"", {}},
      {"\xFF", {0xFFFD}},
      {"a\x80"
       "b",
       {U'a', 0xFFFD, U'b'}},
      {"\xC3", {0xFFFD}},                         // truncated sequence
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},             // overlong solidus
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}}, // encoded surrogate
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(values(c.text), c.scalars);
  }
}

TEST(UnicodeTest, EncodesScalarsAndReplacesNonScalars) {
  EXPECT_EQ(utf8Encoded(U'a'), "a");
  EXPECT_EQ(utf8Encoded(0xE9), "\xC3\xA9");
  EXPECT_EQ(utf8Encoded(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(utf8Encoded(0x1F600), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8Encoded(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8Encoded(0x110000), "\xEF\xBF\xBD");
}

TEST(UnicodeTest, AlphanumericsAreLettersMarksAndNumbers) {
  struct Case {
    char32_t scalar;
    bool alphanumeric;
  };
  const Case cases[] = {
      {U'a', true},      {U'Z', true},   {U'7', true},    {0xE9, true}, // é, precomposed letter
      {0x0301, true}, // combining acute accent (Mn)
      {0x0903, true}, // Devanagari visarga (Mc)
      {0x20DD, true}, // combining enclosing circle (Me)
      {0x00B2, true}, // superscript two (No)
      {0x2164, true}, // Roman numeral five (Nl)
      {0x0663, true}, // Arabic-Indic digit three (Nd)
      {0x4E2D, true}, // CJK ideograph (Lo)
      {0x02B0, true}, // modifier letter small h (Lm)
      {0x01C5, true}, // title-case letter (Lt)
      {U' ', false},     {U'\t', false}, {U'-', false},   {U'|', false},    {U'_', false},
      {U'&', false},     {U'<', false},  {0x00A0, false}, {0x1F600, false}, // emoji (So)
      {0x20AC, false},                                                      // euro sign (Sc)
      {0x2028, false},                                                      // line separator (Zl)
      {0x0378, false},                                                      // unassigned
      {0x110000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.scalar));
    EXPECT_EQ(isAlphanumeric(c.scalar), c.alphanumeric);
  }
}

TEST(UnicodeTest, SplitsIntoUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::vector<std::string> clusters;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {"a", "b"}},
      {"\r\n", {"\r\n"}},
      {"a\r\nb", {"a", "\r\n", "b"}},
      {"\n\r", {"\n", "\r"}},
      {"e\xCC\x81x", {"e\xCC\x81", "x"}}, // e + combining acute
      {"\xC3\xA9", {"\xC3\xA9"}},
      // woman + ZWJ + laptop is one emoji
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB!",
       {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", "!"}},
      // two flags: regional indicators pair up two by two
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
       {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"}},
      // Hangul syllable from conjoining jamo
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"}},
      {"a\xFF"
       "b",
       {"a", "\xFF", "b"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> clusters;
    for (std::string_view cluster : graphemeClusters(c.text))
      clusters.emplace_back(cluster);
    EXPECT_EQ(clusters, c.clusters);
  }
}

TEST(UnicodeTest, TrimsWhiteSpaceAndLineBreaksOfEveryKind) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fa\n", "a"},
      {"\u00a0\u2003\u3000a\u2028\u2029\u0085", "a"}, // no-break, em and ideographic spaces
      {" \n\r\n ", ""},
      {"\u200ba\u200b", "\u200ba\u200b"}, // zero width space is a format character
      {"a\u00e9 ", "a\u00e9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.trimmed);
  }
}

TEST(UnicodeTest, FoldsCaseForMatching) {
  struct Case {
    std::string text, folded;
  };
  const Case cases[] = {
      {"", ""},
      {"Checkout", "checkout"},
      {"GR\u00d6SSE", "gr\u00f6sse"},
      {"Gr\u00f6\u00dfe", "gr\u00f6sse"},           // sharp s folds to ss
      {"E\u0301CRAN", "\u00e9cran"},                // composed after folding
      {"\u0391\u0392\u0393", "\u03b1\u03b2\u03b3"}, // not only Latin
      {"\xff"
       "ABC",
       "\xff"
       "abc"}, // not UTF-8: ASCII letters only
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(caseFolded(c.text), c.folded);
  }
}

} // namespace
} // namespace kestrova::test
