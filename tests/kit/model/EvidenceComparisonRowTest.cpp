/*
 * Checks how an evidence case arranges its items into before/after comparison rows. Helpers turn
 * short test names into items whose ids, slots, kinds and file names all come from the name. A
 * case is therefore written as a list of names and links, and its rows read back as "before|after"
 * strings. The table pins down the pairing rules: video rows come ahead of image rows and are
 * never mixed with them, and links take precedence over position. The after side wins a
 * disagreement, and keepsEmptyCounterpart opts an item out of positional pairing. The last two
 * tests check that rows carry the items themselves and how items() and id() behave with one side
 * or none.
 */
#include "kit/model/EvidenceCase.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrova::test {
namespace {

// Items are named by the test: "B1" is a before image, "A2" an after image,
// and a leading "v" makes a video ("vB1"). Ids are derived from the names,
// so a link can name any item, or "gone" for one that no longer exists.

Uuid idOf(std::string_view name) {
  // Copies the name's characters into the leading bytes of a default Uuid, stopping when either
  // the name or the bytes run out. Names in these tests are short enough to give distinct ids, and
  // "gone" names no item.
  Uuid id;
  for (size_t i = 0; i < name.size() && i < id.bytes.size(); ++i)
    id.bytes[i] = static_cast<std::uint8_t>(name[i]);
  return id;
}

// An empty link means no matchingEvidenceID. keepsEmptyCounterpart keeps nullopt and false apart
// because the manifest stores them differently.
struct ItemShape {
  std::string name;
  std::string link = "";
  std::optional<bool> keepsEmptyCounterpart = std::nullopt;
};

EvidenceItem item(const ItemShape &shape) {
  // The name must be non-empty, and at least two characters long when it starts with "v". Any slot
  // letter other than 'B' makes an after item.
  bool video = shape.name.starts_with("v");
  char slot = shape.name[video ? 1 : 0];
  EvidenceItem result;
  result.id = idOf(shape.name);
  result.slot = slot == 'B' ? EvidenceSlot::before : EvidenceSlot::after;
  result.kind = video ? EvidenceKind::video : EvidenceKind::image;
  result.origin = EvidenceOrigin::agent;
  // The file id comes from "file " plus the name, so it never equals the item's id. originalName
  // holds the test name so describe() can print it.
  result.original = EvidenceFile{.id = idOf("file " + shape.name),
                                 .fileExtension = video ? "mov" : "png",
                                 .originalName = shape.name,
                                 .byteCount = 1,
                                 .sha256 = std::string(64, '0')};
  if (!shape.link.empty())
    result.matchingEvidenceID = idOf(shape.link);
  result.keepsEmptyCounterpart = shape.keepsEmptyCounterpart;
  return result;
}

EvidenceCase caseWith(const std::vector<ItemShape> &shapes) {
  // Items are appended in the order given, which is the evidence order the rows are built from.
  EvidenceCase evidenceCase = EvidenceCase::newCase("Pairing");
  for (const ItemShape &shape : shapes)
    evidenceCase.evidence.push_back(item(shape));
  return evidenceCase;
}

/// A row as "B1|A1", with an empty side left empty: "B1|", "|A2".
std::string describe(const EvidenceComparisonRow &row) {
  // Each side is printed through the originalName that item() copied from the test name.
  return (row.before ? row.before->original.originalName : "") + "|" +
         (row.after ? row.after->original.originalName : "");
}

TEST(EvidenceComparisonRowTest, PairsItemsIntoRows) {
  // rows lists each row as describe() prints it, in the order comparisonRows returns them.
  struct Case {
    std::string_view name;
    std::vector<ItemShape> items;
    std::vector<std::string> rows;
    bool hasComparison;
  };
  // Positional pairs follow before-item order, surplus before items keep their place, and
  // after-only rows come last. The expected hasComparison is true exactly when some row holds both
  // sides. Trace for "a linked after item is skipped by position": B1 links A2, so B2 takes A1,
  // the first after item still free, and B3 takes A3.
  const Case cases[] = {
      {"empty case", {}, {}, false},
      {"pairs by position", {{"B1"}, {"B2"}, {"A1"}, {"A2"}}, {"B1|A1", "B2|A2"}, true},
      {"position follows evidence order, not interleaving",
       {{"A1"}, {"B1"}, {"A2"}, {"B2"}},
       {"B1|A1", "B2|A2"},
       true},
      {"surplus before items keep their place",
       {{"B1"}, {"B2"}, {"B3"}, {"A1"}},
       {"B1|A1", "B2|", "B3|"},
       true},
      {"surplus after items go last", {{"B1"}, {"A1"}, {"A2"}}, {"B1|A1", "|A2"}, true},
      {"only after items", {{"A1"}, {"A2"}}, {"|A1", "|A2"}, false},
      {"only before items", {{"B1"}, {"B2"}}, {"B1|", "B2|"}, false},
      {"link on the after item", {{"B1"}, {"B2"}, {"A1", "B2"}, {"A2"}}, {"B1|A2", "B2|A1"}, true},
      {"link on the before item", {{"B1", "A2"}, {"B2"}, {"A1"}, {"A2"}}, {"B1|A2", "B2|A1"}, true},
      {"links on both sides agreeing",
       {{"B1", "A2"}, {"B2"}, {"A1"}, {"A2", "B1"}},
       {"B1|A2", "B2|A1"},
       true},
      {"a linked after item is skipped by position",
       {{"B1", "A2"}, {"B2"}, {"B3"}, {"A1"}, {"A2"}, {"A3"}},
       {"B1|A2", "B2|A1", "B3|A3"},
       true},
      {"after link wins a disagreement; the jilted after item pairs by position",
       {{"B1", "A1"}, {"B2"}, {"A1"}, {"A2", "B1"}},
       {"B1|A2", "B2|A1"},
       true},
      {"after link wins a disagreement; the jilted after item goes last",
       {{"B1", "A1"}, {"A1"}, {"A2", "B1"}},
       {"B1|A2", "|A1"},
       true},
      {"crossed links: the after side wins both",
       {{"B1", "A1"}, {"B2", "A2"}, {"A1", "B2"}, {"A2", "B1"}},
       {"B1|A2", "B2|A1"},
       true},
      {"the last of two after items naming one before item wins",
       {{"B1"}, {"A1", "B1"}, {"A2", "B1"}},
       {"B1|A2", "|A1"},
       true},
      {"a before link to a removed item leaves the after side empty",
       {{"B1", "gone"}, {"B2"}, {"A1"}},
       {"B1|", "B2|A1"},
       true},
      {"an after link to a removed item gives it a row at the end",
       {{"B1"}, {"A1", "gone"}, {"A2"}},
       {"B1|A2", "|A1"},
       true},
      {"an after link with no before items at all", {{"A1", "gone"}}, {"|A1"}, false},
      {"a before item keeping an empty counterpart is not paired by position",
       {{"B1", "", true}, {"B2"}, {"A1"}},
       {"B1|", "B2|A1"},
       true},
      {"an after item keeping an empty counterpart is not paired by position",
       {{"B1"}, {"A1", "", true}},
       {"B1|", "|A1"},
       false},
      {"a link from the after side still pairs a before item keeping an empty counterpart",
       {{"B1", "", true}, {"A1", "B1"}},
       {"B1|A1"},
       true},
      {"a link from the before side still pairs an after item keeping an empty counterpart",
       {{"B1", "A1"}, {"A1", "", true}},
       {"B1|A1"},
       true},
      {"a before link still pairs the before item keeping an empty counterpart",
       {{"B1", "A1", true}, {"A1"}},
       {"B1|A1"},
       true},
      {"a stored false behaves like no flag",
       {{"B1", "", false}, {"A1", "", false}},
       {"B1|A1"},
       true},
      {"inconsistent: two before items name one after item",
       {{"B1", "A1"}, {"B2", "A1"}, {"A1"}},
       {"B1|A1", "B2|A1"},
       true},
      {"inconsistent: the named after item names another before item",
       {{"B1", "A1"}, {"B2"}, {"A1", "B2"}},
       {"B1|A1", "B2|A1"},
       true},
      {"video rows come first", {{"B1"}, {"A1"}, {"vB1"}}, {"vB1|", "B1|A1"}, true},
      {"an image is never paired with a video", {{"B1"}, {"vA1"}}, {"|vA1", "B1|"}, false},
      {"a link to an item of the other kind names nothing",
       {{"B1", "vA1"}, {"A1"}, {"vA1"}},
       {"|vA1", "B1|", "|A1"},
       false},
      {"videos pair among themselves by position and links",
       {{"vB1"}, {"vB2"}, {"B1"}, {"vA1", "vB2"}, {"vA2"}, {"A1"}},
       {"vB1|vA2", "vB2|vA1", "B1|A1"},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceCase evidenceCase = caseWith(c.items);
    std::vector<std::string> rows;
    // comparisonRows is rebuilt for each case, and its rows are compared as printed strings.
    for (const EvidenceComparisonRow &row : evidenceCase.comparisonRows())
      rows.push_back(describe(row));
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(evidenceCase.hasComparison(), c.hasComparison);
  }
}

TEST(EvidenceComparisonRowTest, RowsHoldTheItemsThemselves) {
  EvidenceCase evidenceCase = caseWith({{"B1"}, {"A1"}});
  // A caption set only on the stored item must show up in the row, so the row holds a full copy of
  // the item and not one rebuilt from ids.
  evidenceCase.evidence[0].caption = "caption";
  std::vector<EvidenceComparisonRow> rows = evidenceCase.comparisonRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].before, evidenceCase.evidence[0]);
  EXPECT_EQ(rows[0].after, evidenceCase.evidence[1]);
  // items() lists the before item first and then the after item, which for this case is exactly
  // the evidence order.
  EXPECT_EQ(rows[0].items(), evidenceCase.evidence);
  // With both sides present, the row's id is the before item's id.
  EXPECT_EQ(rows[0].id(), idOf("B1"));
}

TEST(EvidenceComparisonRowTest, ARowWithOneSideHasThatItemAndItsID) {
  EvidenceItem after = item({"A1"});
  // With only one side present, items() holds that item alone and id() is its id.
  EvidenceComparisonRow afterOnly{.before = std::nullopt, .after = after};
  EXPECT_EQ(afterOnly.items(), std::vector<EvidenceItem>{after});
  EXPECT_EQ(afterOnly.id(), idOf("A1"));

  EvidenceItem before = item({"B1"});
  EvidenceComparisonRow beforeOnly{.before = before, .after = std::nullopt};
  EXPECT_EQ(beforeOnly.items(), std::vector<EvidenceItem>{before});
  EXPECT_EQ(beforeOnly.id(), idOf("B1"));

  // A default row has neither side, so items() is empty and id() has no value.
  EvidenceComparisonRow neither;
  EXPECT_TRUE(neither.items().empty());
  EXPECT_EQ(neither.id(), std::nullopt);
}

} // namespace
} // namespace kestrova::test
