/*
 * Tests the review web pages by calling ReviewRoutes::respond directly with requests built by the
 * fixture's get and post helpers, then checking status, headers and HTML text. The routes read the
 * same case store that each test writes through, so every store change shows up on the next page
 * fetched. The static helpers pull facts out of rendered HTML with string searches and regexes:
 * titles reads a named case list, count reads a status filter's badge, and queryOf splits a
 * redirect so a test can follow it with a GET. Each post carries the revision of the case copy it
 * is given, which is how a test makes an edit stale on purpose.
 */
#include "app/HTML.h"
#include "app/ReviewActions.h"
#include "app/ReviewMessages.h"
#include "app/ReviewRoutes.h"
#include "kit/support/JSONValue.h"
#include "kit/support/Sha256.h"

#include <gmock/gmock.h>

#include <cctype>
#include <functional>
#include <regex>
#include <set>

#include "AppFixtures.h"

namespace kestrova::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// The pages in daily use, through the routes as the HTTP layer calls them.
class ReviewPagesTest : public AppTest {
protected:
  // Built over the fixture store's folder; the store lives in the base class, so it is constructed
  // before this member uses it.
  ReviewRoutes routes{{.casesFolder = store.folder()}};

  AppResponse get(const std::string &path, std::map<std::string, std::string> query = {}) {
    return routes.respond({.method = "GET", .path = path, .query = std::move(query)});
  }
  AppResponse post(const std::string &path, const EvidenceCase &shown,
                   std::map<std::string, std::string> form = {}) {
    // emplace leaves an existing "revision" key alone, so a form that names its own revision keeps
    // it. Otherwise the revision of the copy passed in is sent, and an older copy acts as a stale
    // page.
    form.emplace("revision", shown.revision.lowercased());
    return routes.respond({.method = "POST", .path = path, .form = std::move(form)});
  }
  // Addresses use the lowercased id, the same form the pages and redirects are compared against.
  static std::string caseURL(const EvidenceCase &evidenceCase) {
    return "/cases/" + evidenceCase.id.lowercased();
  }
  // item indexes the case's evidence vector and must be below its size.
  static std::string itemURL(const EvidenceCase &evidenceCase, std::size_t item) {
    return caseURL(evidenceCase) + "/items/" + evidenceCase.evidence[item].id.lowercased();
  }

  /// The titles the Cases page lists, in order, in the list named `list`.
  static std::vector<std::string> titles(const std::string &page,
                                         const std::string &list = "Active cases") {
    std::vector<std::string> found;
    // The list is found by its exact opening tag. If the list is missing, the result is empty,
    // which tests use to expect an absent or empty group.
    std::size_t start = page.find("<ol class=\"cases\" aria-label=\"" + list + "\">");
    if (start == std::string::npos)
      return found;
    // The list ends at the first </ol> after it. If there is none, the npos-based length runs past
    // the end, and substr clamps it to the rest of the page.
    std::string_view rest = std::string_view(page).substr(start, page.find("</ol>", start) - start);
    // [^<]* stops at the first tag, so a title keeps its escaped entities as written in the HTML.
    static const std::regex title("<span class=\"case-title\">([^<]*)</span>");
    // sregex_iterator needs std::string iterators, so the view is copied.
    std::string text(rest);
    for (auto match = std::sregex_iterator(text.begin(), text.end(), title);
         match != std::sregex_iterator(); ++match)
      found.push_back((*match)[1]);
    return found;
  }
  /// The fields of the query of a redirect's address.
  static std::map<std::string, std::string> queryOf(const std::string &location) {
    std::map<std::string, std::string> fields;
    std::size_t start = location.find('?');
    // The query runs from after '?' to before '#'. Example:
    // "/cases/ab?refused=staleRevision&item=x#item-x" gives {refused: staleRevision, item: x}.
    // Values are not percent-decoded.
    std::string query = location.substr(start + 1, location.find('#') - start - 1);
    std::size_t at = 0;
    // With no '?', start is npos and the loop is skipped, so the result is an empty map.
    while (start != std::string::npos && at < query.size()) {
      // The last field has no '&' after it, so find gives npos and min clamps it to the query's
      // end.
      std::size_t end = std::min(query.find('&', at), query.size());
      std::string field = query.substr(at, end - at);
      std::size_t equals = field.find('=');
      // A field without '=' maps to an empty value. A repeated key keeps the last value seen.
      fields[field.substr(0, equals)] = equals == std::string::npos ? "" : field.substr(equals + 1);
      // Stepping past the '&'. After the last field this exceeds the size and ends the loop.
      at = end + 1;
    }
    return fields;
  }
  /// The count the status filter `keyword` shows.
  static std::string count(const std::string &page, std::string_view keyword) {
    std::smatch match;
    std::regex pattern("data-status=\"" + std::string(keyword) +
                       "\"[^>]*>[^<]*<span class=\"count\">([0-9]+)</span>");
    // "none" rather than an empty string, so a missing filter fails the comparison with a readable
    // value.
    return std::regex_search(page, match, pattern) ? std::string(match[1]) : "none";
  }
};

