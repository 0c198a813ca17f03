/*
 * Pins the exact text MarkdownTable produces. `render` puts an optional heading line, a header
 * row, a row of "---" cells sized to the header, and then each data row together with line feeds,
 * with no line feed at the end. `image` builds an HTML img tag. Each test compares whole strings,
 * so any change to spacing or separators shows up here.
 */
#include "kit/model/MarkdownTable.h"

#include <gtest/gtest.h>

namespace kestrova::test {
namespace {

TEST(MarkdownTableTest, RendersHeaderSeparatorAndRowsWithoutTrailingLineFeed) {
  EXPECT_EQ(MarkdownTable::render({"Before", "After"}, {{"a", "b"}, {"", "c"}}),
            "| Before | After |\n"
            "| --- | --- |\n"
            "| a | b |\n"
            "|  | c |");
}

TEST(MarkdownTableTest, PutsTheHeadingDirectlyAboveTheHeader) {
  EXPECT_EQ(MarkdownTable::render({"1"}, {{"x"}}, "## Screens"), "## Screens\n"
                                                                 "| 1 |\n"
                                                                 "| --- |\n"
                                                                 "| x |");
  // The heading is taken as it is, spaces included.
  EXPECT_EQ(MarkdownTable::render({"1"}, {}, " h "), " h \n| 1 |\n| --- |");
}

TEST(MarkdownTableTest, NeitherEscapesNorChecksCells) {
  // The pipe inside the header is kept as it is, and each row keeps its own cell count: three
  // cells sit under a one-column header. An empty row still renders as "|  |".
  EXPECT_EQ(MarkdownTable::render({"a|b"}, {{"x", "y", "z"}, {}}), "| a|b |\n"
                                                                   "| --- |\n"
                                                                   "| x | y | z |\n"
                                                                   "|  |");
  // With no headers, the header row and the separator both come out as the empty-cell row "|  |".
  EXPECT_EQ(MarkdownTable::render({}, {}), "|  |\n|  |");
}

TEST(MarkdownTableTest, ImageTagHasAnUnquotedWidthAndNoAltText) {
  // The src is quoted and copied unchanged, and the width number is written bare.
  EXPECT_EQ(MarkdownTable::image("https://github.com/user-attachments/assets/1", 300),
            "<img src=\"https://github.com/user-attachments/assets/1\" width=300 />");
  EXPECT_EQ(MarkdownTable::image("a.png", 16), "<img src=\"a.png\" width=16 />");
}

} // namespace
} // namespace kestrova::test
