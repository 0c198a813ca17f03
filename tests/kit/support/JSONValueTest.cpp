/*
 * Exercises JSONValue's decoder and serializer: decode yields an empty optional for any invalid or
 * too deeply nested text, and serialized prints compact or pretty text with object keys in sorted
 * order. The other tests fix the value semantics: accessors that return nothing for the wrong case
 * rather than converting, equality by case and payload, independent copies, moved-from values that
 * read as null, and set and append replacing any value with the container they need.
 */
#include "kit/support/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using kestrova::JSONValue;

TEST(JSONValueTest, SerializesCompactlyWithSortedKeys) {
  struct Case {
    std::string_view json, compact;
  };
  // Integral numbers print without a fraction or exponent while they fit an int64, so 1.0 gives 1,
  // 1e2 gives 100 and -0 gives 0, while 2^63 prints as a double. 1e-400 underflows to 0, yet 1e400
  // is rejected below. A repeated key keeps its last value, and keys are sorted at every level.
  const Case cases[] = {
      {"1", "1"},
      {"1.0", "1"},
      {"1.5", "1.5"},
      {"-0", "0"},
      {"-32700.0", "-32700"},
      {"0.8", "0.8"},
      {"1e2", "100"},
      {"9223372036854775808", "9.223372036854776e+18"}, // 2^63: not an int64
      {"-9223372036854775808", "-9223372036854775808"}, // -2^63 is
      {"9007199254740993", "9007199254740992"},         // above 2^53: nearest double
      {"1e300", "1e+300"},
      {"1e-400", "0"},
      {R"("a/b")", R"("a/b")"},
      {R"("a\/b")", R"("a/b")"},
      {R"("line\nbreak\ttab\r\b\f")", R"("line\nbreak\ttab\r\b\f")"},
      {R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {R"("quote\" back\\")", R"("quote\" back\\")"},
      {R"("\u00e9\ud83d\ude00")", "\"\u00e9\U0001F600\""},
      {"\"\u00e9\"", "\"\u00e9\""},
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {R"({"b":1,"b":2})", R"({"b":2})"},
      {R"({"b":1,"a":2,"b":3,"c":{"y":1,"x":2},"a":4})", R"({"a":4,"b":3,"c":{"x":2,"y":1}})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {" \t\r\n[ 1 , {\"id\" : \"x\"} ] \n", R"([1,{"id":"x"}])"},
      {R"({"result":{},"jsonrpc":"2.0","id":1,"error":null})",
       R"({"error":null,"id":1,"jsonrpc":"2.0","result":{}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    std::optional<JSONValue> value = JSONValue::decode(c.json);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->serialized(/*pretty=*/false), c.compact);
  }
}

TEST(JSONValueTest, RejectsInvalidDocuments) {
  // Each case breaks one rule of strict JSON: trailing commas, unquoted keys, comments, leading
  // zeros, bare signs or dots, hex, NaN and Infinity, numbers that overflow a double, trailing
  // content, raw control characters in strings, bad escapes, unpaired surrogates and malformed
  // UTF-8.
  const std::string_view cases[] = {
      "",
      " ",
      "[1,]",
      "{\"a\":1,}",
      "{a:1}",
      "// comment\n1",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "0x10",
      "NaN",
      "Infinity",
      "1e400",
      "-1e400",
      "tru",
      "nulll",
      "[1] [2]",
      "\"unterminated",
      "\"tab\there\"",
      "\"\\x41\"",
      "\"\\u12\"",
      "\"\\ud800\"",          // lone high surrogate
      "\"\\udc00\"",          // lone low surrogate
      "\"\\ud800\\u0041\"",   // high surrogate followed by a non-surrogate
      "\"\xff\"",             // not UTF-8
      "\"\xc0\xaf\"",         // overlong
      "\"\xed\xa0\x80\"",     // encoded surrogate
      "\"\xf4\x90\x80\x80\"", // beyond U+10FFFF
      "\"\xe2\x82\"",         // truncated sequence
      "{\"a\" 1}",
      "[1 2]",
      "{\"a\":}",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(JSONValue::decode(text));
  }
  // The explicit length puts the NUL inside the input after a complete value, so it must be
  // rejected like any other trailing byte rather than end the text.
  EXPECT_FALSE(JSONValue::decode(std::string_view("1\0", 2)));
}

TEST(JSONValueTest, DeepNestingFailsInsteadOfCrashing) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly maxDepth nested arrays decode; one level more fails.
  EXPECT_TRUE(JSONValue::decode(nested(JSONValue::maxDepth)));
  EXPECT_FALSE(JSONValue::decode(nested(JSONValue::maxDepth + 1)));
  // A million levels must be refused rather than recursed into.
  EXPECT_FALSE(JSONValue::decode(nested(1'000'000)));
  std::string objects;
  for (int i = 0; i < 100'000; ++i)
    objects += "{\"a\":";
  // The text never closes and fails in any case; what matters is that reaching 100,000 open
  // objects fails rather than crashes.
  EXPECT_FALSE(JSONValue::decode(objects));
}

TEST(JSONValueTest, SerializesPrettyWithTwoSpacesAndSpacedColons) {
  std::optional<JSONValue> value =
      JSONValue::decode(R"({"bytes":1024,"files":["a/b.png",{"x":null}],"empty":[],"none":{}})");
  ASSERT_TRUE(value);
  // Members are indented two spaces per level and separated by " : ", while empty arrays and
  // objects stay on one line.
  EXPECT_EQ(value->serialized(/*pretty=*/true), "{\n"
                                                "  \"bytes\" : 1024,\n"
                                                "  \"empty\" : [],\n"
                                                "  \"files\" : [\n"
                                                "    \"a/b.png\",\n"
                                                "    {\n"
                                                "      \"x\" : null\n"
                                                "    }\n"
                                                "  ],\n"
                                                "  \"none\" : {}\n"
                                                "}");
}

TEST(JSONValueTest, NonFiniteNumbersMakeTheWholeTextNull) {
  for (double number : {NAN, INFINITY, -INFINITY}) {
    // The bad number sits two levels down beside a good member, yet both forms print the whole
    // value as null.
    JSONValue value = JSONValue::object({{"ok", 1}, {"bad", JSONValue::array({number})}});
    EXPECT_EQ(value.serialized(false), "null");
    EXPECT_EQ(value.serialized(true), "null");
  }
}

TEST(JSONValueTest, AccessorsNeverConvertBetweenCases) {
  JSONValue object = *JSONValue::decode(R"({"s":"1","t":"true","n":0,"z":null,"a":[1]})");
  // Each accessor returns nothing for any other case, so the string "1" gives no number and the
  // number 0 gives no bool.
  EXPECT_FALSE(object["s"]->numberValue());
  EXPECT_FALSE(object["t"]->boolValue());
  EXPECT_FALSE(object["n"]->boolValue());
  EXPECT_FALSE(object["n"]->stringValue());
  EXPECT_EQ(object["n"]->numberValue(), 0.0);
  EXPECT_EQ(*object["s"]->stringValue(), "1");
  EXPECT_EQ(object["a"]->arrayValue()->size(), 1u);

  // Absent and null differ.
  ASSERT_NE(object["z"], nullptr);
  EXPECT_TRUE(object["z"]->isNull());
  EXPECT_EQ(object["missing"], nullptr);

  // Indexing by key on anything but an object gives nullptr rather than failing.
  for (const JSONValue &other : {JSONValue::array({1}), JSONValue("x"), JSONValue(), JSONValue(1)})
    EXPECT_EQ(other["x"], nullptr);
}

TEST(JSONValueTest, EqualityComparesCasesAndPayloads) {
  // Key order is ignored, and 1 and 1.0 compare equal as numbers.
  EXPECT_EQ(*JSONValue::decode(R"({"a":1,"b":[true]})"),
            *JSONValue::decode(R"({"b":[true],"a":1.0})"));
  // Numbers compare as doubles, so zero equals negative zero and NaN equals nothing, not even
  // itself.
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  EXPECT_NE(JSONValue(NAN), JSONValue(NAN));
  // A bool is never equal to a number, nor a string to a number, nor null to false.
  EXPECT_NE(JSONValue(1), JSONValue(true));
  EXPECT_NE(JSONValue("1"), JSONValue(1));
  EXPECT_NE(JSONValue(), JSONValue(false));
  EXPECT_NE(*JSONValue::decode("[1,2]"), *JSONValue::decode("[2,1]"));
  EXPECT_NE(*JSONValue::decode(R"({"a":1})"), *JSONValue::decode(R"({"a":1,"b":2})"));
}

TEST(JSONValueTest, CopiesAreIndependent) {
  JSONValue original = JSONValue::object({{"list", JSONValue::array({1})}});
  JSONValue copy = original;
  // Replacing the member in the copy must leave the original printing [1].
  copy.set("list", JSONValue::array({1, 2}));
  EXPECT_EQ(original.serialized(false), R"({"list":[1]})");
  EXPECT_EQ(copy.serialized(false), R"({"list":[1,2]})");
}

TEST(JSONValueTest, EveryShapeSurvivesCopyMoveAndAssignment) {
  // Strings of up to 14 bytes are held in place, longer ones apart; empty
  // containers hold no storage. Each must copy, move and be replaced alike.
  const std::string_view documents[] = {
      R"("")",
      R"("fourteen bytes")",
      R"("fifteen bytes!!")",
      R"("a string much longer than any held in place")",
      "\"\\u0000 NUL\"",
      "[]",
      "{}",
      R"([1,"two",[3,[]],{"four":{}}])",
      R"({"k":"a string much longer than any held in place","n":[1,2]})",
      "true",
      "0.5",
      "null",
  };
  // Each shape is copied, moved, copy-assigned over every shape and move-assigned over every
  // shape, so each pairing of inline, separately held and empty storage is exercised.
  for (std::string_view document : documents) {
    SCOPED_TRACE(document);
    const JSONValue original = *JSONValue::decode(document);
    const std::string text = original.serialized(false);

    JSONValue copy = original;
    EXPECT_EQ(copy, original);
    JSONValue moved = std::move(copy);
    EXPECT_EQ(moved.serialized(false), text);
    EXPECT_TRUE(copy.isNull()); // what a value was moved from is null

    for (std::string_view other : documents) {
      JSONValue target = *JSONValue::decode(other);
      target = original;
      EXPECT_EQ(target.serialized(false), text);
      JSONValue source = *JSONValue::decode(other);
      target = std::move(source);
      EXPECT_EQ(target.serialized(false), JSONValue::decode(other)->serialized(false));
    }
    // Assigning through a reference to itself must leave the value intact.
    JSONValue self = original;
    const JSONValue &alias = self;
    self = alias;
    EXPECT_EQ(self.serialized(false), text);
  }
  const std::string fourteen = "fourteen bytes";
  // The 14-byte string and the 15-byte one straddle the in-place limit and must read back
  // unchanged.
  EXPECT_EQ(*JSONValue(fourteen).stringValue(), fourteen);
  EXPECT_EQ(*JSONValue(fourteen + "!").stringValue(), fourteen + "!");
  // Decoded empty containers equal default-constructed ones.
  EXPECT_EQ(*JSONValue::decode("[]")->arrayValue(), JSONValue::Array());
  EXPECT_EQ(*JSONValue::decode("{}")->objectValue(), JSONValue::Members());
}

TEST(JSONValueTest, SetAndAppendTurnAnyValueIntoTheirContainer) {
  JSONValue value("a string much longer than any held in place");
  value.append(1);
  value.append("x");
  // Appending to a string replaces it with an array, so the text is lost and only [1,"x"] remains.
  EXPECT_EQ(value.serialized(false), R"([1,"x"])");
  value.set("b", JSONValue::array());
  // value is read before the member is added: set("b") made it {"b":[]}, so "a" receives that copy
  // and the result is {"a":{"b":[]},"b":[]}.
  value.set("a", value);
  EXPECT_EQ(value.serialized(false), R"({"a":{"b":[]},"b":[]})");
}