TEST_F(ReviewPagesTest, AssetsAreLinkedByTheirContentsDigestAndKeptForGood) {
  const std::string page = get("/cases").body;
  static const std::regex linked("(?:href|src)=\"/assets/([^\"]+)\"");
  // A set, because the same asset may be linked more than once. The count checks distinct names.
  std::set<std::string> names;
  for (auto match = std::sregex_iterator(page.begin(), page.end(), linked);
       match != std::sregex_iterator(); ++match)
    names.insert((*match)[1]);
  EXPECT_EQ(names.size(), 8u);
  // Name, 16 lowercase hex digits, extension. The digest is captured as group 2 for comparison
  // with the body's hash.
  static const std::regex hashed("([a-z]+)\\.([0-9a-f]{16})\\.(css|js|svg)");
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(name, parts, hashed));
    AppResponse asset = get("/assets/" + name);
    ASSERT_EQ(asset.status, 200);
    // The name holds the start of the digest of what is sent under it.
    Sha256 hasher;
    hasher.update(asset.body.data(), asset.body.size());
    EXPECT_EQ(Sha256::hex(hasher.finish()).substr(0, 16), parts[2]);
    EXPECT_THAT(asset.cacheControl, HasSubstr("immutable"));
    EXPECT_EQ(asset.entityTag, "\"" + name + "\"");
    // A conditional request carrying the tag it was given is answered 304, with no body needed.
    EXPECT_EQ(
        routes.respond({.method = "GET", .path = "/assets/" + name, .ifNoneMatch = asset.entityTag})
            .status,
        304);
    // Under its plain name or another digest, nothing: an address never
    // comes to stand for other bytes.
    EXPECT_EQ(get("/assets/" + std::string(parts[1]) + "." + std::string(parts[3])).status, 404);
    std::string other = name;
    // The first '.' always precedes the digest, since the name part is only letters. Flipping its
    // first digit ('0' to '1', anything else to '0') always yields a different digest.
    other[other.find('.') + 1] = other[other.find('.') + 1] == '0' ? '1' : '0';
    EXPECT_EQ(get("/assets/" + other).status, 404);
  }
}

TEST_F(ReviewPagesTest, AReplacementIsChosenAmongTheFormatsOfTheItemsKind) {
  EvidenceCase evidenceCase = newCase();
  // This result is dropped. The second call returns the case holding both items, an image and a
  // video in the before slot.
  store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("before.png"), std::nullopt,
                    EvidenceOrigin::agent, std::nullopt);
  evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("flow.mov"),
                                   std::nullopt, EvidenceOrigin::agent, std::nullopt);
  std::string page = get(caseURL(evidenceCase)).body;
  EXPECT_THAT(page, HasSubstr("accept=\".png,.jpg,.jpeg,.heic,.heif,.gif,.webp,.tif,.tiff,.bmp,"
                              "image/*\""));
  EXPECT_THAT(page, HasSubstr("accept=\".mp4,.mov,video/mp4,video/quicktime\""));
}

