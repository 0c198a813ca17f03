#include "app/ReviewActions.h"

#include "app/AppRoutes.h"
#include "app/HTML.h"
#include "app/Pages.h"
#include "app/ReviewRoutes.h"
#include "kit/store/ProcessLiveness.h"

#include <gmock/gmock.h>

#include <regex>
#include <set>

#include "AppFixtures.h"

namespace kestrova::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ReviewActionsTest : public AppTest {
protected:
  ReviewRoutes routes{{.casesFolder = store.folder()}};

  AppResponse get(const std::string &path, std::map<std::string, std::string> query = {}) {
    return routes.respond({.method = "GET", .path = path, .query = std::move(query)});
  }

  /// The actions the case page offers, as "approve" for the case and
  /// "1:caption" for its second item, read from the forms' addresses.
  std::set<std::string> offered(const EvidenceCase &evidenceCase) {
    std::string page = get("/cases/" + evidenceCase.id.lowercased()).body;
    std::set<std::string> found;
    static const std::regex form(
        R"re(<form method="post" action="/cases/[0-9a-f-]+/(items/([0-9a-f-]+)/)?(\w+)")re");
    for (auto match = std::sregex_iterator(page.begin(), page.end(), form);
         match != std::sregex_iterator(); ++match) {
      std::string name = (*match)[3];
      if ((*match)[1].matched)
        for (std::size_t i = 0; i < evidenceCase.evidence.size(); ++i)
          if (evidenceCase.evidence[i].id.lowercased() == (*match)[2])
            name = std::to_string(i) + ":" + name;
      found.insert(name);
    }
    return found;
  }
};

TEST_F(ReviewActionsTest, EachActionHasItsOwnAddressAndDoneWord) {
  std::set<std::pair<std::string_view, ActionTarget>> addresses;
  std::set<std::string_view> doneWords = {"unchanged", "folder"};
  for (const ReviewAction &action : reviewActions()) {
    SCOPED_TRACE(action.name);
    EXPECT_TRUE(addresses.insert({action.name, action.target}).second);
    EXPECT_TRUE(doneWords.insert(action.doneWord).second);
    EXPECT_EQ(reviewAction(action.name, action.target), &action);
    EXPECT_EQ(reviewActionDone(action.doneWord), &action);
  }
  EXPECT_EQ(reviewAction("approve", ActionTarget::item), nullptr);
  EXPECT_EQ(reviewAction("caption", ActionTarget::evidenceCase), nullptr);
  EXPECT_EQ(reviewActionDone("unchanged"), nullptr);
}

TEST(ReviewActionTableTest, EachActionIsAnsweredAtItsAddressAndShownOnAPage) {
  const Uuid caseID = Uuid::random(), itemID = Uuid::random();
  for (const ReviewAction &action : reviewActions()) {
    SCOPED_TRACE(action.name);
    std::string path = action.target == ActionTarget::item
                           ? address<RouteName::itemAction>(caseID, itemID, action.name)
                           : address<RouteName::caseAction>(caseID, action.name);
    std::optional<MatchedRoute> route = matchedRoute("POST", path);
    ASSERT_TRUE(route);
    EXPECT_EQ(reviewAction(*route), &action);
    // The pages give every action a place and a button.
    EXPECT_FALSE(actionLabel(action).empty());
  }
  EXPECT_EQ(reviewAction(*matchedRoute("POST", address<RouteName::caseAction>(caseID, "caption"))),
            nullptr);
  EXPECT_EQ(reviewAction(*matchedRoute("GET", address<RouteName::casePage>(caseID))), nullptr);
}

TEST_F(ReviewActionsTest, TheNextPageSaysWhatEachDoneWordMeans) {
  EvidenceCase evidenceCase = pairedCase();
  struct Case {
    std::string_view word, sentence;
  };
  const Case cases[] = {
      {"approved", "Comparison approved. The agent can publish it when you ask it to."},
      {"draft", "The case is a draft again."},
      {"archived", "Case archived."},
      {"restored", "Case restored: it is waiting for review."},
      {"abandoned", "The pending publication is forgotten. The case is still approved and can be "
                    "published again."},
      {"caption", "Caption saved."},
      {"replaced", "The item now shows the edited file."},
      {"reverted", "The item shows its original file again."},
      {"removed", "Item removed."},
      {"folderRemoved", "The empty case folder is removed."},
      {"unchanged", "Nothing needed to change."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    AppResponse page =
        get("/cases/" + evidenceCase.id.lowercased(), {{"done", std::string(c.word)}});
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("role=\"status\" tabindex=\"-1\" id=\"notice\">" +
                                     escapedHTML(c.sentence) + "</p>"));
  }
  EXPECT_THAT(get("/cases/" + evidenceCase.id.lowercased(), {{"done", "approve"}}).body,
              Not(HasSubstr("id=\"notice\"")));
}

