/*
 * Tests the table of review actions and how the review routes use it to answer posts and draw the
 * case page. `ReviewActionsTest` builds `ReviewRoutes` over the fixture store's folder and drives
 * it with in-memory requests. Tests then check the redirect locations and the page HTML. Cases are
 * set up through the store or by writing their manifest directly. The `offered` helper scrapes the
 * case page's post forms, so each test can compare the actions a case allows in a given state.
 */
#include "app/ReviewActions.h"

#include "app/AppRoutes.h"
#include "app/HTML.h"
#include "app/Pages.h"
#include "app/ReviewMessages.h"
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
  // Reads cases from the same folder the fixture's store writes, so a case made or changed through
  // `store` is seen by the next request.
  ReviewRoutes routes{{.casesFolder = store.folder()}};

  AppResponse get(const std::string &path, std::map<std::string, std::string> query = {}) {
    // Only GET requests go through here; posts call `routes.respond` directly so they can carry a
    // form.
    return routes.respond({.method = "GET", .path = path, .query = std::move(query)});
  }

  /// The actions the case page offers, as "approve" for the case and
  /// "1:caption" for its second item, read from the forms' addresses.
  std::set<std::string> offered(const EvidenceCase &evidenceCase) {
    // The address uses the lowercased id, and the form pattern below matches only lowercase hex
    // and dashes.
    std::string page = get("/cases/" + evidenceCase.id.lowercased()).body;
    std::set<std::string> found;
    // Group 1 is the optional `items/<id>/` segment, group 2 the item id inside it, group 3 the
    // last segment naming the action. Example: `action="/cases/ab-12/items/cd-34/caption"` yields
    // `caption`, and if `cd-34` is `evidence[1]`'s id it becomes `1:caption`. It is static so the
    // pattern compiles once.
    static const std::regex form(
        R"re(<form method="post" action="/cases/[0-9a-f-]+/(items/([0-9a-f-]+)/)?([\w-]+)")re");
    for (auto match = std::sregex_iterator(page.begin(), page.end(), form);
         match != std::sregex_iterator(); ++match) {
      std::string name = (*match)[3];
      // An item id that matches no evidence entry leaves the name bare, indistinguishable from a
      // case-level action of that name.
      if ((*match)[1].matched)
        for (std::size_t i = 0; i < evidenceCase.evidence.size(); ++i)
          if (evidenceCase.evidence[i].id.lowercased() == (*match)[2])
            name = std::to_string(i) + ":" + name;
      // A set, so two forms posting to the same address count once.
      found.insert(name);
    }
    return found;
  }
};

TEST_F(ReviewActionsTest, EachActionHasItsOwnAddressAndDoneWord) {
  // The pair of name and target must be unique: one name may serve both a case and an item, but
  // never twice for the same target.
  std::set<std::pair<std::string_view, ActionTarget>> addresses;
  // Seeded with the two words used outside the table, so an action whose done word equals either
  // (or another action's) fails the insert.
  std::set<std::string_view> doneWords = {"unchanged", "folder"};
  for (const ReviewAction &action : reviewActions()) {
    SCOPED_TRACE(action.name);
    EXPECT_TRUE(addresses.insert({action.name, action.target}).second);
    EXPECT_TRUE(doneWords.insert(action.doneWord).second);
    // Both lookups must return the table's own entry, compared by address.
    EXPECT_EQ(reviewAction(action.name, action.target), &action);
    EXPECT_EQ(reviewActionDone(action.doneWord), &action);
  }
  // A name asked for with the wrong target finds nothing; `unchanged` is a done word that belongs
  // to no action.
  EXPECT_EQ(reviewAction("approve", ActionTarget::item), nullptr);
  EXPECT_EQ(reviewAction("caption", ActionTarget::evidenceCase), nullptr);
  EXPECT_EQ(reviewActionDone("unchanged"), nullptr);
}

// A plain test with no store: it uses only the address builders, the route matcher and the table.
TEST(ReviewActionTableTest, EachActionIsAnsweredAtItsAddressAndShownOnAPage) {
  const Uuid caseID = Uuid::random(), itemID = Uuid::random();
  for (const ReviewAction &action : reviewActions()) {
    SCOPED_TRACE(action.name);
    // Item actions need both the case id and the item id in their address; case actions need only
    // the case id.
    std::string path = action.target == ActionTarget::item
                           ? address<RouteName::itemAction>(caseID, itemID, action.name)
                           : address<RouteName::caseAction>(caseID, action.name);
    std::optional<MatchedRoute> route = matchedRoute("POST", path);
    ASSERT_TRUE(route);
    EXPECT_EQ(reviewAction(*route), &action);
    // The pages give every action a place and a button.
    EXPECT_FALSE(actionLabel(action).empty());
  }
  // `caption` is only an item action, so its case-level address still matches a route but maps to
  // no action.
  EXPECT_EQ(reviewAction(*matchedRoute("POST", address<RouteName::caseAction>(caseID, "caption"))),
            nullptr);
  // A GET route matches but is never a review action.
  EXPECT_EQ(reviewAction(*matchedRoute("GET", address<RouteName::casePage>(caseID))), nullptr);
}