TEST_F(ReviewPagesTest, TheCasesPageShowsTheVersionItsStateAnswers) {
  pairedCase();
  auto version = [&] {
    std::optional<JSONValue> state = JSONValue::decode(get("/state").body);
    EXPECT_TRUE(state);
    const JSONValue *value = state ? (*state)["version"] : nullptr;
    // Falls back to "none" if the state fails to decode or lacks a string version, so the
    // comparisons below fail rather than crash.
    return std::string(value ? value->stringValue().value_or("none") : "none");
  };
  std::string before = version();
  // Unchanged, the page and its state agree, so an idle page never reloads.
  EXPECT_THAT(get("/cases").body, HasSubstr("data-version=\"" + before + "\""));
  // A search changes what is listed but not the version, since the version tracks stored cases
  // only.
  EXPECT_THAT(get("/cases", {{"q", "nothing matches this"}}).body,
              HasSubstr("data-version=\"" + before + "\""));
  newCase("Later");
  std::string after = version();
  EXPECT_NE(after, before);
  EXPECT_THAT(get("/cases").body, HasSubstr("data-version=\"" + after + "\""));
}

TEST_F(ReviewPagesTest, SearchAndStatusNarrowTheList) {
  EvidenceCase waiting = pairedCase("Checkout button colour");
  // A draft with a ticket and repository, so that search by ticket can be checked.
  store.createCase({.title = "Footer links",
                    .ticket = std::string("BLOG-7"),
                    .repository = std::string("acme/blog")});
  EvidenceCase approved = pairedCase("Approved header");
  approved = store.approve(approved.id, approved.revision);
  EvidenceCase archived = newCase("Old button banner");
  store.setArchived(true, archived.id, archived.revision);

  struct Case {
    std::map<std::string, std::string> query;
    std::vector<std::string> active, archive;
  };
  // Expected orders put later-created cases first. Searches match titles (the archive too),
  // tickets regardless of case, and the first 8 characters of an id. An unknown status gives the
  // unfiltered lists.
  const Case cases[] = {
      {{}, {"Approved header", "Footer links", "Checkout button colour"}, {"Old button banner"}},
      {{{"q", "button"}}, {"Checkout button colour"}, {"Old button banner"}},
      {{{"q", "blog-7"}}, {"Footer links"}, {}},
      {{{"q", waiting.id.lowercased().substr(0, 8)}}, {"Checkout button colour"}, {}},
      {{{"q", "nothing like it"}}, {}, {}},
      {{{"status", "nonsense"}},
       {"Approved header", "Footer links", "Checkout button colour"},
       {"Old button banner"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.query));
    std::string page = get("/cases", c.query).body;
    EXPECT_EQ(titles(page), c.active);
    EXPECT_EQ(titles(page, "Archived cases"), c.archive);
  }

  // Counts follow the search; each group lists its own cases alone. (Every
  // case of the fixture is on the branch feature/checkout.)
  std::string all = get("/cases").body;
  // "all" is 4, every case created here, the archived one included.
  EXPECT_EQ(count(all, "all"), "4");
  EXPECT_EQ(count(all, "waiting-for-review"), "1");
  EXPECT_EQ(count(all, "approved"), "1");
  EXPECT_EQ(count(all, "draft"), "1");
  EXPECT_EQ(count(all, "archived"), "1");
  EXPECT_EQ(count(all, "published"), "0");
  std::string searched = get("/cases", {{"q", "button"}}).body;
  // "button" matches one active and one archived case.
  EXPECT_EQ(count(searched, "all"), "2");
  EXPECT_EQ(count(searched, "approved"), "0");
  EXPECT_THAT(searched, HasSubstr("value=\"button\""));
  // Filter links keep the search term, and the '&' is escaped in the attribute.
  EXPECT_THAT(searched, HasSubstr("href=\"/cases?q=button&amp;status=archived\""));

  std::string approvedOnly = get("/cases", {{"status", "approved"}}).body;
  EXPECT_EQ(titles(approvedOnly, "Approved cases"), std::vector<std::string>{"Approved header"});
  // With a status filter only that group is listed; no archive list follows.
  EXPECT_THAT(approvedOnly, Not(HasSubstr("Archived cases")));
  EXPECT_THAT(get("/cases", {{"status", "published"}}).body, HasSubstr("No case is published."));

  // The waiting sentence leads to its group.
  EXPECT_THAT(all, HasSubstr("<a href=\"/cases?status=waiting-for-review\">One case is waiting "
                             "for your review.</a>"));
}