TEST_F(ReviewActionsTest, ARestoredCaseIsSaidToBeWhatItsBadgeShows) {
  struct Case {
    EvidenceCase evidenceCase;
    std::string_view badge, sentence;
  };
  EvidenceCase onlyBefore = newCase("Only a before");
  onlyBefore = store.addEvidence(onlyBefore.id, EvidenceSlot::before, media("before.png"),
                                 std::nullopt, EvidenceOrigin::agent, std::nullopt);
  const Case cases[] = {
      {pairedCase("Compared"), "waiting-for-review\">Waiting for review",
       "Case restored: it is waiting for review."},
      {onlyBefore, "draft\">Draft", "Case restored as a draft."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.evidenceCase.title);
    const std::string address = "/cases/" + c.evidenceCase.id.lowercased();
    EvidenceCase archived = store.setArchived(true, c.evidenceCase.id, c.evidenceCase.revision);
    AppResponse restored = routes.respond({.method = "POST",
                                           .path = address + "/restore",
                                           .form = {{"revision", archived.revision.lowercased()}}});
    ASSERT_EQ(restored.status, 303);
    const std::string location = restored.location;
    ASSERT_EQ(location, address + "?done=restored");
    std::string page = get(address, {{"done", "restored"}}).body;
    EXPECT_THAT(page, HasSubstr("<span class=\"pill pill-" + std::string(c.badge) + "</span>"));
    EXPECT_THAT(page, HasSubstr("id=\"notice\">" + escapedHTML(c.sentence) + "</p>"));
  }
}

TEST_F(ReviewActionsTest, TheCasePageOffersWhatTheCaseAllows) {
  using Offered = std::set<std::string>;
  const Offered itemTools = {"0:caption", "0:replace", "0:remove",
                             "1:caption", "1:replace", "1:remove"};
  auto with = [](Offered offered, std::initializer_list<std::string> more) {
    offered.insert(more);
    return offered;
  };

  EvidenceCase draft = pairedCase("Draft");
  EXPECT_EQ(offered(draft), with(itemTools, {"approve", "archive"}));

  EvidenceCase edited = pairedCase("Edited");
  edited = store.setEditedFile(media("edited.png", 3), edited.evidence[1].id, edited.id,
                               edited.revision);
  EXPECT_EQ(offered(edited), with(itemTools, {"approve", "archive", "1:revert"}));

  EvidenceCase unpaired = newCase("Unpaired");
  unpaired = store.addEvidence(unpaired.id, EvidenceSlot::before, media("before.png"), std::nullopt,
                               EvidenceOrigin::agent, std::nullopt);
  EXPECT_EQ(offered(unpaired), (Offered{"archive", "0:caption", "0:replace", "0:remove"}));

  EvidenceCase approved = pairedCase("Approved");
  approved = store.approve(approved.id, approved.revision);
  EXPECT_EQ(offered(approved), with(itemTools, {"draft", "archive"}));

  EvidenceCase archived = pairedCase("Archived");
  archived = store.setArchived(true, archived.id, archived.revision);
  EXPECT_EQ(offered(archived), (Offered{"restore"}));

  EvidenceCase pending = pairedCase("Pending");
  pending = store.approve(pending.id, pending.revision);
  pending.pendingPullRequest = "https://github.com/acme/shop/pull/7";
  writeFile(store.manifestPath(pending.id), encodeManifest(pending));
  EXPECT_EQ(offered(pending), (Offered{"archive", "abandon"}));

  // While a process holds the publication (this test process), nothing is
  // offered but waiting.
  pending.publicationAttempt = currentPublicationAttempt();
  writeFile(store.manifestPath(pending.id), encodeManifest(pending));
  EXPECT_EQ(offered(pending), Offered{});

  EvidenceCase published = pairedCase("Published");
  published.status = EvidenceCaseStatus::published;
  published.pullRequest = "https://github.com/acme/shop/pull/8";
  writeFile(store.manifestPath(published.id), encodeManifest(published));
  EXPECT_EQ(offered(published), Offered{});
}

} // namespace
} // namespace kestrova::test
