/*
 * Checks the text helpers the web app uses for HTML output, form and percent coding, cookies,
 * paths, request heads, entity tags and byte ranges, mostly by exact expected results. Each test
 * is a table of cases run in a loop. SCOPED_TRACE names the failing input, so one bad case does
 * not hide the others.
 */
#include "app/HTTPText.h"

#include "app/HTML.h"

#include <gtest/gtest.h>

namespace kestrova::test {
namespace {

// The five markup characters become entities, and an existing entity is escaped again. Non-ASCII
// UTF-8 passes through unchanged. A NUL byte or a byte that is not valid UTF-8 becomes U+FFFD.
TEST(HTMLTest, EscapesWhatMeansSomethingInMarkup) {
  struct Case {
    std::string_view text, escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"&amp;", "&amp;amp;"},
      {"gr\u00fc\u00dfe \u2192 \U0001F600", "gr\u00fc\u00dfe \u2192 \U0001F600"},
      {std::string_view("nul\0byte", 8), "nul\uFFFDbyte"},
      {"bad \xC3\x28 utf8 \xFF", "bad \uFFFD( utf8 \uFFFD"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escapedHTML(c.text), c.escaped);
  }
}

TEST(HTMLTest, PatternsEscapeTextAndKeepMarkup) {
  // Plain strings, std::string and numbers are escaped into the slots, while an HTML value such as
  // inner goes in as markup. "<i>" is therefore escaped once, inside inner, and not a second time
  // in the outer pattern.
  HTML inner = html("<b>{}</b>", "<i>");
  EXPECT_EQ(html("<p title=\"{}\">{} {} {}</p>", "\"x\"", inner, 42, std::string("&")).string(),
            "<p title=\"&quot;x&quot;\"><b>&lt;i&gt;</b> 42 &amp;</p>");
}

// "+" becomes a space and percent escapes are decoded. When a name repeats, the first value wins,
// so a=1&a=2 gives a=1. A name without "=" gets an empty value, a malformed escape such as %zz or
// a truncated %4 is kept literally, and %00 decodes to a real NUL.
TEST(HTTPTextTest, DecodesForms) {
  struct Case {
    std::string_view body;
    std::map<std::string, std::string> fields;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"caption=Pay+now+%26+later%0A", {{"caption", "Pay now & later\n"}}},
      {"a=1&a=2", {{"a", "1"}}},
      {"flag&=x&&b=", {{"flag", ""}, {"", "x"}, {"b", ""}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"x=%00", {{"x", std::string(1, '\0')}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decodedForm(c.body), c.fields);
  }
  // With plusIsSpace false, "+" stays literal while %2F still decodes to "/".
  EXPECT_EQ(percentDecoded("a+b%2Fc", /*plusIsSpace=*/false), "a+b/c");
}

// Only letters, digits and - _ . ~ stay as they are; every other byte becomes uppercase %XX, space
// included as %20. Because the encoder never emits "+", decoding with plusIsSpace true gives the
// text back.
TEST(HTTPTextTest, EncodesQueryValuesThatDecodeBack) {
  struct Case {
    std::string text, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"Checkout-button_v2.~", "Checkout-button_v2.~"},
      {"a b&c=d+e/f?g#h%", "a%20b%26c%3Dd%2Be%2Ff%3Fg%23h%25"},
      {"Gr\u00f6\u00dfe", "Gr%C3%B6%C3%9Fe"},
      {std::string("x\0y", 3), "x%00y"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(percentEncoded(c.text), c.encoded);
    EXPECT_EQ(percentDecoded(c.encoded, /*plusIsSpace=*/true), c.text);
  }
}

// The name must match whole: kestrova-8 and kestrova-800 both miss kestrova-80. Spaces around the
// name and value are trimmed and one pair of double quotes is removed. A name with no "=" yields
// nothing.
TEST(HTTPTextTest, FindsCookies) {
  struct Case {
    std::string_view header, name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"kestrova-80=abc", "kestrova-80", "abc"},
      {"other=1; kestrova-80=abc; last=2", "kestrova-80", "abc"},
      {"kestrova-8=abc", "kestrova-80", std::nullopt},
      {"kestrova-800=abc", "kestrova-80", std::nullopt},
      {" kestrova-80 = \"abc\" ", "kestrova-80", "abc"},
      {"", "kestrova-80", std::nullopt},
      {"kestrova-80", "kestrova-80", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(cookieValue(c.header, c.name), c.value);
  }
}

// A one-byte difference at the end, a length mismatch and an empty side each give false. These
// cases check the results only, not the timing.
TEST(HTTPTextTest, ComparesSecretsWhole) {
  EXPECT_TRUE(equalInConstantTime("0123456789abcdef", "0123456789abcdef"));
  EXPECT_FALSE(equalInConstantTime("0123456789abcdef", "0123456789abcdee"));
  EXPECT_FALSE(equalInConstantTime("0123456789abcdef", "0123456789abcde"));
  EXPECT_FALSE(equalInConstantTime("", "x"));
  EXPECT_FALSE(equalInConstantTime("x", ""));
}

// Empty and doubled slashes collapse, a trailing slash is dropped, and an empty path becomes "/".
// A "." or ".." segment refuses the whole path, while "..." is an ordinary segment. Bytes outside
// the unreserved set are percent-encoded, so a backslash, CR LF, "?" and "#" cannot survive in a
// form a later parser would act on.
TEST(HTTPTextTest, CanonicalPathsKeepOnlyCheckedSegments) {
  struct Case {
    std::string_view decoded;
    std::optional<std::string> canonical;
  };
  const Case cases[] = {
      {"/cases", "/cases"},
      {"", "/"},
      {"/", "/"},
      {"//cases//abc/", "/cases/abc"},
      {"//evil.example", "/evil.example"},
      {"/\\evil.example", "/%5Cevil.example"},
      {"/a b/%/?#", "/a%20b/%25/%3F%23"},
      {"/caf\u00e9", "/caf%C3%A9"},
      {"/x\r\nSet-Cookie: y", "/x%0D%0ASet-Cookie%3A%20y"},
      {"/-._~", "/-._~"},
      {"/cases/../secret", std::nullopt},
      {"/./cases", std::nullopt},
      {"/...", "/..."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.decoded);
    std::optional<std::string> canonical = canonicalPath(c.decoded);
    EXPECT_EQ(canonical, c.canonical);
    // Decoding the canonical form gives the segments back, and it is its
    // own canonical form.
    if (canonical) {
      // Decoding is done without plus-as-space because canonical paths only ever encode a space as
      // %20.
      EXPECT_EQ(canonicalPath(percentDecoded(*canonical, false)), canonical);
      EXPECT_EQ(canonical->find("//"), std::string::npos);
    }
  }
}

// The length counts up to and including the blank line that ends the head; anything after it is
// not counted. Worked example: "GET / HTTP/1.1\r\n" is 16 bytes, "Host: x\r\n" is 9 and the final
// "\r\n" is 2, giving 27. A header line ending in a lone LF is accepted before a CRLF blank line
// (25), but LF LF ends nothing. An empty first line ends the head at once: 2 for CRLF, 1 for LF.
TEST(HTTPTextTest, FindsTheEndOfARequestHead) {
  struct Case {
    std::string_view received;
    std::optional<std::size_t> length;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"GET / HTTP/1.1", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\nHost: x\n\r\n", 25},
      {"GET / HTTP/1.1\nHost: x\n\n", std::nullopt},
      {"\r\nGET", 2},
      {"\nGET", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(requestHeadLength(c.received), c.length);
  }
}

// The comparison must be exact, and a weak "W/" prefix is accepted only in capitals. Spaces, tabs
// and commas around entries are skipped, and "*" alone matches any tag. Empty lists, lists of only
// commas, unquoted tags and a tag split over two entries do not match.
TEST(HTTPTextTest, FindsEntityTagsInIfNoneMatch) {
  struct Case {
    std::string_view header;
    bool names;
  };
  const Case cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},
      {" \"x\" ,\t\"abc\" ", true},
      {"*", true},
      {" * ", true},
      {"\"abcd\"", false},
      {"abc", false},
      {"\"ab\", \"c\"", false},
      {"", false},
      {",,", false},
      {"\"x\", W/\"abc\"", true},
      {"w/\"abc\"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(namesEntityTag(c.header, "\"abc\""), c.names);
  }
}