TEST_F(ReviewPagesTest, LongListsShowAHundredAndOfferMore) {
  for (int i = 0; i < 130; ++i)
    newCase("Case " + std::to_string(i));
  std::string first = get("/cases").body;
  EXPECT_EQ(titles(first).size(), 100u);
  // The newest case leads the first hundred.
  EXPECT_EQ(titles(first).front(), "Case 129");
  EXPECT_THAT(first, HasSubstr("Showing 100 of 130."));
  // The link asks for the next hundred (200) while its text counts only the 30 left.
  EXPECT_THAT(first, HasSubstr("href=\"/cases?shown=200\" data-more>Show 30 more</a>"));
  EXPECT_EQ(titles(get("/cases", {{"shown", "200"}}).body).size(), 130u);
  // Zero, negative, non-numeric and overflowing values all fall back to the first hundred.
  for (std::string_view shown : {"0", "-5", "x", "99999999999999999999"})
    EXPECT_EQ(titles(get("/cases", {{"shown", std::string(shown)}}).body).size(), 100u) << shown;
}

TEST_F(ReviewPagesTest, TimesAreRelativeWithTheExactTimeOnHover) {
  EvidenceCase evidenceCase = newCase();
  // Machine-readable UTC time in datetime, the time to the minute in title, and relative wording
  // in the text. "just now" holds because the case was just created.
  std::regex time(
      R"re(<time datetime="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" title="\d{4}-\d\d-\d\d \d\d:\d\d">just now</time>)re");
  EXPECT_TRUE(std::regex_search(get("/cases").body, time));
  EXPECT_TRUE(std::regex_search(get(caseURL(evidenceCase)).body, time));
}

TEST_F(ReviewPagesTest, ACaseIsFoundByTheBeginningOfItsId) {
  // Cases until two ids share their first digit, as they must within 17.
  std::map<char, std::vector<EvidenceCase>> byFirstDigit;
  char shared = 0;
  // Ids start with one of 16 hex digits, so at most 17 cases are made. Titles may repeat, since
  // the map size counts distinct digits, not cases.
  while (!shared) {
    EvidenceCase evidenceCase = newCase("Case " + std::to_string(byFirstDigit.size()));
    auto &same = byFirstDigit[evidenceCase.id.lowercased()[0]];
    same.push_back(evidenceCase);
    if (same.size() == 2)
      shared = evidenceCase.id.lowercased()[0];
  }
  const EvidenceCase &one = byFirstDigit[shared][0];
  const EvidenceCase &other = byFirstDigit[shared][1];
  std::string id = one.id.lowercased();

  std::string upper = id.substr(0, 13);
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A lowercase prefix and an uppercase one resolve alike, redirecting 303 to the case's
  // lowercased address.
  for (const std::string &prefix : {id.substr(0, 13), upper}) {
    AppResponse found = get("/cases/" + prefix);
    EXPECT_EQ(found.status, 303) << prefix;
    EXPECT_EQ(found.location, caseURL(one)) << prefix;
  }
  // A prefix shared by two cases is answered 300 with a link to each.
  AppResponse several = get("/cases/" + std::string(1, shared));
  EXPECT_EQ(several.status, 300);
  EXPECT_THAT(several.body, HasSubstr("<a href=\"" + caseURL(one) + "\">"));
  EXPECT_THAT(several.body, HasSubstr("<a href=\"" + caseURL(other) + "\">"));
  // A non-hex character after a valid prefix matches nothing.
  EXPECT_EQ(get("/cases/" + id.substr(0, 8) + "x").status, 404);
  EXPECT_EQ(get("/cases/<b>").status, 404);
  // Markup typed in the address is not echoed unescaped.
  EXPECT_THAT(get("/cases/<b>").body, Not(HasSubstr("<b>")));
}