// Each done word from a redirect becomes a focusable status paragraph on the next page.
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
      {"approvedNext", "Comparison approved. This is the next case waiting for review."},
      {"changesRequested", "Changes requested. The agent sees the note when it calls get_case."},
      {"requestResolved", "Request resolved."},
      {"unchanged", "Nothing needed to change."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    AppResponse page =
        get("/cases/" + evidenceCase.id.lowercased(), {{"done", std::string(c.word)}});
    EXPECT_EQ(page.status, 200);
    // The sentence is escaped first because the page writes it through `escapedHTML`.
    EXPECT_THAT(page.body, HasSubstr("role=\"status\" tabindex=\"-1\" id=\"notice\">" +
                                     escapedHTML(c.sentence) + "</p>"));
  }
  // `approve` is an action name, not a done word, so no notice is drawn.
  EXPECT_THAT(get("/cases/" + evidenceCase.id.lowercased(), {{"done", "approve"}}).body,
              Not(HasSubstr("id=\"notice\"")));
}

// The restore sentence follows the case's state after restoring: a paired case waits for review
// again, a case with only a before goes back to draft.
TEST_F(ReviewActionsTest, ARestoredCaseIsSaidToBeWhatItsBadgeShows) {
  struct Case {
    EvidenceCase evidenceCase;
    std::string_view badge, sentence;
  };
  EvidenceCase onlyBefore = newCase("Only a before");
  // `addEvidence` returns the updated case; keeping it keeps `id` and `revision` current for the
  // archive below.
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
    // The archived case's new revision is what the restore form must send; the older revision
    // would be stale.
    EvidenceCase archived = store.setArchived(true, c.evidenceCase.id, c.evidenceCase.revision);
    AppResponse restored = routes.respond({.method = "POST",
                                           .path = address + "/restore",
                                           .form = {{"revision", archived.revision.lowercased()}}});
    // The restore answers with a 303 redirect back to the case page, carrying its done word.
    ASSERT_EQ(restored.status, 303);
    const std::string location = restored.location;
    ASSERT_EQ(location, address + "?done=restored");
    std::string page = get(address, {{"done", "restored"}}).body;
    // `badge` starts with the class suffix and ends with the label, so one substring checks both.
    EXPECT_THAT(page, HasSubstr("<span class=\"pill pill-" + std::string(c.badge) + "</span>"));
    EXPECT_THAT(page, HasSubstr("id=\"notice\">" + escapedHTML(c.sentence) + "</p>"));
  }
}

TEST_F(ReviewActionsTest, TheCasePageOffersWhatTheCaseAllows) {
  using Offered = std::set<std::string>;
  // The paired case has two items, indexes 0 and 1, and each offers these tools while the case is
  // editable.
  const Offered itemTools = {"0:caption", "0:replace", "0:remove",
                             "1:caption", "1:replace", "1:remove"};
  // `offered` is taken by value, so `itemTools` stays unchanged for later states.
  auto with = [](Offered offered, std::initializer_list<std::string> more) {
    offered.insert(more);
    return offered;
  };

  EvidenceCase draft = pairedCase("Draft");
  EXPECT_EQ(offered(draft),
            with(itemTools, {"approve", "approve-next", "request-changes", "archive"}));

  EvidenceCase edited = pairedCase("Edited");
  // Only the edited item gains `revert`, here as `1:revert`.
  edited = store.setEditedFile(media("edited.png", 3), edited.evidence[1].id, edited.id,
                               edited.revision);
  EXPECT_EQ(offered(edited),
            with(itemTools, {"approve", "approve-next", "request-changes", "archive", "1:revert"}));

  EvidenceCase unpaired = newCase("Unpaired");
  unpaired = store.addEvidence(unpaired.id, EvidenceSlot::before, media("before.png"), std::nullopt,
                               EvidenceOrigin::agent, std::nullopt);
  // With only a before there is no comparison, so neither approve action is offered.
  EXPECT_EQ(offered(unpaired),
            (Offered{"request-changes", "archive", "0:caption", "0:replace", "0:remove"}));

  EvidenceCase approved = pairedCase("Approved");
  approved = store.approve(approved.id, approved.revision);
  // Once approved, `draft` takes the place of both approve actions while the item tools remain.
  EXPECT_EQ(offered(approved), with(itemTools, {"request-changes", "draft", "archive"}));

  EvidenceCase archived = pairedCase("Archived");
  archived = store.setArchived(true, archived.id, archived.revision);
  // An archived case offers only `restore`, with no item tools.
  EXPECT_EQ(offered(archived), (Offered{"restore"}));

  EvidenceCase pending = pairedCase("Pending");
  pending = store.approve(pending.id, pending.revision);
  pending.pendingPullRequest = "https://github.com/acme/shop/pull/7";
  // The pending pull request is written straight into the manifest, since the test drives no
  // publication.
  writeFile(store.manifestPath(pending.id), encodeManifest(pending));
  EXPECT_EQ(offered(pending), (Offered{"archive", "abandon"}));

  // While a process holds the publication (this test process), nothing is
  // offered but waiting.
  pending.publicationAttempt = currentPublicationAttempt();
  writeFile(store.manifestPath(pending.id), encodeManifest(pending));
  EXPECT_EQ(offered(pending), Offered{});

  EvidenceCase published = pairedCase("Published");
  // A published case is written directly in the manifest as well and offers nothing.
  published.status = EvidenceCaseStatus::published;
  published.pullRequest = "https://github.com/acme/shop/pull/8";
  writeFile(store.manifestPath(published.id), encodeManifest(published));
  EXPECT_EQ(offered(published), Offered{});
}

