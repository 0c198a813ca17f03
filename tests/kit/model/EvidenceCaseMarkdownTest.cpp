/*
 * Tests EvidenceCaseMarkdown::markdown, which lays a case's evidence out as a two-column
 * Before/After Markdown table, given one reference string per item. The item helper builds an
 * evidence item with a fixed file, and caseWith puts a list of items into a fresh case in the
 * given order. The tests check how items pair up by side, that videos come before images, that a
 * side with no partner gets an empty cell, that a reference count differing from the item count
 * gives an empty string, where caption rows go, and how captions are escaped.
 */
#include "kit/model/EvidenceCaseMarkdown.h"

#include "kit/model/EvidenceCase.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrova::test {
namespace {

// Only slot, kind and caption vary between items; the file fields are fixed, with the extension
// picked from the kind, so videos carry mp4 and images png.
EvidenceItem item(EvidenceSlot slot, EvidenceKind kind,
                  std::optional<std::string> caption = std::nullopt) {
  EvidenceFile file{.id = Uuid::random(),
                    .fileExtension = kind == EvidenceKind::video ? "mp4" : "png",
                    .originalName = "capture",
                    .byteCount = 1,
                    .sha256 = std::string(64, '0')};
  return EvidenceItem::newItem(slot, kind, EvidenceOrigin::agent, file, std::move(caption));
}

// The new case's evidence is replaced wholesale, so items keep exactly the order passed here.
EvidenceCase caseWith(std::vector<EvidenceItem> items) {
  EvidenceCase evidenceCase = EvidenceCase::newCase("Markdown");
  evidenceCase.evidence = std::move(items);
  return evidenceCase;
}

constexpr auto before = EvidenceSlot::before;
constexpr auto after = EvidenceSlot::after;
constexpr auto image = EvidenceKind::image;
constexpr auto video = EvidenceKind::video;

TEST(EvidenceCaseMarkdownTest, ImagePairIsOneLineOfImageTags) {
  EvidenceCase evidenceCase = caseWith({item(before, image), item(after, image)});
  // Each row pairs a before item with an after item; images become img tags 300 pixels wide.
  EXPECT_EQ(EvidenceCaseMarkdown::markdown(evidenceCase, {"R1", "R2"}),
            "| Before | After |\n"
            "| --- | --- |\n"
            "| <img src=\"R1\" width=300 /> | <img src=\"R2\" width=300 /> |");
}

TEST(EvidenceCaseMarkdownTest, VideosAreBareReferencesAndComeFirst) {
  EvidenceCase videoPair = caseWith({item(before, video), item(after, video)});
  EXPECT_EQ(EvidenceCaseMarkdown::markdown(videoPair, {"V1", "V2"}), "| Before | After |\n"
                                                                     "| --- | --- |\n"
                                                                     "| V1 | V2 |");

  // The video row takes the first reference even though the images were
  // added first.
  EvidenceCase mixed = caseWith({item(before, image), item(after, image), item(after, video)});
  // References are handed out in table order, row by row and before cell then after cell, not in
  // the order items were added: V goes to the video row, I1 and I2 to the image row below it.
  EXPECT_EQ(EvidenceCaseMarkdown::markdown(mixed, {"V", "I1", "I2"}),
            "| Before | After |\n"
            "| --- | --- |\n"
            "|  | V |\n"
            "| <img src=\"I1\" width=300 /> | <img src=\"I2\" width=300 /> |");
}

// Each side is paired by its own order: the first before meets the first after, and the second
// before has no partner, so its after cell is empty. The references again follow table order: B1,
// A1, B2.
TEST(EvidenceCaseMarkdownTest, EmptySidesAreEmptyCells) {
  EvidenceCase evidenceCase =
      caseWith({item(after, image), item(before, image), item(before, image)});
  EXPECT_EQ(EvidenceCaseMarkdown::markdown(evidenceCase, {"B1", "A1", "B2"}),
            "| Before | After |\n"
            "| --- | --- |\n"
            "| <img src=\"B1\" width=300 /> | <img src=\"A1\" width=300 /> |\n"
            "| <img src=\"B2\" width=300 /> |  |");
}

// Too few, too many or no references all give an empty string rather than a partial table.
TEST(EvidenceCaseMarkdownTest, ReferencesMustMatchThePresentItems) {
  EvidenceCase evidenceCase = caseWith({item(before, image), item(after, image)});
  EXPECT_EQ(EvidenceCaseMarkdown::markdown(evidenceCase, {"R1"}), "");
  EXPECT_EQ(EvidenceCaseMarkdown::markdown(evidenceCase, {"R1", "R2", "R3"}), "");
  EXPECT_EQ(EvidenceCaseMarkdown::markdown(evidenceCase, {}), "");
  // A case without evidence needs no references and is just the header.
  EXPECT_EQ(EvidenceCaseMarkdown::markdown(caseWith({}), {}), "| Before | After |\n| --- | --- |");
}

// A caption row follows a row only when either of its items has a caption; the side without one
// gets an empty cell, and the last row, which has no caption, is followed by no caption row.
TEST(EvidenceCaseMarkdownTest, CaptionLineFollowsARowWithACaptionOnEitherSide) {
  EvidenceCase evidenceCase =
      caseWith({item(before, image, "Old"), item(after, image), item(before, image),
                item(after, image, "New"), item(before, image), item(after, image)});
  EXPECT_EQ(EvidenceCaseMarkdown::markdown(evidenceCase, {"1", "2", "3", "4", "5", "6"}),
            "| Before | After |\n"
            "| --- | --- |\n"
            "| <img src=\"1\" width=300 /> | <img src=\"2\" width=300 /> |\n"
            "| <sub>Old</sub> |  |\n"
            "| <img src=\"3\" width=300 /> | <img src=\"4\" width=300 /> |\n"
            "|  | <sub>New</sub> |\n"
            "| <img src=\"5\" width=300 /> | <img src=\"6\" width=300 /> |");
}

// Letters of any script, combining marks, digits, other numbers and spaces pass through, and every
// other character becomes a decimal reference, tab and no-break space included. A run of line
// breaks of any kind becomes one space, breaks at either end are dropped, and spaces next to a
// break are kept, so "one \n two" gives three spaces.
TEST(EvidenceCaseMarkdownTest, CaptionsKeepLettersNumbersAndSpacesAndEscapeTheRest) {
  struct Case {
    std::string_view name;
    std::string caption, cell;
  };
  const Case cases[] = {
      {"letters digits spaces", "Step 2  of 3", "<sub>Step 2  of 3</sub>"},
      {"hyphen", "log-in", "<sub>log&#45;in</sub>"},
      {"vertical bar", "a|b", "<sub>a&#124;b</sub>"},
      {"tab", "a\tb", "<sub>a&#9;b</sub>"},
      {"markup", "<b>*_x_*</b> & \\",
       "<sub>&#60;b&#62;&#42;&#95;x&#95;&#42;&#60;&#47;b&#62; &#38; &#92;</sub>"},
      {"punctuation", "Done.", "<sub>Done&#46;</sub>"},
      {"precomposed accented letter", "Caf\u00e9", "<sub>Caf\u00e9</sub>"},
      {"combining mark is kept", "Cafe\u0301", "<sub>Cafe\u0301</sub>"},
      {"other scripts and numbers", "\u65e5\u672c \u0663 \u00b2",
       "<sub>\u65e5\u672c \u0663 \u00b2</sub>"},
      {"emoji", "ok \U0001F600", "<sub>ok &#128512;</sub>"},
      {"no-break space", "a\u00a0b", "<sub>a&#160;b</sub>"},
      {"line feed", "one\ntwo", "<sub>one two</sub>"},
      {"carriage return", "one\rtwo", "<sub>one two</sub>"},
      {"CR LF", "one\r\ntwo", "<sub>one two</sub>"},
      {"line tabulation", "one\vtwo", "<sub>one two</sub>"},
      {"form feed", "one\ftwo", "<sub>one two</sub>"},
      {"next line", "one\u0085two", "<sub>one two</sub>"},
      {"line separator", "one\u2028two", "<sub>one two</sub>"},
      {"paragraph separator", "one\u2029two", "<sub>one two</sub>"},
      {"blank line between", "one\n\ntwo", "<sub>one two</sub>"},
      {"breaks at both ends", "\r\n\none\n", "<sub>one</sub>"},
      {"spaces around a break stay", "one \n two", "<sub>one   two</sub>"},
      {"only line breaks", "\n\r\n", "<sub></sub>"},
      {"empty", "", "<sub></sub>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A single before item, so the caption always lands in the left cell of the one caption row.
    EvidenceCase evidenceCase = caseWith({item(before, image, c.caption)});
    EXPECT_EQ(EvidenceCaseMarkdown::markdown(evidenceCase, {"R"}),
              "| Before | After |\n"
              "| --- | --- |\n"
              "| <img src=\"R\" width=300 /> |  |\n"
              "| " +
                  c.cell + " |  |");
  }
}

} // namespace
} // namespace kestrova::test