TEST_F(ReviewPagesTest, ACasePageLinksItsNeighboursInTheListsOrder) {
  // Archived first, so it is the oldest case. The expected links show it still comes after all
  // active ones.
  EvidenceCase archived = newCase("Archived");
  archived = store.setArchived(true, archived.id, archived.revision);
  EvidenceCase oldest = newCase("Oldest");
  EvidenceCase middle = newCase("Middle");
  EvidenceCase newest = newCase("Newest");
  auto links = [&](const EvidenceCase &shown) {
    std::string page = get(caseURL(shown)).body;
    std::smatch previous, next;
    // The search result is unchecked. An unmatched smatch is empty, and the lambda maps that to
    // "".
    std::regex_search(page, previous, std::regex("rel=\"prev\" href=\"([^\"]+)\""));
    std::regex_search(page, next, std::regex("rel=\"next\" href=\"([^\"]+)\""));
    return std::pair{previous.empty() ? "" : std::string(previous[1]),
                     next.empty() ? "" : std::string(next[1])};
  };
  // Order is newest first: the newest case has no previous link, and the archived one, last, has
  // no next.
  EXPECT_EQ(links(newest), std::pair(std::string(), caseURL(middle)));
  EXPECT_EQ(links(middle), std::pair(caseURL(newest), caseURL(oldest)));
  // The active cases come first, then the archive.
  EXPECT_EQ(links(oldest), std::pair(caseURL(middle), caseURL(archived)));
  EXPECT_EQ(links(archived), std::pair(caseURL(oldest), std::string()));
  // The next link carries the "]" keyboard shortcut.
  EXPECT_THAT(get(caseURL(middle)).body, HasSubstr("aria-keyshortcuts=\"]\""));
}

// Walks the codes' own lists: each store error is a finished sentence for
// the human, and a page address that names a store error or a refused
// folder choice shows its sentence, so a new code is neither left unworded
// nor silently ignored.
TEST_F(ReviewPagesTest, EveryStoreRefusalNamedInAnAddressIsSaid) {
  const EvidenceCase shown = pairedCase();
  for (EvidenceCaseStoreError::Code code : EvidenceCaseStoreError::allCodes) {
    const std::string name = EvidenceCaseStoreError::name(code);
    SCOPED_TRACE(name);
    const std::string sentence = message(EvidenceCaseStoreError(code));
    ASSERT_FALSE(sentence.empty());
    // Each sentence starts with an uppercase letter and ends with a period.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(sentence.front())));
    EXPECT_EQ(sentence.back(), '.');
    const std::string page = get(caseURL(shown), {{"refused", name}}).body;
    EXPECT_THAT(page, HasSubstr("role=\"alert\""));
    // A page shown after a stale edit says so in its own words.
    if (code == EvidenceCaseStoreError::Code::staleRevision)
      EXPECT_THAT(page, HasSubstr("The case changed since the page was shown"));
    else
      EXPECT_THAT(page, HasSubstr(escapedHTML(sentence)));
  }
  for (FolderChoiceError::Code code : FolderChoiceError::allCodes) {
    // Folder refusals appear in addresses as "folder-" followed by the code's what() text.
    const std::string word = "folder-" + std::string(FolderChoiceError(code).what());
    SCOPED_TRACE(word);
    const std::string sentence = message(FolderChoiceError(code));
    EXPECT_EQ(sentence.back(), '.');
    EXPECT_THAT(get(caseURL(shown), {{"refused", word}}).body, HasSubstr(escapedHTML(sentence)));
  }
  // Names must match exactly: a wrong case, a bare prefix, a wrong spelling or a missing prefix
  // shows no alert.
  for (std::string_view word : {"StaleRevision", "folder-", "folder-NotAFolder", "notAFolder"})
    EXPECT_THAT(get(caseURL(shown), {{"refused", std::string(word)}}).body,
                Not(HasSubstr("role=\"alert\"")))
        << word;
}