TEST_F(ReviewActionsTest, ApproveAndOpenNextGoesOnToTheNextCaseWaitingForReview) {
  // Listed newest first: waiting, collecting, requested, current, older.
  EvidenceCase older = pairedCase("Older");
  EvidenceCase current = pairedCase("Current");
  EvidenceCase requested = pairedCase("Requested");
  requested = store.requestChanges("Fix it", requested.id, requested.revision);
  EvidenceCase collecting = newCase("Collecting");
  EvidenceCase waiting = pairedCase("Waiting");
  // Sends the current revision and the digest of each item's effective file, keyed by file id, as
  // the page records what the reviewer was shown.
  auto approveNext = [&](const EvidenceCase &evidenceCase) {
    const EvidenceCase shown = store.evidenceCase(evidenceCase.id);
    std::map<Uuid, std::string> digests;
    for (const EvidenceItem &item : shown.evidence)
      digests[item.effectiveFile().id] = item.effectiveFile().sha256;
    return routes.respond({.method = "POST",
                           .path = "/cases/" + shown.id.lowercased() + "/approve-next",
                           .form = {{"revision", shown.revision.lowercased()},
                                    {"shown", shownDigestsField(digests)}}});
  };

  // Going round from the current case, past the one with an open request
  // and the one still collecting, to the oldest, then to the newest.
  EXPECT_EQ(approveNext(current).location,
            "/cases/" + older.id.lowercased() + "?done=approvedNext");
  // The approval itself took effect before the redirect to the next case.
  EXPECT_EQ(store.evidenceCase(current.id).status, EvidenceCaseStatus::approved);
  EXPECT_EQ(approveNext(older).location,
            "/cases/" + waiting.id.lowercased() + "?done=approvedNext");
  const std::string last = approveNext(waiting).location;
  // With no other case waiting, the redirect stays on the approved case and adds `next=none`,
  // which the page turns into an extra sentence.
  EXPECT_EQ(last, "/cases/" + waiting.id.lowercased() + "?done=approved&next=none");
  EXPECT_THAT(
      get("/cases/" + waiting.id.lowercased(), {{"done", "approved"}, {"next", "none"}}).body,
      HasSubstr("Comparison approved. The agent can publish it when you ask it to. No "
                "other case waits for review."));
  // A refusal stays on the case and says why.
  EXPECT_EQ(approveNext(requested).location,
            "/cases/" + requested.id.lowercased() + "?refused=changeRequestsOpen");
  // The case still collecting was skipped over, not approved.
  EXPECT_EQ(store.evidenceCase(collecting.id).status, EvidenceCaseStatus::draft);
}