// Header lines are matched by name case-insensitively (rANGE) and are removed from the head. Their
// values are returned trimmed and in order, an empty value included. A name spelled differently, a
// space before the colon, or a line ending in a lone LF leave the line in place. Bytes after the
// head are untouched.
TEST(HTTPTextTest, TakesHeaderLinesOfOneNameOutOfAHead) {
  struct Case {
    std::string_view received;
    std::string_view kept;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {"bytes=0-1"}},
      {"GET / HTTP/1.1\r\nrANGE:\t bytes=0-1 \r\nHost: x\r\nRange:\r\n\r\nbody",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody",
       {"bytes=0-1", ""}},
      // Not a Range line: another name, a space before the colon, a line
      // ending in LF alone (not a header line to httplib either).
      {"GET / HTTP/1.1\r\nRanges: a\r\nRange : b\r\nRange: c\nX: Range: d\r\n\r\n",
       "GET / HTTP/1.1\r\nRanges: a\r\nRange : b\r\nRange: c\nX: Range: d\r\n\r\n",
       {}},
      // The request line is never a header line; what follows the head is
      // the next request's, and stays.
      {"Range: x HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nRange: y\r\n\r\n",
       "Range: x HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nRange: y\r\n\r\n",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.received);
    TakenHeaders taken =
        takenHeaderLines(c.received, requestHeadLength(c.received).value_or(0), "Range");
    EXPECT_EQ(taken.received, c.kept);
    EXPECT_EQ(taken.values, c.values);
    // Taking lines out must never make a complete head incomplete, or the reverse.
    EXPECT_EQ(requestHeadLength(taken.received).has_value(),
              requestHeadLength(c.received).has_value());
  }
}