TEST_F(ReviewPagesTest, OutcomesAreSaidBesideTheControlThatAsked) {
  EvidenceCase shown = pairedCase();
  // Changing another item's caption advances the case's revision, so shown is now stale.
  EvidenceCase changed =
      store.setCaption("Elsewhere", shown.evidence[1].id, shown.id, shown.revision);
  AppResponse refused = post(itemURL(shown, 0) + "/caption", shown, {{"caption", "Typed"}});
  std::string item = shown.evidence[0].id.lowercased();
  // The refusal redirect names the code and the item, and jumps to the item's anchor.
  EXPECT_EQ(refused.location,
            caseURL(shown) + "?refused=staleRevision&item=" + item + "#item-" + item);

  auto positions = [](const std::string &page, const std::string &itemID) {
    std::size_t notice = page.find("id=\"notice\"");
    std::size_t figure = page.find("<figure class=\"side\" id=\"item-" + itemID);
    std::size_t after = page.find("</figure>", figure);
    return std::tuple{notice, figure, after};
  };
  std::string page = get(caseURL(shown), {{"refused", "staleRevision"}, {"item", item}}).body;
  auto [notice, figure, end] = positions(page, item);
  ASSERT_NE(notice, std::string::npos);
  // The notice sits inside the item's figure, between its start and its closing tag.
  EXPECT_LT(figure, notice);
  EXPECT_LT(notice, end);
  EXPECT_THAT(page, HasSubstr("role=\"alert\""));
  // A polite live region is present beside the alert.
  EXPECT_THAT(page, HasSubstr("id=\"announce\" aria-live=\"polite\""));

  // A case's own action, or an item that is gone, is answered beside the
  // case's actions.
  for (std::map<std::string, std::string> query :
       {std::map<std::string, std::string>{{"done", "approved"}},
        std::map<std::string, std::string>{{"done", "removed"},
                                           {"item", Uuid::random().lowercased()}}}) {
    std::string casePage = get(caseURL(changed), query).body;
    std::size_t actions = casePage.find("<div class=\"actions\">");
    std::size_t said = casePage.find("id=\"notice\"");
    ASSERT_NE(said, std::string::npos);
    // These notices fall between the case's actions and its rows.
    EXPECT_LT(actions, said);
    EXPECT_LT(said, casePage.find("<div class=\"rows\">"));
  }
}