TEST_F(ReviewActionsTest, RequestChangesFromThePageAndResolveThemThere) {
  EvidenceCase evidenceCase = pairedCase("Cart badge");
  const std::string page = "/cases/" + evidenceCase.id.lowercased();
  const std::string afterID = evidenceCase.evidence[1].id.lowercased();
  auto post = [&](const std::string &action, std::map<std::string, std::string> form) {
    // `emplace` leaves any given revision alone; it is re-read on each post because every accepted
    // post changes it.
    form.emplace("revision", store.evidenceCase(evidenceCase.id).revision.lowercased());
    return routes.respond({.method = "POST", .path = page + "/" + action, .form = std::move(form)});
  };

  // The form asks for the note and offers each item by row and side.
  const std::string before = get(page).body;
  EXPECT_THAT(before, HasSubstr("<h2 id=\"requests-title\">Requests for changes</h2>"));
  EXPECT_THAT(before, HasSubstr("<textarea id=\"request-note\" name=\"note\" rows=\"3\" "
                                "required></textarea>"));
  // Items are offered by their lowercased id, labelled by row and side.
  EXPECT_THAT(before, HasSubstr("<option value=\"" + afterID + "\">Row 1, after</option>"));

  AppResponse made = post("request-changes", {{"note", "The badge overlaps"}, {"item", afterID}});
  EXPECT_EQ(made.location, page + "?done=changesRequested");
  // An empty item makes the request about the whole case.
  AppResponse general = post("request-changes", {{"note", "Use the new colours"}, {"item", ""}});
  EXPECT_EQ(general.location, page + "?done=changesRequested");
  // A note of only spaces counts as missing.
  AppResponse blank = post("request-changes", {{"note", "  "}});
  EXPECT_EQ(blank.location, page + "?refused=noteRequired");
  // An item value that names no evidence is refused rather than stored as a general request.
  AppResponse strange = post("request-changes", {{"note", "x"}, {"item", "not-an-id"}});
  EXPECT_EQ(strange.location, page + "?refused=evidenceNotFound");

  evidenceCase = store.evidenceCase(evidenceCase.id);
  // Refused posts stored nothing, so only the two accepted requests remain, in the order they were
  // made.
  ASSERT_EQ(evidenceCase.changeRequests.size(), 2u);
  EXPECT_EQ(evidenceCase.changeRequests[0].evidenceID, evidenceCase.evidence[1].id);
  EXPECT_EQ(evidenceCase.changeRequests[1].evidenceID, std::nullopt);

  // Each open request is listed with a Resolve form naming it; approval
  // is still offered, and refused with a sentence while they are open.
  const std::string listed = get(page).body;
  const std::string requestID = evidenceCase.changeRequests[0].id.lowercased();
  EXPECT_THAT(listed, HasSubstr("Row 1, after \u00b7 <span class=\"request-state\">Open</span>"));
  EXPECT_THAT(listed,
              HasSubstr("<input type=\"hidden\" name=\"request\" value=\"" + requestID + "\">"));
  EXPECT_EQ(offered(evidenceCase),
            (std::set<std::string>{"0:caption", "0:replace", "0:remove", "1:caption", "1:replace",
                                   "1:remove", "approve", "approve-next", "request-changes",
                                   "resolve-request", "archive"}));
  // Approval is refused while requests are open, whatever digests are sent.
  AppResponse approve = post("approve", {{"shown", ""}});
  EXPECT_EQ(approve.location, page + "?refused=changeRequestsOpen");
  EXPECT_THAT(get(page, {{"refused", "changeRequestsOpen"}}).body,
              HasSubstr(escapedHTML(message(
                  EvidenceCaseStoreError(EvidenceCaseStoreError::Code::changeRequestsOpen)))));

  // The agent's new after answers both: the page says they wait for the
  // reviewer's look.
  store.addEvidence(evidenceCase.id, EvidenceSlot::after, media("again.png", 5), std::nullopt,
                    EvidenceOrigin::agent, std::nullopt);
  // A new after from the agent marks every open request as answered, both the item's and the whole
  // case's.
  const std::string answered = get(page).body;
  EXPECT_THAT(answered, HasSubstr("The whole case \u00b7 <span class=\"request-state\">"
                                  "Answered, waiting for your look</span>"));
  EXPECT_THAT(answered, HasSubstr("Row 1, after \u00b7 <span class=\"request-state\">"
                                  "Answered, waiting for your look</span>"));

  EXPECT_EQ(post("resolve-request", {{"request", requestID}}).location,
            page + "?done=requestResolved");
  // A well-formed but unknown request id is refused by redirect, whereas a missing field is a bad
  // request (400).
  EXPECT_EQ(post("resolve-request", {{"request", Uuid::random().lowercased()}}).location,
            page + "?refused=changeRequestNotFound");
  EXPECT_EQ(post("resolve-request", {}).status, 400);
  evidenceCase = store.evidenceCase(evidenceCase.id);
  EXPECT_EQ(evidenceCase.changeRequests[0].state, EvidenceChangeRequestState::resolved);
  // Once resolved, the request no longer has a Resolve form on the page.
  EXPECT_THAT(get(page).body, Not(HasSubstr("value=\"" + requestID + "\"")));
}

} // namespace
} // namespace kestrova::test
