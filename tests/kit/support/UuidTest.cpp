/*
 * Checks Uuid parsing of canonical 8-4-4-4-12 hex text in either letter case, rejection of every
 * other shape, and that random identifiers carry the version 4 and RFC 4122 variant digits.
 */
#include "kit/support/Uuid.h"

#include <gtest/gtest.h>

#include <set>

using kestrova::Uuid;

TEST(UuidTest, ParsesEitherCaseAndWritesBoth) {
  std::optional<Uuid> lower = Uuid::parse("0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3");
  std::optional<Uuid> upper = Uuid::parse("0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->uppercased(), "0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3");
  EXPECT_EQ(upper->lowercased(), "0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3");
}

TEST(UuidTest, RejectsNonCanonicalText) {
  for (std::string_view text :
       {"", "42", "0f8e2c1a9b3d4e5fa6b7c8d9e0f1a2b3", "{0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3}",
        "0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b", "0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2bg",
        " 0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3", "0f8e2c1a_9b3d-4e5f-a6b7-c8d9e0f1a2b3"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Uuid::parse(text));
  }
}

TEST(UuidTest, RandomIdentifiersAreVersion4AndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid uuid = Uuid::random();
    std::string text = uuid.lowercased();
    // Index 14 of the text is the version digit.
    EXPECT_EQ(text[14], '4');
    // Index 19 is the variant digit, which must be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_EQ(Uuid::parse(text), uuid);
    seen.insert(uuid);
  }
  // The set keeps only distinct values, so 1000 entries means no draw repeated.
  EXPECT_EQ(seen.size(), 1000u);
}