TEST_F(ReviewPagesTest, EditingAnApprovedCaseSaysApprovalWasWithdrawn) {
  const std::string withdrawn(approvalWithdrawnSentence);
  struct Case {
    std::string name;
    bool approved;
    std::function<AppResponse(const EvidenceCase &)> change;
    bool said;
  };
  // Fields: name, whether the case is approved first, the change to post, and whether the
  // withdrawal sentence is expected. Returning to draft withdraws approval on purpose, so it is
  // not announced.
  const Case cases[] = {
      {"caption of an approved case", true,
       [&](const EvidenceCase &c) {
         return post(itemURL(c, 0) + "/caption", c, {{"caption", "x"}});
       },
       true},
      {"removal from an approved case", true,
       [&](const EvidenceCase &c) { return post(itemURL(c, 1) + "/remove", c); }, true},
      {"caption of a draft", false,
       [&](const EvidenceCase &c) {
         return post(itemURL(c, 0) + "/caption", c, {{"caption", "x"}});
       },
       false},
      {"return to draft", true,
       [&](const EvidenceCase &c) { return post(caseURL(c) + "/draft", c); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceCase evidenceCase = pairedCase(c.name);
    if (c.approved)
      evidenceCase = store.approve(evidenceCase.id, evidenceCase.revision);
    AppResponse answer = c.change(evidenceCase);
    ASSERT_EQ(answer.status, 303);
    EXPECT_EQ(answer.location.find("withdrawn=approval") != std::string::npos, c.said);
    // Following the redirect by passing its query to a GET of the case page.
    std::map<std::string, std::string> fields = queryOf(answer.location);
    std::string page = get(caseURL(evidenceCase), fields).body;
    EXPECT_EQ(page.find(escapedHTML(withdrawn)) != std::string::npos, c.said);
  }
  // Only a change that went through says it.
  EvidenceCase stale = pairedCase("Stale");
  // With a refusal in the same address, the withdrawal sentence is not shown.
  EXPECT_THAT(get(caseURL(stale), {{"refused", "staleRevision"}, {"withdrawn", "approval"}}).body,
              Not(HasSubstr(escapedHTML(withdrawn))));
}

TEST_F(ReviewPagesTest, ArchivingAnApprovedCaseAsksFirst) {
  EvidenceCase draft = pairedCase("Draft");
  EvidenceCase approved = pairedCase("Approved");
  approved = store.approve(approved.id, approved.revision);
  auto archiveForm = [&](const EvidenceCase &evidenceCase) {
    std::string page = get(caseURL(evidenceCase)).body;
    std::size_t form = page.find("action=\"" + caseURL(evidenceCase) + "/archive\"");
    // Only the form's opening tag, from its action attribute to the next '>', so the test checks
    // that tag's attributes alone.
    return page.substr(form, page.find('>', form) - form);
  };
  EXPECT_THAT(archiveForm(draft), Not(HasSubstr("data-confirm")));
  // The confirmation names the case in curly quotes and says approval is withdrawn. A draft gets
  // no confirmation.
  EXPECT_THAT(archiveForm(approved),
              HasSubstr("data-confirm=\"Archive \u201cApproved\u201d? It is approved: archiving "
                        "withdraws the approval"));
}

TEST_F(ReviewPagesTest, ApproveComparisonIsHeldBackNamingTheDamagedFile) {
  struct Case {
    std::string name;
    std::function<void(const EvidenceCase &)> damage;
    std::string reason;
  };
  const Case cases[] = {
      {"missing after",
       [&](const EvidenceCase &c) {
         // Deleting the stored after file of row 1.
         std::filesystem::remove(storedFile(c, c.evidence[1].original));
       },
       "Row 1, After (after.png) is missing."},
      {"changed before",
       [&](const EvidenceCase &c) { writeFile(storedFile(c, c.evidence[0].original), "other"); },
       "Row 1, Before (before.png) changed outside Kestrova."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceCase evidenceCase = pairedCase(c.name);
    EXPECT_THAT(get(caseURL(evidenceCase)).body,
                HasSubstr("<button class=\"button button-primary\" type=\"submit\">Approve "
                          "Comparison</button>"));
    c.damage(evidenceCase);
    std::string page = get(caseURL(evidenceCase)).body;
    // The disabled button points through aria-describedby to a span that names the row, slot, file
    // name and what is wrong.
    EXPECT_THAT(page, HasSubstr("type=\"submit\" disabled aria-describedby=\"why-approve\">"
                                "Approve Comparison</button><span class=\"why-disabled\" "
                                "id=\"why-approve\">Approve Comparison needs every stored "
                                "file: " +
                                c.reason + "</span>"));
  }
}

} // namespace
} // namespace kestrova::test