// "part" carries an inclusive first..last clamped to size - 1. A suffix "-300" of 5000 gives
// 4700..4999, and a longer suffix starts at 0. "unsatisfiable" covers a start at or past the size,
// "-0", and any range of an empty file. Anything malformed, reversed, multi-range, signed, spaced
// inside or in another unit falls back to "whole".
TEST(HTTPTextTest, ReadsOneByteRangeOfAKnownSize) {
  using Kind = ByteRange::Kind;
  struct Case {
    std::string_view header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first = 0, last = 0;
  };
  const Case cases[] = {
      {"bytes=1000-1999", 5000, Kind::part, 1000, 1999},
      {"bytes=1000-", 5000, Kind::part, 1000, 4999},
      {"bytes=0-0", 5000, Kind::part, 0, 0},
      {"bytes=4999-4999", 5000, Kind::part, 4999, 4999},
      {"bytes=10-99999", 5000, Kind::part, 10, 4999},
      {"bytes=-300", 5000, Kind::part, 4700, 4999},
      {"bytes=-99999", 5000, Kind::part, 0, 4999},
      {"Bytes=5-9", 5000, Kind::part, 5, 9},
      {" bytes= 5-9 ", 5000, Kind::part, 5, 9},
      {"bytes=0-99999999999999999999999", 5000, Kind::part, 0, 4999},
      {"bytes=5000-", 5000, Kind::unsatisfiable},
      {"bytes=5000-6000", 5000, Kind::unsatisfiable},
      {"bytes=99999999999999999999999-", 5000, Kind::unsatisfiable},
      {"bytes=-0", 5000, Kind::unsatisfiable},
      {"bytes=0-", 0, Kind::unsatisfiable},
      {"bytes=-5", 0, Kind::unsatisfiable},
      {"", 5000, Kind::whole},
      {"bytes=", 5000, Kind::whole},
      {"bytes=-", 5000, Kind::whole},
      {"bytes=9-5", 5000, Kind::whole},
      {"bytes=0-1,5-9", 5000, Kind::whole},
      {"bytes=x-9", 5000, Kind::whole},
      {"bytes=5-9x", 5000, Kind::whole},
      {"bytes=+5-9", 5000, Kind::whole},
      {"bytes=5 -9", 5000, Kind::whole},
      {"items=0-9", 5000, Kind::whole},
      {"bytes 0-9", 5000, Kind::whole},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange range = requestedRange(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind);
    // first and last mean something only for a part, so they are checked only then.
    if (c.kind == Kind::part) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
    }
  }
}

} // namespace
} // namespace kestrova::test
