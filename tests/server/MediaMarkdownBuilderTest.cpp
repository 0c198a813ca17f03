/*
 * Checks MediaMarkdownBuilder::markdown, which takes rows of media paths plus one reference per
 * file, used in row order, and lays them out either as a Markdown table or as sections. Each test
 * builds the expected text by hand, using img for image cells, and compares the whole string. The
 * tests pin down several rules. Tables get default headers, pad short rows, add a label column
 * when any row is labelled, and escape header and label cells but not references. Videos appear as
 * bare references. Invalid requests throw a MediaToolError whose message is checked exactly
 * through failure.
 */
#include "server/MediaMarkdownBuilder.h"

#include "server/MediaToolError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::test {
namespace {

// The default width of 300 is what the builder writes when a request sets no imageWidth, as the
// tests that leave it unset show.
std::string img(const std::string &reference, int width = 300) {
  return "<img src=\"" + reference + "\" width=" + std::to_string(width) + " />";
}

/// The failure text of a build that must fail, or a note that it did not.
std::string failure(const MediaMarkdownBuilder::Request &request) {
  // A build that wrongly succeeds returns its Markdown with a prefix, so the mismatch shows the
  // output instead of an empty string.
  try {
    return "no failure: " + MediaMarkdownBuilder::markdown(request);
  } catch (const MediaToolError &error) {
    return error.message();
  }
}

// A widest row of two files gets the Before and After titles, and references are taken in row
// order: R1 and R2 fill the first row, R3 and R4 the second.
TEST(MediaMarkdownBuilderTest, TwoColumnsAreTitledBeforeAndAfter) {
  std::string markdown = MediaMarkdownBuilder::markdown({
      .rows = {{"", {"/m/a.png", "/m/b.png"}}, {"", {"/m/c.jpg", "/m/d.jpg"}}},
      .references = {"R1", "R2", "R3", "R4"},
  });
  EXPECT_EQ(markdown, "| Before | After |\n"
                      "| --- | --- |\n"
                      "| " +
                          img("R1") + " | " + img("R2") +
                          " |\n"
                          "| " +
                          img("R3") + " | " + img("R4") + " |");
}

// The widest row has three files, so the headers are numbered 1 to 3. The one-file row is padded
// with two empty cells, and the references keep running across rows, so the middle row gets 2, 3
// and 4.
TEST(MediaMarkdownBuilderTest, OtherWidthsAreNumberedAndShortRowsPadded) {
  std::string markdown = MediaMarkdownBuilder::markdown({
      .rows = {{"", {"/a.png"}}, {"", {"/b.png", "/c.png", "/d.png"}}, {"", {"/e.png", "/f.png"}}},
      .references = {"1", "2", "3", "4", "5", "6"},
      .imageWidth = 120,
  });
  EXPECT_EQ(markdown, "| 1 | 2 | 3 |\n"
                      "| --- | --- | --- |\n"
                      "| " +
                          img("1", 120) +
                          " |  |  |\n"
                          "| " +
                          img("2", 120) + " | " + img("3", 120) + " | " + img("4", 120) +
                          " |\n"
                          "| " +
                          img("5", 120) + " | " + img("6", 120) + " |  |");
}

// One labelled row gives every row a leading cell. The unlabelled row gets an empty one, and with
// no labelColumn set the header cell is empty too.
TEST(MediaMarkdownBuilderTest, ALabelAnywhereAddsALabelColumn) {
  std::string markdown = MediaMarkdownBuilder::markdown({
      .rows = {{"Login", {"/a.png", "/b.png"}}, {"", {"/c.png", "/d.png"}}},
      .references = {"R1", "R2", "R3", "R4"},
  });
  EXPECT_EQ(markdown, "|  | Before | After |\n"
                      "| --- | --- | --- |\n"
                      "| Login | " +
                          img("R1") + " | " + img("R2") +
                          " |\n"
                          "|  | " +
                          img("R3") + " | " + img("R4") + " |");
}

// In the label "a|b\nc" the pipe is escaped and the newline becomes a space, giving "a\|b c". The
// references "v|1" and "i|2" are copied verbatim, even inside the img src. The .mov is a bare
// reference.
TEST(MediaMarkdownBuilderTest, EscapesHeaderAndLabelCellsButNotReferences) {
  std::string markdown = MediaMarkdownBuilder::markdown({
      .rows = {{"a|b\nc", {"/x.mov", "/y.png"}}},
      .references = {"v|1", "i|2"},
      .columns = {"Old|New", "Line\nbreak"},
      .labelColumn = "Screen|name",
  });
  EXPECT_EQ(markdown, "| Screen\\|name | Old\\|New | Line break |\n"
                      "| --- | --- | --- |\n"
                      "| a\\|b c | v|1 | " +
                          img("i|2") + " |");
}

// Both a CRLF pair and a lone CR collapse to one space. Because the row carries a label, the
// header also gets an empty label cell before "Left Right".
TEST(MediaMarkdownBuilderTest, CarriageReturnsCannotEndATableRow) {
  std::string markdown = MediaMarkdownBuilder::markdown({
      .rows = {{"one\r\ntwo\rthree", {"/a.png"}}},
      .references = {"R1"},
      .columns = {"Left\r\nRight"},
  });
  EXPECT_EQ(markdown, "|  | Left Right |\n"
                      "| --- | --- |\n"
                      "| one two three | " +
                          img("R1") + " |");
}

// Video detection ignores extension case (.MP4), and a GIF is still treated as an image.
TEST(MediaMarkdownBuilderTest, VideosAreBareReferencesInTables) {
  std::string markdown = MediaMarkdownBuilder::markdown({
      .rows = {{"", {"/m/before.MP4", "/m/after.webm", "/m/still.gif"}}},
      .references = {"V1", "V2", "G"},
      .columns = {"A", "B", "C"},
  });
  EXPECT_EQ(markdown, "| A | B | C |\n"
                      "| --- | --- | --- |\n"
                      "| V1 | V2 | " +
                          img("G") + " |");
}

// In sections the label is bolded and left unescaped. The row's images share one line, joined by a
// space, and its video follows as its own paragraph even though the video was listed first. An
// unlabelled row has no bold line, and blank lines separate every block.
TEST(MediaMarkdownBuilderTest, SectionsPutImagesOnOneLineAndVideosAfterThem) {
  std::string markdown = MediaMarkdownBuilder::markdown({
      .rows = {{"Flow | one", {"/m/clip.mov", "/m/a.png", "/m/b.jpeg"}}, {"", {"/m/c.png"}}},
      .references = {"V", "A", "B", "C"},
      .layout = MediaLayout::sections,
  });
  EXPECT_EQ(markdown, "**Flow | one**\n"
                      "\n" +
                          img("A") + " " + img("B") +
                          "\n"
                          "\n"
                          "V\n"
                          "\n" +
                          img("C"));
}

// With no label and a single video, nothing wraps the reference: no bold line and no blank lines.
TEST(MediaMarkdownBuilderTest, ASingleUnlabelledVideoSectionIsJustTheReference) {
  EXPECT_EQ(MediaMarkdownBuilder::markdown({
                .rows = {{"", {"/m/clip.mov"}}},
                .references = {"https://github.com/user-attachments/assets/x"},
                .layout = MediaLayout::sections,
            }),
            "https://github.com/user-attachments/assets/x");
}

// The heading is trimmed of surrounding whitespace, and a heading of whitespace only is dropped
// entirely. In table layout a heading also precedes the table with a blank line, and a one-file
// table is numbered "1" with the video as a bare cell.
TEST(MediaMarkdownBuilderTest, HeadingIsTrimmedAndFollowedByAnEmptyLine) {
  MediaMarkdownBuilder::Request request{.rows = {{"", {"/m/clip.mov"}}},
                                        .references = {"V"},
                                        .layout = MediaLayout::sections,
                                        .heading = "  ## Screens\n"};
  EXPECT_EQ(MediaMarkdownBuilder::markdown(request), "## Screens\n\nV");
  request.heading = "   ";
  EXPECT_EQ(MediaMarkdownBuilder::markdown(request), "V");
  request.heading = "\n\t";
  EXPECT_EQ(MediaMarkdownBuilder::markdown(request), "V");
  request.layout = MediaLayout::table;
  request.heading = "Demo";
  EXPECT_EQ(MediaMarkdownBuilder::markdown(request), "Demo\n\n| 1 |\n| --- |\n| V |");
}

// Each message is matched exactly. A reference-count mismatch fails in either direction and in
// either layout, and column titles must equal the widest row's file count, whether there are more
// or fewer.
TEST(MediaMarkdownBuilderTest, FailsWithTheAgentsSentence) {
  struct Case {
    std::string_view name;
    MediaMarkdownBuilder::Request request;
    std::string message;
  };
  const Case cases[] = {
      {"too few references",
       {.rows = {{"", {"/a.png", "/b.png"}}}, .references = {"R1"}},
       "Internal error: reference count does not match the files."},
      {"too many references, even for sections",
       {.rows = {{"", {"/a.png"}}}, .references = {"R1", "R2"}, .layout = MediaLayout::sections},
       "Internal error: reference count does not match the files."},
      {"no rows", {.rows = {}, .references = {}}, "Every row is empty; add at least one file."},
      {"only empty rows",
       {.rows = {{"Label", {}}}, .references = {}},
       "Every row is empty; add at least one file."},
      {"more titles than files",
       {.rows = {{"", {"/a.png", "/b.png"}}}, .references = {"1", "2"}, .columns = {"x", "y", "z"}},
       "columns has 3 titles but the widest row has 2 files."},
      {"fewer titles than files",
       {.rows = {{"", {"/a.png", "/b.png"}}}, .references = {"1", "2"}, .columns = {"x"}},
       "columns has 1 titles but the widest row has 2 files."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.request), c.message);
  }
}

// Unlike table layout, where rows with no files fail, sections accept them and emit just the bold
// label.
TEST(MediaMarkdownBuilderTest, SectionsOfEmptyRowsDoNotFail) {
  EXPECT_EQ(
      MediaMarkdownBuilder::markdown(
          {.rows = {{"Only a label", {}}}, .references = {}, .layout = MediaLayout::sections}),
      "**Only a label**");
}

} // namespace
} // namespace kestrova::test
