/*
 * Tests the case finder's helpers. These are CaseSearch's word matching over a case's names and
 * the start of its id; the status filters with their keywords and labels; which groups each case
 * state falls into; listingVersion's change detection; and how relativeTime and machineTime write
 * times. The group and version tests use a real store through AppTest, while the others build
 * cases in memory.
 */
#include "app/CaseFinder.h"

#include "app/CaseSummary.h"

#include <gmock/gmock.h>

#include <set>

#include "AppFixtures.h"

namespace kestrova::test {
namespace {

// Every case built here gets the same fixed id, so searches by id prefix have known text and match
// both cases alike.
EvidenceCase named(std::string title, std::optional<std::string> repository,
                   std::optional<std::string> branch, std::optional<std::string> ticket) {
  EvidenceCase evidenceCase = EvidenceCase::newCase(std::move(title), std::move(ticket),
                                                    std::move(repository), std::move(branch));
  evidenceCase.id = *Uuid::parse("3F2A9C4E-0000-4000-8000-000000000001");
  return evidenceCase;
}

TEST(CaseFinderTest, SearchFindsEveryWordInTheNamesOrTheIdsBeginning) {
  const EvidenceCase checkout =
      named("Größere Schaltfläche im Checkout", "Acme/Shop", "feature/big-button", "SHOP-142");
  const EvidenceCase bare = named("Dialog spacing", std::nullopt, std::nullopt, std::nullopt);
  struct Case {
    std::string_view search;
    bool checkoutMatches, bareMatches;
  };
  // "GRÖSSERE" matching "Größere" requires folding in which ß equals SS. A word found only in the
  // middle of the id does not match, because the id is compared from its start alone.
  const Case cases[] = {
      {"", true, true},
      {"  \t ", true, true},
      {"checkout", true, false},
      {"GRÖSSERE", true, false},          // folded, not only ASCII
      {"acme/shop", true, false},         // repository, any letter case
      {"big-button", true, false},        // branch
      {"shop-142", true, false},          // ticket
      {"3f2a", true, true},               // the beginning of the id
      {"3F2A9C4E-0000", true, true},      // in either letter case
      {"9c4e", false, false},             // the id only from its beginning
      {"checkout shop-142", true, false}, // every word, in any field
      {"checkout dialog", false, false},  // every word must be found
      {"spacing\n3f2a", false, true},     // words split on any white space
      {"checkoutacme", false, false},     // a word never spans two fields
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.search);
    CaseSearch search(c.search);
    EXPECT_EQ(search.matches(checkout), c.checkoutMatches);
    EXPECT_EQ(search.matches(bare), c.bareMatches);
  }
  // A search made only of white space counts as empty, and it matches every case.
  EXPECT_TRUE(CaseSearch(" ").empty());
  EXPECT_FALSE(CaseSearch("a").empty());
}

TEST(CaseFinderTest, EachFilterHasOneKeyword) {
  // insert returns false for a keyword seen before, which catches a duplicate. Parsing each
  // keyword must also give back the same filter.
  std::set<std::string_view> keywords;
  for (CaseStatusFilter filter : caseStatusFilters) {
    SCOPED_TRACE(keyword(filter));
    EXPECT_TRUE(keywords.insert(keyword(filter)).second);
    EXPECT_EQ(caseStatusFilter(keyword(filter)), filter);
    EXPECT_FALSE(label(filter).empty());
  }
  EXPECT_EQ(keyword(CaseStatusFilter::waitingForReview), "waiting-for-review");
  EXPECT_EQ(label(CaseStatusFilter::publicationPending), "Publication pending");
  // Keyword lookup is exact: the capitalised label text and the empty string find no filter.
  EXPECT_EQ(caseStatusFilter("Archived"), std::nullopt);
  EXPECT_EQ(caseStatusFilter(""), std::nullopt);
}

class CaseGroupsTest : public AppTest {};

TEST_F(CaseGroupsTest, EachCaseIsInTheGroupsItsStateNames) {
  using Groups = std::set<CaseStatusFilter>;
  using Filter = CaseStatusFilter;
  struct Case {
    std::string name;
    EvidenceCase evidenceCase;
    Groups groups;
  };
  EvidenceCase approved = pairedCase("Approved");
  // approve is given the revision just read, and its result replaces the case, so the copies below
  // start from the approved state.
  approved = store.approve(approved.id, approved.revision);
  // The publishing and published cases are in-memory copies that are changed by hand and never
  // written to the store.
  EvidenceCase publishing = approved;
  publishing.pendingPullRequest = "https://github.com/acme/shop/pull/7";
  EvidenceCase published = approved;
  published.status = EvidenceCaseStatus::published;
  published.isArchived = true;
  EvidenceCase archivedDraft = pairedCase("Archived");
  archivedDraft = store.setArchived(true, archivedDraft.id, archivedDraft.revision);
  // A published case is expected in both the published and archived groups. Every case is in all.
  const Case cases[] = {
      {"collecting", newCase("Collecting"), {Filter::all, Filter::draft}},
      {"waiting", pairedCase("Waiting"), {Filter::all, Filter::waitingForReview}},
      {"approved", approved, {Filter::all, Filter::approved}},
      {"publishing", publishing, {Filter::all, Filter::publicationPending}},
      {"published", published, {Filter::all, Filter::published, Filter::archived}},
      {"archived draft", archivedDraft, {Filter::all, Filter::archived}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Groups groups;
    // The set holds every filter isIn accepts, and it is compared whole, so an extra group fails
    // the test just as a missing one does.
    for (CaseStatusFilter filter : caseStatusFilters)
      if (isIn(c.evidenceCase, filter))
        groups.insert(filter);
    EXPECT_EQ(groups, c.groups);
  }
}

TEST_F(CaseGroupsTest, TheListingVersionMovesWithEveryChangeAndOnlyThen) {
  EvidenceCase evidenceCase = pairedCase();
  // Reading the same listing twice gives the same 32-character version. Each later step must then
  // move it.
  std::string first = listingVersion(store.listing());
  EXPECT_EQ(listingVersion(store.listing()), first);
  EXPECT_EQ(first.size(), 32u);

  store.setCaption("Blue", evidenceCase.evidence[0].id, evidenceCase.id, evidenceCase.revision);
  std::string captioned = listingVersion(store.listing());
  EXPECT_NE(captioned, first);

  EvidenceCase other = newCase("Other");
  std::string added = listingVersion(store.listing());
  EXPECT_NE(added, captioned);

  // Damaging a manifest also moves the version, even though that case can no longer be read.
  writeFile(store.manifestPath(other.id), "{ damaged");
  EXPECT_NE(listingVersion(store.listing()), added);
}

TEST(CaseFinderTest, SaysTimesAsPeopleDo) {
  // A fixed instant keeps the expectations independent of the clock.
  const Date now = Date::fromUnixSeconds(1'741'107'909); // 2025-03-04 17:05:09 UTC
  struct Case {
    double secondsAgo;
    std::string said;
  };
  // Counts round down to whole units. For example, 119 seconds is "1 minute ago" and 23 h 59 min
  // 59 s is "23 hours ago". A time in the future reads as "just now".
  const Case cases[] = {
      {-300, "just now"}, // a clock ahead of ours
      {0, "just now"},
      {59.9, "just now"},
      {60, "1 minute ago"},
      {119, "1 minute ago"},
      {3 * 60 + 30, "3 minutes ago"},
      {59 * 60 + 59, "59 minutes ago"},
      {3600, "1 hour ago"},
      {23 * 3600 + 3599, "23 hours ago"},
      {86400, "1 day ago"},
      {27 * 86400 + 86399, "27 days ago"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.secondsAgo);
    // A Date holds seconds since its reference date, so subtracting secondsAgo moves it into the
    // past.
    EXPECT_EQ(relativeTime(Date{now.secondsSinceReferenceDate - c.secondsAgo}, now), c.said);
  }
  // From four weeks on, the local date: the first part of the exact time.
  Date longAgo{now.secondsSinceReferenceDate - 28 * 86400};
  EXPECT_EQ(relativeTime(longAgo, now), formattedDate(longAgo).substr(0, 10));
  // The pattern allows the day before and the day after as well, since the local time zone can
  // move the calendar day either way.
  EXPECT_THAT(relativeTime(longAgo, now), ::testing::MatchesRegex("2025-02-0[345]"));
}

TEST(CaseFinderTest, MachineTimesAreUTC) {
  // The fraction of a second is dropped rather than rounded, and a default Date is the reference
  // date itself.
  EXPECT_EQ(machineTime(Date::fromUnixSeconds(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(machineTime(Date::fromUnixSeconds(1'741'107'909.75)), "2025-03-04T17:05:09Z");
  EXPECT_EQ(machineTime(Date{}), "2001-01-01T00:00:00Z");
}

} // namespace
} // namespace kestrova::test
