/*
 * Builds every HTML page of the app: the Cases list, a single case, the Coding Agents settings,
 * the choice among cases that share an id prefix, and plain message pages. Each render function
 * fills `html(...)` templates and hands the result to `document`, which wraps it in the frame all
 * pages share. A review action only gets a form when it has an entry in `actionLooks`, matched
 * through `lookOf`. `offeredForms` groups those forms by `ActionPlace` so each page can put them
 * where they belong. A stored file whose id is absent from `page.fileStates` is treated as
 * missing, and only intact files get media, renditions or shown digests.
 */
#include "app/Pages.h"

#include "app/AppAssets.h"
#include "app/AppRoutes.h"
#include "app/CaseSummary.h"
#include "app/DamagedFolders.h"
#include "app/HTML.h"
#include "app/HTTPText.h"
#include "app/MediaCaching.h"
#include "app/ReviewActions.h"
#include "kit/model/MediaFormat.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/Text.h"

#include <algorithm>

namespace kestrova {

namespace {

// Which navigation link `document` marks with aria-current; `none` marks neither link.
enum class Section { cases, settings, none };

/// Where a page shows an action's form.
enum class ActionPlace {
  /// The row of buttons under the case's title.
  caseActions,
  /// The section about a publication that did not finish.
  pendingPublication,
  /// Under an item's picture, where its caption is edited.
  itemCaption,
  /// The item's row of tools.
  itemTools,
  /// Beside a damaged case folder in the Cases page's Damaged section.
  damagedFolder,
  /// The section of the reviewer's requests for changes: the form that
  /// makes one, and beside each request the one that settles it.
  changeRequests,
  changeRequestItem,
};

/// How the pages show a review action: where its form sits, and its button.
struct ActionLook {
  // Matched against `ReviewAction::name`. `target` must match as well, so one name under two
  // targets could have two different looks.
  std::string_view action;
  ActionTarget target;
  ActionPlace place;
  // The button text. `actionLabel` also hands it out to code outside this file.
  std::string_view label;
  /// The classes of its button.
  std::string_view buttonClass;
};

// An action with no entry here has no look. `lookOf` then returns null, so neither `offeredForms`
// nor `damagedFolderForms` shows its form, and `actionLabel` gives an empty label. Within one
// place, forms follow the order of `reviewActions()`, not the order of this table.
constexpr ActionLook actionLooks[] = {
    {"approve", ActionTarget::evidenceCase, ActionPlace::caseActions, "Approve Comparison",
     "button button-primary"},
    {"approve-next", ActionTarget::evidenceCase, ActionPlace::caseActions, "Approve and Open Next",
     "button"},
    {"request-changes", ActionTarget::evidenceCase, ActionPlace::changeRequests, "Request Changes",
     "button"},
    {"resolve-request", ActionTarget::evidenceCase, ActionPlace::changeRequestItem, "Resolve",
     "button button-quiet"},
    {"draft", ActionTarget::evidenceCase, ActionPlace::caseActions, "Return to Draft", "button"},
    {"archive", ActionTarget::evidenceCase, ActionPlace::caseActions, "Archive", "button"},
    {"restore", ActionTarget::evidenceCase, ActionPlace::caseActions, "Restore", "button"},
    {"abandon", ActionTarget::evidenceCase, ActionPlace::pendingPublication,
     "Forget Pending Publication", "button button-danger"},
    {"caption", ActionTarget::item, ActionPlace::itemCaption, "Save Caption",
     "button button-quiet"},
    {"replace", ActionTarget::item, ActionPlace::itemTools, "Replace\u2026", "button button-quiet"},
    {"revert", ActionTarget::item, ActionPlace::itemTools, "Use Original", "button button-quiet"},
    {"remove", ActionTarget::item, ActionPlace::itemTools, "Remove",
     "button button-quiet button-danger"},
    {"remove-empty", ActionTarget::damagedFolder, ActionPlace::damagedFolder, "Remove Empty Folder",
     "button button-quiet button-danger"},
};

// Linear search by both name and target; if two entries match, the first one wins.
const ActionLook *lookOf(const ReviewAction &action) {
  for (const ActionLook &look : actionLooks)
    if (look.action == action.name && look.target == action.target)
      return &look;
  // Null means the action is never drawn; every caller checks for this before using the look.
  return nullptr;
}

/// The forms of the damaged-folder actions offered for the folder of
/// `caseID`: no revision, since no manifest holds one.
HTML damagedFolderForms(const Uuid &caseID, bool empty) {
  // The subject carries only the case id and whether the folder is empty. So `offered` and
  // `confirmation` see no case, item or revision, and the form gets no revision field.
  const ActionSubject subject{.caseID = caseID, .folderEmpty = empty};
  HTML forms;
  for (const ReviewAction &action : reviewActions()) {
    const ActionLook *look = lookOf(action);
    // An action is skipped unless it targets damaged folders, has a look, and is offered for this
    // folder. It is then shown, for instance, only when the folder's emptiness allows it.
    if (action.target != ActionTarget::damagedFolder || !look || !action.offered(subject))
      continue;
    // Without a confirmation, data-confirm is set to the empty string rather than left out, unlike
    // `actionForm`, which omits the attribute.
    forms += html("<form method=\"post\" action=\"{}\" data-confirm=\"{}\"><button "
                  "class=\"{}\" type=\"submit\">{}</button></form>",
                  address<RouteName::caseAction>(caseID, action.name),
                  action.confirmation ? action.confirmation(subject) : std::string(),
                  look->buttonClass, look->label);
  }
  return forms;
}

/// The outcome of the last action, where the page puts it. Its role makes
/// it a live region; the script also says it in `#announce` and moves focus
/// back to the control that asked.
HTML noticeMarkup(const std::optional<Notice> &notice) {
  // No notice means empty markup, so the page shows nothing in its place.
  if (!notice)
    return {};
  // A refused outcome gets role alert and a finished one gets role status. tabindex -1 lets the
  // script focus it without putting it in the tab order.
  return html("<p class=\"notice {}\" role=\"{}\" tabindex=\"-1\" id=\"notice\">{}</p>",
              notice->refused ? "notice-refused" : "notice-done",
              notice->refused ? "alert" : "status", notice->sentence);
}

/// The frame every page shares. `pollURL` and `version` let the script
/// notice changes made elsewhere and refresh the page. `notice` goes at the
/// top; pages that show it beside a control pass none.
std::string document(std::string_view title, Section section, const HTML &content,
                     const std::optional<Notice> &notice, std::string_view pollURL = {},
                     std::string_view version = {}) {
  // Yields the aria-current attribute only for the link of this page's own section.
  auto current = [&](Section link) {
    return link == section ? HTML::literal(" aria-current=\"page\"") : HTML();
  };
  HTML polling;
  // Pages that pass no poll address get no data-poll or data-version, so the script has nothing to
  // watch on them.
  if (!pollURL.empty())
    polling = html(" data-poll=\"{}\" data-version=\"{}\"", pollURL, version);
  HTML head;
  // The same three stylesheets load on every page, in this order.
  for (std::string_view sheet : {"app.css", "review.css", "compare.css"})
    head += html("<link rel=\"stylesheet\" href=\"{}\">\n", assetAddress(sheet));
  // The confirmations come first and are not deferred: whatever else fails,
  // a form that asks before it acts keeps asking.
  head += html("<script src=\"{}\"></script>\n", assetAddress("confirm.js"));
  // Deferred scripts run after the document is parsed, in the order listed, and after confirm.js,
  // which is not deferred.
  for (std::string_view script : {"review.js", "app.js", "compare.js"})
    head += html("<script src=\"{}\" defer></script>\n", assetAddress(script));
  // The icon is used twice: as the favicon and as the brand image in the bar.
  const std::string icon = assetAddress("icon.svg");
  const std::string cases = address<RouteName::cases>();
  // Inside main, the top notice goes before the page content. The skip link targets `#main`, the
  // id given to that element.
  HTML page =
      html("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"color-scheme\" content=\"light dark\">\n"
           "<title>{} \u00b7 Kestrova</title>\n"
           "<link rel=\"icon\" href=\"{}\" type=\"image/svg+xml\">\n"
           "{}</head>\n<body{}>\n"
           "<a class=\"skip\" href=\"#main\">Skip to content</a>\n"
           "<header class=\"bar\"><div class=\"bar-inner\">"
           "<a class=\"brand\" href=\"{}\"><img src=\"{}\" alt=\"\" width=\"22\" "
           "height=\"22\">Kestrova</a>"
           "<nav aria-label=\"Sections\"><a href=\"{}\"{}>Cases</a>"
           "<a href=\"{}\"{}>Settings</a></nav></div></header>\n"
           "<main id=\"main\">\n{}{}</main>\n"
           "<div class=\"visually-hidden\" id=\"announce\" aria-live=\"polite\"></div>\n"
           "<div class=\"changed\" id=\"changed\" role=\"status\" hidden><span>This page changed "
           "elsewhere.</span> <button type=\"button\" class=\"button\" id=\"reload\">Show the "
           "changes</button></div>\n</body>\n</html>\n",
           title, icon, head, polling, cases, icon, cases, current(Section::cases),
           address<RouteName::codingAgents>(), current(Section::settings), noticeMarkup(notice),
           content);
  return page.string();
}

/// A moment as "3 minutes ago", with the exact local time on hover; the
/// script keeps the words current while the page stays open.
HTML timeOf(Date date, Date now) {
  // Three forms of one moment: a machine-readable value for the datetime attribute, the exact
  // local time as the hover title, and relative words as the visible text.
  return html("<time datetime=\"{}\" title=\"{}\">{}</time>", machineTime(date),
              formattedDate(date), relativeTime(date, now));
}

/// A pull request address as a link when it is a web address, else as text.
HTML pullRequestLink(const std::string &url) {
  if (url.starts_with("https://") || url.starts_with("http://"))
    return html("<a href=\"{}\" rel=\"noreferrer\">{}</a>", url, url);
  return html("<code>{}</code>", url);
}

HTML statePill(const EvidenceCase &evidenceCase) {
  // The state pill always appears. An archived case also gets a second Archived pill beside
  // whatever its state is.
  ReviewState state = reviewState(evidenceCase);
  HTML pills = html("<span class=\"pill pill-{}\">{}</span>", keyword(state), label(state));
  if (evidenceCase.isArchived)
    pills += HTML::literal("<span class=\"pill pill-archived\">Archived</span>");
  return pills;
}

/// Repository, branch and ticket, whichever the case has.
HTML placeOf(const EvidenceCase &evidenceCase) {
  // Each part the case has becomes its own span, in the order repository, branch, ticket. A case
  // with none of them gives empty markup.
  HTML place;
  if (evidenceCase.repository)
    place += html("<span>{}</span>", *evidenceCase.repository);
  if (evidenceCase.branch)
    place += html("<span class=\"branch\">{}</span>", *evidenceCase.branch);
  if (evidenceCase.ticket)
    place += html("<span>{}</span>", *evidenceCase.ticket);
  return place;
}

// The Cases page.

/// A small picture of the case's first after image, or an empty frame of
/// the same size so that the list stays aligned. It is the thumbnail
/// rendition, which the browser keeps for good once it has it.
HTML thumbnailOf(const EvidenceCase &evidenceCase) {
  // Takes the first row, in comparison order, whose after side is an image. Rows with no after
  // item, or a video after item, are passed over.
  for (const EvidenceComparisonRow &row : evidenceCase.comparisonRows()) {
    if (!row.after || row.after->kind != EvidenceKind::image)
      continue;
    // Drawn at 72 by 45, while the rendition asked for is `thumbnailWidth` (144) wide, which is
    // twice the drawn width.
    return html("<img class=\"case-thumb\" src=\"{}\" alt=\"\" width=\"72\" height=\"45\" "
                "loading=\"lazy\" decoding=\"async\">",
                renditionAddress(evidenceCase.id, row.after->effectiveFile(),
                                 MediaInspector::thumbnailWidth));
  }
  // Same class and so the same size as the image, keeping the list's columns aligned when a case
  // has no after image.
  return HTML::literal("<span class=\"case-thumb\"></span>");
}

HTML caseEntry(const EvidenceCase &evidenceCase, Date now) {
  // Cases waiting for review get the extra class case-waiting.
  ReviewState state = reviewState(evidenceCase);
  return html("<li class=\"case{}\"><a class=\"case-link\" href=\"{}\">{}"
              "<span class=\"case-title\">{}</span>"
              "<span class=\"case-state\">{}</span>"
              "<span class=\"case-place\">{}</span>"
              "<span class=\"case-counts\">{} before \u00b7 {} after</span>"
              "<span class=\"case-time\">Changed {}</span></a></li>\n",
              state == ReviewState::waitingForReview ? HTML::literal(" case-waiting") : HTML(),
              address<RouteName::casePage>(evidenceCase.id), thumbnailOf(evidenceCase),
              evidenceCase.title, statePill(evidenceCase), placeOf(evidenceCase),
              itemCount(evidenceCase, EvidenceSlot::before),
              itemCount(evidenceCase, EvidenceSlot::after), timeOf(evidenceCase.updatedAt, now));
}

/// The address of the Cases page with this search, group and length; the
/// defaults are left out.
std::string casesAddress(std::string_view search, CaseStatusFilter status, std::size_t shown) {
  std::string query;
  // The first parameter gets "?" and each later one "&", with the value percent-encoded. For
  // example, search "login", any group and twice the default length gives the Cases address
  // followed by "?q=login&shown=" and that number.
  auto add = [&](std::string_view name, std::string_view value) {
    query += (query.empty() ? "?" : "&") + std::string(name) + "=" + percentEncoded(value);
  };
  if (!search.empty())
    add("q", search);
  if (status != CaseStatusFilter::all)
    add("status", keyword(status));
  // The default length is left out, so the plain address and the default one are the same.
  if (shown != CasesPage::defaultShownCases)
    add("shown", std::to_string(shown));
  return address<RouteName::cases>() + query;
}

/// One list of cases, cut after `page.shown` with a link that shows more.
HTML caseList(const CasesPage &page, const std::vector<const EvidenceCase *> &cases,
              std::string_view name) {
  HTML entries;
  // Every list on the page is cut at the same `page.shown`, the archived list included.
  std::size_t count = std::min(cases.size(), page.shown);
  for (std::size_t i = 0; i < count; ++i)
    entries += caseEntry(*cases[i], page.now);
  HTML list = html("<ol class=\"cases\" aria-label=\"{}\">\n{}</ol>\n", name, entries);
  // The link asks for `page.shown` plus one default step, and its label counts only what that step
  // will add. Say the default is 25, shown is 25, and there are 30 cases: it reads "Showing 25 of
  // 30" and "Show 5 more", and links to shown=50.
  if (count < cases.size()) {
    std::size_t more = std::min(cases.size() - count, CasesPage::defaultShownCases);
    list += html("<p class=\"more\"><span>Showing {} of {}.</span> <a class=\"button\" "
                 "href=\"{}\" data-more>Show {} more</a></p>\n",
                 count, cases.size(),
                 casesAddress(page.search, page.status, page.shown + CasesPage::defaultShownCases),
                 more);
  }
  return list;
}

} // namespace

std::string renderCasesPage(const CasesPage &page) {
  // Without a cases folder, only a pointer to Settings is shown. The page is not polled, since no
  // listing state exists to watch.
  if (!page.folder) {
    HTML content =
        html("<header class=\"page-head\"><h1>Cases</h1></header>"
             "<section class=\"empty\"><h2>Choose a cases folder</h2><p>Kestrova and the coding "
             "agent's server share one folder of cases. Choose it in <a "
             "href=\"{}\">Settings \u2192 Coding Agents</a>.</p></section>",
             address<RouteName::codingAgents>());
    return document("Cases", Section::cases, content, page.notice);
  }

  CaseSearch search(page.search);
  std::vector<const EvidenceCase *> active, archived, chosen;
  std::map<CaseStatusFilter, std::size_t> counts;
  // Counts waiting cases before the search is applied, so the summary speaks of every case in the
  // folder and not only the matching ones.
  std::size_t waiting = 0;
  for (const EvidenceCase &evidenceCase : page.listing.cases) {
    if (reviewState(evidenceCase) == ReviewState::waitingForReview)
      ++waiting;
    if (!search.matches(evidenceCase))
      continue;
    // Counts use only cases that match the search. A case adds one to every filter it is in, so
    // the counts can add up to more than the number of cases.
    for (CaseStatusFilter filter : caseStatusFilters)
      if (isIn(evidenceCase, filter))
        ++counts[filter];
    // Under "all", matching cases are split into active and archived. Under any other group, cases
    // that match both the search and the group go into one list, whether archived or not.
    if (page.status == CaseStatusFilter::all)
      (evidenceCase.isArchived ? archived : active).push_back(&evidenceCase);
    else if (isIn(evidenceCase, page.status))
      chosen.push_back(&evidenceCase);
  }

  // The summary link drops the current search and length and opens the waiting group fresh.
  std::string waitingAddress =
      casesAddress({}, CaseStatusFilter::waitingForReview, CasesPage::defaultShownCases);
  HTML summary;
  // When no case is waiting, `summary` stays empty and the header shows only the folder.
  if (waiting == 1)
    summary = html("<p class=\"lead\"><a href=\"{}\">One case is waiting for your review.</a></p>",
                   waitingAddress);
  else if (waiting > 1)
    summary = html("<p class=\"lead\"><a href=\"{}\">{} cases are waiting for your review.</a></p>",
                   waitingAddress, waiting);

  // The search box keeps the current query. A chosen group rides along in a hidden field so a new
  // search stays in it. `shown` is not carried, so a new search starts at the default length.
  HTML content = html(
      "<header class=\"page-head\"><h1>Cases</h1>"
      "<p class=\"folder\" title=\"Cases folder\">{}</p><div id=\"case-summary\" "
      "data-refreshed>{}</div></header>\n"
      "<form class=\"finder\" role=\"search\" method=\"get\" action=\"{}\" id=\"finder\">"
      "<label for=\"search\">Search cases</label><input type=\"search\" id=\"search\" name=\"q\" "
      "value=\"{}\" placeholder=\"Title, repository, branch, ticket or id\" autocomplete=\"off\" "
      "spellcheck=\"false\">{}<button class=\"button no-script\" type=\"submit\">Search</button>"
      "</form>\n",
      page.folder->string(), summary, address<RouteName::cases>(), page.search,
      page.status == CaseStatusFilter::all
          ? HTML()
          : html("<input type=\"hidden\" name=\"status\" value=\"{}\">", keyword(page.status)));

  HTML filters;
  // Each group link keeps the search but resets the length. `counts[filter]` inserts a 0 for a
  // group with no matching case, so every group shows a count.
  for (CaseStatusFilter filter : caseStatusFilters)
    filters +=
        html("<a href=\"{}\" data-status=\"{}\"{}>{} <span class=\"count\">{}</span></a>",
             casesAddress(page.search, filter, CasesPage::defaultShownCases), keyword(filter),
             filter == page.status ? HTML::literal(" aria-current=\"true\"") : HTML(),
             label(filter), counts[filter]);
  HTML results = html("<nav class=\"filters\" aria-label=\"Status\">{}</nav>\n", filters);

  if (page.status != CaseStatusFilter::all) {
    // When the group is empty, the sentence mentions the search only when one was typed, and uses
    // the group's label in lowercase.
    if (chosen.empty())
      results += html("<section class=\"empty\"><h2>No cases</h2><p>No case {}is {}.</p>"
                      "</section>\n",
                      search.empty() ? HTML() : HTML::literal("that matches the search "),
                      asciiLowercased(label(page.status)));
    else
      results += caseList(page, chosen, std::string(label(page.status)) + " cases");
  } else if (active.empty() && !search.empty()) {
    // Archived matches may still exist: they appear in the archive below, which opens on its own
    // in this case.
    results += HTML::literal("<section class=\"empty\"><h2>No active case matches</h2><p>Try "
                             "fewer words, or part of the title, repository, branch, ticket or "
                             "id.</p></section>\n");
  } else if (active.empty()) {
    // No active case and no search: the page explains how an agent starts a case, although
    // archived cases may still be listed below.
    results +=
        html("<section class=\"empty\"><h2>No active cases</h2><p>A coding agent starts a case "
             "with <code>create_case</code> before a visual change and adds before and after "
             "captures to it. Connect an agent in <a href=\"{}\">Settings "
             "\u2192 Coding Agents</a>.</p></section>\n",
             address<RouteName::codingAgents>());
  } else {
    results += caseList(page, active, "Active cases");
  }

  // Folders without a readable case.json are listed only under the "all" group, each with its path
  // and the forms offered for it. `emptyCaseFolders` says whether a folder is empty, which decides
  // what `damagedFolderForms` offers.
  if (page.status == CaseStatusFilter::all && !page.listing.unavailableCaseIDs.empty()) {
    results += HTML::literal("<section class=\"damaged\"><h2>Damaged</h2><p>These case folders "
                             "hold no <code>case.json</code> that can be read. Restore each "
                             "from a backup; an empty one may be removed.</p><ul>");
    for (const Uuid &id : page.listing.unavailableCaseIDs)
      results += html("<li><code>{}</code>{}</li>",
                      EvidenceCaseStore(*page.folder).caseFolder(id).string(),
                      damagedFolderForms(id, page.emptyCaseFolders.contains(id)));
    // Closes the damaged list only after every folder and its forms have been appended.
    results += HTML::literal("</ul></section>\n");
  }

  // `archived` is filled only under the "all" group, so other groups never show the archive. Its
  // count is the number of matching archived cases, while the list inside is still cut at
  // `page.shown`.
  if (!archived.empty()) {
    // A search that finds only archived cases opens the archive for them.
    results += html("<details class=\"archive\" id=\"archive\"{}><summary>Archived <span "
                    "class=\"count\">{}</span></summary>{}</details>\n",
                    !search.empty() && active.empty() ? HTML::literal(" open") : HTML(),
                    archived.size(), caseList(page, archived, "Archived cases"));
  }
  // Both this wrapper and the summary in the header carry data-refreshed.
  content += html("<div id=\"case-results\" data-refreshed>{}</div>\n", results);
  // The Cases page is polled at the listing-state address with `page.version`, so changes made
  // elsewhere are noticed.
  return document("Cases", Section::cases, content, page.notice, address<RouteName::listingState>(),
                  page.version);
}

// A case.

namespace {

/// What a replacement's file chooser offers: the formats of the item's
/// kind by extension, then images by any image type, videos by their own.
std::string acceptedFiles(EvidenceKind kind) {
  std::string accepted;
  for (const MediaFormat &format : mediaFormats)
    if (format.kind == kind)
      accepted += "." + std::string(format.extension) + ",";
  if (kind == EvidenceKind::image)
    return accepted + "image/*";
  std::string types;
  for (const MediaFormat &format : mediaFormats)
    if (format.kind == kind && types.find(format.mimeType) == std::string::npos)
      types += (types.empty() ? "" : ",") + std::string(format.mimeType);
  return accepted + types;
}

/// The form of one action on `subject`: the action's fields and the revision
/// the page shows, posted to the action's address. `side` names the item's
/// side for the caption's label.
HTML actionForm(const ReviewAction &action, const ActionLook &look, const ActionSubject &subject,
                std::string_view side, std::string_view shown) {
  // Precondition: `subject.evidenceCase` is set. Item actions also need `subject.item`, and
  // request actions need `subject.changeRequest`.
  const EvidenceCase &evidenceCase = *subject.evidenceCase;
  // Item actions post to the item's own address, so the server learns which item is meant from the
  // path. Case actions post to the case's address.
  std::string postedTo =
      action.target == ActionTarget::item
          ? address<RouteName::itemAction>(evidenceCase.id, subject.item->id, action.name)
          : address<RouteName::caseAction>(evidenceCase.id, action.name);
  HTML attributes;
  // A confirmation that is absent or empty adds no data-confirm attribute at all.
  if (std::string question = action.confirmation ? action.confirmation(subject) : "";
      !question.empty())
    attributes = html(" data-confirm=\"{}\"", question);
  HTML button =
      html("<button class=\"{}\" type=\"submit\">{}</button>", look.buttonClass, look.label);
  // The action is still shown but cannot be used while a stored file is damaged. The span names
  // the first damaged file, and aria-describedby points to it by the action's name. The caption
  // and file inputs below build their own buttons and do not use this one.
  if (action.needsIntactFiles && !subject.damagedFile.empty())
    // Offered but held back: the person sees what to fix first.
    button = html("<button class=\"{}\" type=\"submit\" disabled aria-describedby=\"why-{}\">"
                  "{}</button><span class=\"why-disabled\" id=\"why-{}\">{} needs every "
                  "stored file: {}</span>",
                  look.buttonClass, action.name, look.label, action.name, look.label,
                  subject.damagedFile);
  HTML fields;
  switch (action.input) {
  case ActionInput::none:
    fields = button;
    break;
  case ActionInput::shownMedia:
    // Carries the digests of the files the page showed as intact, taken from `shownDigests`.
    fields = html("<input type=\"hidden\" name=\"shown\" value=\"{}\">{}", shown, button);
    break;
  case ActionInput::caption: {
    // The textarea's id includes the item id, so the before and after captions on one page do not
    // share an id. It is prefilled with the current caption, or left empty.
    attributes += HTML::literal(" class=\"caption-form\"");
    std::string itemID = subject.item->id.lowercased();
    fields = html("<label class=\"visually-hidden\" for=\"caption-{}\">{} caption</label>"
                  "<textarea id=\"caption-{}\" name=\"caption\" rows=\"2\" placeholder=\"Add a "
                  "caption\">{}</textarea><button class=\"{}\" type=\"submit\">{}</button>",
                  itemID, side, itemID, subject.item->caption.value_or(""), look.buttonClass,
                  look.label);
    break;
  }
  case ActionInput::note: {
    attributes += HTML::literal(" class=\"request-form\"");
    // The item a request may be about, by row and side as the page shows
    // them.
    HTML choices = HTML::literal("<option value=\"\">The whole case</option>");
    std::vector<EvidenceComparisonRow> rows = evidenceCase.comparisonRows();
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (const std::optional<EvidenceItem> *item : {&rows[i].before, &rows[i].after})
        if (*item)
          choices += html("<option value=\"{}\">Row {}, {}</option>", (*item)->id.lowercased(),
                          i + 1, item == &rows[i].before ? "before" : "after");
    fields = html("<label for=\"request-note\">What should the agent change?</label>"
                  "<textarea id=\"request-note\" name=\"note\" rows=\"3\" required></textarea>"
                  "<div class=\"request-controls\"><label for=\"request-item\">About</label>"
                  "<select id=\"request-item\" name=\"item\">{}</select>{}</div>",
                  choices, button);
    break;
  }
  case ActionInput::changeRequest:
    // Names the request being settled by its lowercased id.
    fields = html("<input type=\"hidden\" name=\"request\" value=\"{}\">{}",
                  subject.changeRequest->id.lowercased(), button);
    break;
  case ActionInput::file: {
    // A file upload needs multipart encoding. The label wraps the file input so it looks like a
    // button, and data-autosubmit marks it for the script; the Upload button carries the no-script
    // class.
    attributes += HTML::literal(" enctype=\"multipart/form-data\"");
    std::string accept = acceptedFiles(subject.item->kind);
    fields = html("<label class=\"{} file-button\">{}<input type=\"file\" name=\"file\" "
                  "accept=\"{}\" required data-autosubmit></label><button class=\"{} no-script\" "
                  "type=\"submit\">Upload</button>",
                  look.buttonClass, look.label, accept, look.buttonClass);
    break;
  }
  }
  // Every form carries the case revision as it was when the page was drawn.
  return html("<form method=\"post\" action=\"{}\"{}><input type=\"hidden\" "
              "name=\"revision\" value=\"{}\">{}</form>",
              postedTo, attributes, evidenceCase.revision.lowercased(), fields);
}

/// The forms of the actions of `target` that `subject` is offered, by the
/// place the page shows them.
std::map<ActionPlace, HTML> offeredForms(ActionTarget target, const ActionSubject &subject,
                                         std::string_view side = {}, std::string_view shown = {}) {
  // Forms of several actions at one place are joined in `reviewActions()` order. A place with no
  // form has no entry, so the callers' `forms[place]` yields empty markup.
  std::map<ActionPlace, HTML> forms;
  for (const ReviewAction &action : reviewActions())
    if (const ActionLook *look = lookOf(action);
        look && action.target == target && action.offered(subject))
      forms[look->place] += actionForm(action, *look, subject, side, shown);
  return forms;
}

/// The digests of the stored files the page shows: those found intact.
std::string shownDigests(const CasePage &page) {
  // Keyed by file id, so a file shared by items appears once. Files that are absent from the
  // states or not intact are left out.
  std::map<Uuid, std::string> digests;
  for (const EvidenceItem &item : page.evidenceCase.evidence) {
    const EvidenceFile &file = item.effectiveFile();
    auto state = page.fileStates.find(file.id);
    if (state != page.fileStates.end() && state->second == StoredFileState::intact)
      digests[file.id] = file.sha256;
  }
  return shownDigestsField(digests);
}

/// An image as a case page shows it: a rendition no wider than a column
/// needs, a wider one for high-density screens, and the original never.
/// Renditions are never enlarged, so one at least as wide as the image is
/// the last choice offered. Rows below the first load as they come near.
HTML displayedImage(const CasePage &page, const EvidenceFile &file, std::string_view alt,
                    bool lazy) {
  const Uuid &caseID = page.evidenceCase.id;
  constexpr int columnWidth = MediaInspector::renditionWidths[0];
  auto size = page.imageSizes.find(file.id);
  HTML attributes;
  // A srcset is added only when the drawn width is known and wider than a column. Narrower or
  // unknown images just get the 800 rendition.
  if (size != page.imageSizes.end() && size->second.width > columnWidth) {
    HTML candidates;
    for (int width : {MediaInspector::renditionWidths[0], MediaInspector::renditionWidths[1]}) {
      // Renditions are never enlarged, so the w descriptor is the rendition's real width. An image
      // 1200 wide gives "…800 800w, …1600 1200w"; one 2000 wide gives "…800 800w, …1600 1600w".
      int drawn = std::min(width, size->second.width);
      candidates += html("{}{} {}w", candidates.empty() ? "" : ", ",
                         renditionAddress(caseID, file, width), drawn);
      if (drawn < width)
        break;
    }
    // One column of two, or the whole width on a narrow screen; never wider
    // than the page's content allows.
    attributes = html(" srcset=\"{}\" sizes=\"(max-width: 720px) 94vw, (max-width: 1600px) "
                      "47vw, 760px\"",
                      candidates);
  }
  // The caller passes true for every row after the first.
  if (lazy)
    attributes += HTML::literal(" loading=\"lazy\"");
  // `src` is always the column-width rendition, never the stored original.
  return html("<img src=\"{}\"{} alt=\"{}\" decoding=\"async\">",
              renditionAddress(caseID, file, columnWidth), attributes, alt);
}

HTML mediaOf(const CasePage &page, const EvidenceItem &item, std::string_view side, bool lazy) {
  const EvidenceFile &file = item.effectiveFile();
  auto state = page.fileStates.find(file.id);
  // A file absent from the states counts as missing, the same as in `firstDamagedFile`.
  StoredFileState fileState =
      state == page.fileStates.end() ? StoredFileState::missing : state->second;
  switch (fileState) {
  case StoredFileState::missing:
    return html("<div class=\"media media-problem\"><p><strong>The stored file is missing."
                "</strong> {} was expected in the case folder. Replace it with the file, or "
                "remove the item.</p></div>",
                file.storedName());
  case StoredFileState::changed:
    return html("<div class=\"media media-problem\"><p><strong>The stored file changed outside "
                "Kestrova.</strong> {} no longer holds the bytes that were added. Replace it "
                "with the intended file, or remove the item.</p></div>",
                file.storedName());
  case StoredFileState::intact:
    break;
  }
  const Uuid &caseID = page.evidenceCase.id;
  constexpr int enlargedWidth = MediaInspector::renditionWidths[2];
  std::string alt = std::string(side) + ": " + file.originalName;
  // A video is served as the stored file itself. Only its metadata preloads, so a page of videos
  // does not fetch them whole.
  if (mediaDisplay(file) == MediaDisplay::video)
    return html("<div class=\"media\"><video src=\"{}\" controls preload=\"metadata\" "
                "playsinline aria-label=\"{}\"></video></div>",
                mediaAddress(caseID, file), alt);
  // Clicking opens the original when the browser can show its format, and the 2400 rendition
  // otherwise. The viewer's data-view always uses the rendition.
  return html(
      "<div class=\"media\"><a class=\"enlarge\" href=\"{}\" data-view=\"{}\" "
      "data-side=\"{}\">{}</a></div>",
      mediaDisplay(file) == MediaDisplay::image ? mediaAddress(caseID, file)
                                                : renditionAddress(caseID, file, enlargedWidth),
      renditionAddress(caseID, file, enlargedWidth), side, displayedImage(page, file, alt, lazy));
}

HTML sideOf(const CasePage &page, const std::optional<EvidenceItem> &item, std::string_view side,
            bool lazy) {
  // Empty sides get a placeholder. Any side label other than "Before" is called "after" in the
  // sentence.
  if (!item)
    return html("<figure class=\"side side-empty\"><figcaption class=\"side-label\">{}"
                "</figcaption><div class=\"media media-empty\"><p>No {} capture in this row."
                "</p></div></figure>",
                side, side == "Before" ? "before" : "after");
  const EvidenceCase &evidenceCase = page.evidenceCase;
  const EvidenceFile &file = item->effectiveFile();
  HTML details =
      html("<span>{}</span><span>{}</span>", file.originalName, formattedByteCount(file.byteCount));
  if (item->edited)
    details += HTML::literal("<span class=\"tag\">Edited</span>");
  if (item->origin == EvidenceOrigin::app)
    details += HTML::literal("<span class=\"tag\">Added in Kestrova</span>");

  // The item subject carries no damaged file, so item actions are never held back for damage
  // elsewhere in the case.
  std::map<ActionPlace, HTML> forms = offeredForms(ActionTarget::item,
                                                   {.caseID = evidenceCase.id,
                                                    .evidenceCase = &evidenceCase,
                                                    .item = &*item,
                                                    .publicationRunning = page.publicationRunning},
                                                   side);
  // The caption form is shown when it is offered; otherwise the caption is shown as plain text if
  // there is one. The tools row is added after either.
  HTML caption = forms[ActionPlace::itemCaption];
  if (caption.empty() && item->caption)
    caption = html("<p class=\"caption\">{}</p>", *item->caption);
  if (!forms[ActionPlace::itemTools].empty())
    caption += html("<div class=\"tools\">{}</div>", forms[ActionPlace::itemTools]);

  // An outcome about this item is shown beside it instead of with the case's actions.
  if (page.notice && page.notice->item == item->id)
    caption += noticeMarkup(page.notice);

  return html("<figure class=\"side\" id=\"item-{}\"><figcaption class=\"side-label\">{}"
              "</figcaption>{}<div class=\"details\">{}</div>{}</figure>",
              item->id.lowercased(), side, mediaOf(page, *item, side, lazy), details, caption);
}

/// The first stored file that is missing or changed, by row and side, as
/// `ActionSubject::damagedFile` says it.
std::string firstDamagedFile(const CasePage &page, const std::vector<EvidenceComparisonRow> &rows) {
  // Walks the rows in order, before side then after side, and returns the first file that is not
  // intact. A missing row 2 after image named shot.png gives "Row 2, After (shot.png) is missing."
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (auto [item, side] : {std::pair{&rows[i].before, "Before"}, {&rows[i].after, "After"}}) {
      if (!*item)
        continue;
      const EvidenceFile &file = (*item)->effectiveFile();
      auto state = page.fileStates.find(file.id);
      if (state != page.fileStates.end() && state->second == StoredFileState::intact)
        continue;
      bool missing = state == page.fileStates.end() || state->second == StoredFileState::missing;
      return "Row " + std::to_string(i + 1) + ", " + side + " (" + file.originalName + ") " +
             (missing ? "is missing." : "changed outside Kestrova.");
    }
  }
  // An empty string means every stored file is intact, which is what `actionForm` tests for.
  return {};
}

/// Links to the cases before and after this one; `[` and `]` follow them.
HTML neighbourLinks(const CasePage &page) {
  HTML links;
  if (page.previous)
    links += html("<a rel=\"prev\" href=\"{}\" aria-keyshortcuts=\"[\" title=\"{}\">"
                  "\u2190 Previous case <kbd>[</kbd></a>",
                  address<RouteName::casePage>(page.previous->id), page.previous->title);
  if (page.next)
    links += html("<a rel=\"next\" href=\"{}\" aria-keyshortcuts=\"]\" title=\"{}\">"
                  "Next case \u2192 <kbd>]</kbd></a>",
                  address<RouteName::casePage>(page.next->id), page.next->title);
  // With neither neighbour, there is no navigation block at all.
  if (links.empty())
    return {};
  return html("<nav class=\"neighbours\" aria-label=\"Other cases\">{}</nav>", links);
}

} // namespace

/// The reviewer's requests for changes that are not settled, each with
/// its place and state and the form that resolves it, then the form that
/// makes a new one. Nothing when the case has no request and cannot take
/// one.
HTML changeRequestsSection(const CasePage &page, const std::vector<EvidenceComparisonRow> &rows,
                           const HTML &requestForm) {
  const EvidenceCase &evidenceCase = page.evidenceCase;
  HTML listed;
  // Only unresolved requests are listed.
  for (const EvidenceChangeRequest &request : evidenceCase.changeRequests) {
    if (!request.isUnresolved())
      continue;
    std::string place = "The whole case";
    // The request's item is looked up across all rows. If it is not on the page, the place stays
    // "The whole case".
    for (std::size_t i = 0; request.evidenceID && i < rows.size(); ++i)
      for (const std::optional<EvidenceItem> *item : {&rows[i].before, &rows[i].after})
        if (*item && (*item)->id == *request.evidenceID)
          place =
              "Row " + std::to_string(i + 1) + (item == &rows[i].before ? ", before" : ", after");
    // A region is described only when its item was found. A point gives ", at x, y". An area of 40
    // by 20 at 10, 5 gives ", 40 × 20 at 10, 5".
    if (request.region && place != "The whole case") {
      const EvidenceRegion &region = *request.region;
      place += region.isPoint()
                   ? ", at " + std::to_string(region.x) + ", " + std::to_string(region.y)
                   : ", " + std::to_string(region.width) + " \u00d7 " +
                         std::to_string(region.height) + " at " + std::to_string(region.x) + ", " +
                         std::to_string(region.y);
    }
    const bool answered = request.state == EvidenceChangeRequestState::answered;
    // Each request gets its own subject, so the resolve form carries that request's id.
    std::map<ActionPlace, HTML> forms = offeredForms(
        ActionTarget::evidenceCase,
        {.caseID = evidenceCase.id, .evidenceCase = &evidenceCase, .changeRequest = &request});
    listed += html("<li class=\"request{}\"><p class=\"request-place\">{} \u00b7 <span "
                   "class=\"request-state\">{}</span></p><p class=\"request-note\">{}</p>{}</li>",
                   answered ? " request-answered" : "", place,
                   answered ? "Answered, waiting for your look" : "Open", request.note,
                   forms[ActionPlace::changeRequestItem]);
  }
  // Nothing to list and no form to make a request: the whole section is left out.
  if (listed.empty() && requestForm.empty())
    return {};
  HTML list = listed.empty() ? HTML()
                             : html("<ul class=\"request-list\" aria-label=\"Open requests\">{}"
                                    "</ul>",
                                    listed);
  return html("<section class=\"requests\" aria-labelledby=\"requests-title\"><h2 "
              "id=\"requests-title\">Requests for changes</h2>{}{}</section>",
              list, requestForm);
}

std::string renderCasePage(const CasePage &page) {
  const EvidenceCase &evidenceCase = page.evidenceCase;
  // Rows are worked out once and shared by the damage check, the requests section, the comparison
  // controls and the row markup, so row numbers agree everywhere.
  std::vector<EvidenceComparisonRow> rows = evidenceCase.comparisonRows();

  // Case actions see the first damaged file, which can disable them, and the digests the page
  // shows, which go with the actions that post them.
  std::map<ActionPlace, HTML> forms = offeredForms(ActionTarget::evidenceCase,
                                                   {.caseID = evidenceCase.id,
                                                    .evidenceCase = &evidenceCase,
                                                    .publicationRunning = page.publicationRunning,
                                                    .damagedFile = firstDamagedFile(page, rows)},
                                                   {}, shownDigests(page));
  // An outcome whose item is not on the page (it was removed) is said
  // beside the case's actions.
  bool itemNotice = false;
  // True only when the notice names an item still in the case; that item's side then shows it.
  if (page.notice && page.notice->item)
    for (const EvidenceItem &item : evidenceCase.evidence)
      itemNotice = itemNotice || item.id == *page.notice->item;
  // Otherwise the notice goes beside the case actions. `document` gets none, so it is never shown
  // twice.
  HTML caseNotice = itemNotice ? HTML() : noticeMarkup(page.notice);
  bool editable = evidenceCase.canEdit();

  // At most one hint is shown, the first that applies, in this order: no comparison yet, open
  // requests, approved, archived.
  HTML explanation;
  if (editable && !evidenceCase.hasComparison())
    explanation = HTML::literal("<p class=\"hint\">Approve Comparison appears once the case has "
                                "a complete before/after pair.</p>");
  else if (editable && evidenceCase.hasOpenChangeRequests())
    explanation = HTML::literal("<p class=\"hint\">Changes are requested. Approve Comparison "
                                "is refused until the agent has answered each open request or "
                                "you resolve it.</p>");
  else if (editable && evidenceCase.status == EvidenceCaseStatus::approved)
    explanation = HTML::literal("<p class=\"hint\">Approved. The agent may publish it to a pull "
                                "request when you ask it to. Any change returns it to "
                                "draft.</p>");
  else if (evidenceCase.isArchived && evidenceCase.status != EvidenceCaseStatus::published)
    explanation = HTML::literal("<p class=\"hint\">Archived cases cannot change. Restore it to "
                                "edit it again; restoring makes it a draft.</p>");

  HTML publication;
  // A pending publication takes precedence over a finished one. Its forget form and the hint about
  // it appear only when that action is offered.
  if (evidenceCase.pendingPullRequest) {
    publication =
        html("<section class=\"publication publication-pending\" aria-label=\"Publication\">"
             "<h2>Publication pending</h2><p>A publication to {} {}</p>",
             pullRequestLink(*evidenceCase.pendingPullRequest),
             page.publicationRunning
                 ? HTML::literal("is running now. The case cannot change until it has finished.")
                 : HTML::literal("was started and did not finish. Ask the agent to call "
                                 "<code>publish_case</code> again with this pull request to verify "
                                 "or finish it. The case cannot change until then."));
    if (!forms[ActionPlace::pendingPublication].empty())
      publication += html(
          "<p class=\"hint\">If the pull request no longer needs this case (the media block was "
          "removed by hand, or access to it was lost), check it on GitHub and then forget the "
          "pending publication. The case stays approved.</p>{}",
          forms[ActionPlace::pendingPublication]);
    publication += HTML::literal("</section>");
  } else if (evidenceCase.pullRequest) {
    publication = html("<section class=\"publication\" aria-label=\"Publication\"><h2>Published"
                       "</h2><p>Published to {}.</p></section>",
                       pullRequestLink(*evidenceCase.pullRequest));
  }

  HTML rowsMarkup;
  // Without rows, the empty message stands in and the loop below adds nothing.
  if (rows.empty())
    rowsMarkup = HTML::literal("<section class=\"empty\"><h2>No evidence yet</h2><p>The agent "
                               "adds a before capture with <code>add_evidence</code> before "
                               "changing code, and the after capture once the change is "
                               "made.</p></section>");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EvidenceComparisonRow &row = rows[i];
    // Assumes every row has at least one side: the before side's kind, else the after side's.
    EvidenceKind kind = row.before ? row.before->kind : row.after->kind;
    // Rows after the first load their images lazily. The comparison below the sides receives the
    // file states and the differences.
    rowsMarkup +=
        html("<section class=\"row\" tabindex=\"0\" id=\"row-{}\" aria-label=\"Row "
             "{}, {}\"><h2 class=\"row-title\">Row {} <span>{}</span></h2>"
             "<div class=\"sides\">{}{}</div>{}</section>\n",
             i + 1, i + 1, rawValue(kind), i + 1, kind == EvidenceKind::video ? "Video" : "Image",
             sideOf(page, row.before, "Before", i > 0), sideOf(page, row.after, "After", i > 0),
             rowComparison(evidenceCase, row, page.fileStates, page.differences));
  }

  // The notice for the case sits between the actions and the hint, and the request section sits
  // before the comparison controls and rows.
  HTML content = html(
      "<div class=\"case-nav\"><nav class=\"crumbs\" aria-label=\"Breadcrumb\"><a "
      "href=\"{}\">Cases</a></nav>{}</div>"
      "<header class=\"case-head\"><div class=\"case-heading\"><h1>{}</h1><p class=\"meta\">{}"
      "<span>Changed {}</span></p></div><div class=\"states\">{}</div></header>\n"
      "<div class=\"actions\">{}</div>{}{}{}{}\n{}<div class=\"rows\">{}</div>\n"
      "<p class=\"keys\"><kbd>\u2191</kbd> <kbd>\u2193</kbd> move between rows \u00b7 "
      "<kbd>Enter</kbd> enlarge \u00b7 <kbd>\u2190</kbd> <kbd>\u2192</kbd> before and after "
      "\u00b7 <kbd>Esc</kbd> close \u00b7 <kbd>1</kbd>\u2013<kbd>4</kbd> compare \u00b7 "
      "<kbd>z</kbd> fit or actual size \u00b7 <kbd>n</kbd> <kbd>p</kbd> next and previous "
      "change \u00b7 <kbd>f</kbd> flip before and after \u00b7 <kbd>,</kbd> <kbd>.</kbd> "
      "videos a frame back and forward</p>\n<p class=\"folder\">{}</p>\n"
      "<dialog class=\"viewer\" id=\"viewer\" aria-label=\"Enlarged\"><div class=\"viewer-bar\">"
      "<span class=\"viewer-label\" id=\"viewer-label\"></span><button type=\"button\" "
      "class=\"button button-quiet\" id=\"viewer-close\">Close</button></div>"
      "<img id=\"viewer-image\" alt=\"\"><video id=\"viewer-video\" controls playsinline "
      "hidden></video></dialog>\n",
      address<RouteName::cases>(), neighbourLinks(page), evidenceCase.title, placeOf(evidenceCase),
      timeOf(evidenceCase.updatedAt, page.now), statePill(evidenceCase),
      forms[ActionPlace::caseActions], caseNotice, explanation, publication,
      changeRequestsSection(page, rows, forms[ActionPlace::changeRequests]), compareControls(rows),
      rowsMarkup, page.caseFolder.string());
  // Polled at the case-state address with the current revision, so an edit made elsewhere is
  // noticed.
  return document(evidenceCase.title, Section::cases, content, std::nullopt,
                  address<RouteName::caseState>(evidenceCase.id),
                  evidenceCase.revision.lowercased());
}

std::string renderCodingAgentsPage(const CodingAgentsPage &page) {
  // The notice of this page goes inside the folder form, next to the control it is about, so
  // `document` gets none.
  HTML folderSection = html(
      "<section class=\"panel\" aria-labelledby=\"folder-title\"><h2 id=\"folder-title\">Cases "
      "folder</h2>{}<form method=\"post\" action=\"{}\" "
      "class=\"folder-form\"><label for=\"folder\">Folder</label><div class=\"field\">"
      "<input id=\"folder\" name=\"folder\" value=\"{}\" spellcheck=\"false\" "
      "autocomplete=\"off\" required><button class=\"button button-primary\" "
      "type=\"submit\">Choose Folder</button></div><p class=\"hint\">An absolute path, or one "
      "starting with ~/. A missing folder is created. Kestrova and every agent's server must use "
      "the same folder: after choosing another, reconnect the agents with the command below."
      "</p>{}</form></section>\n",
      page.folder
          ? html("<p>Kestrova shows the cases in <code>{}</code>.</p>", page.folder->string())
          : HTML::literal("<p>No cases folder is chosen yet.</p>"),
      address<RouteName::chooseFolder>(), page.suggestedFolder, noticeMarkup(page.notice));

  HTML agentSections;
  // The command, JSON block and host commands appear only when a registration exists.
  if (page.registration) {
    HTML hosts;
    for (const AgentRegistration::HostCommand &host : page.registration->hostCommands())
      hosts +=
          html("<dt>{}</dt><dd><pre tabindex=\"0\"><code>{}</code></pre><button type=\"button\" "
               "class=\"button button-quiet copy\" data-copy>Copy</button></dd>",
               host.host, host.command);
    agentSections = html(
        "<section class=\"panel\" aria-labelledby=\"command-title\"><h2 "
        "id=\"command-title\">Server command</h2><p>Agents start Kestrova's MCP server with "
        "this command:</p><div class=\"copyable\"><pre tabindex=\"0\"><code>{}</code></pre><button "
        "type=\"button\" class=\"button button-quiet copy\" data-copy>Copy</button></div>"
        "</section>\n"
        "<section class=\"panel\" aria-labelledby=\"json-title\"><h2 id=\"json-title\">"
        "<code>mcpServers</code> block</h2><p>For a host that reads its servers from JSON "
        "settings:</p><div class=\"copyable\"><pre tabindex=\"0\"><code>{}</code></pre><button "
        "type=\"button\" "
        "class=\"button button-quiet copy\" data-copy>Copy</button></div></section>\n"
        "<section class=\"panel\" aria-labelledby=\"hosts-title\"><h2 id=\"hosts-title\">"
        "Register with a host</h2><dl class=\"hosts\">{}</dl><p class=\"hint\">Then reconnect "
        "or restart the agent so it starts the server with this folder.</p></section>\n",
        page.registration->commandLine(),
        page.registration->mcpServersBlock().serialized(/*pretty=*/true), hosts);
  }

  // Shows the last connection's client and moment, or says none has connected yet.
  HTML connection =
      page.agentConnection
          ? html("<p><strong>{}</strong> connected on <time>{}</time>.</p>",
                 page.agentConnection->client, formattedDate(page.agentConnection->connectedAt))
          : HTML::literal("<p>No agent has connected to a server on this folder yet.</p>");

  HTML content = html("<header class=\"page-head\"><h1>Settings</h1></header>"
                      "<nav class=\"tabs\" aria-label=\"Settings\"><a href=\"{}\" "
                      "aria-current=\"page\">Coding Agents</a></nav>\n{}{}"
                      "<section class=\"panel\" aria-labelledby=\"connection-title\"><h2 "
                      "id=\"connection-title\">Last agent connection</h2>{}</section>\n",
                      address<RouteName::codingAgents>(), folderSection, agentSections, connection);
  // The settings page is not polled.
  return document("Coding Agents", Section::settings, content, std::nullopt);
}

std::string renderCaseChoicePage(std::string_view prefix, const std::vector<EvidenceCase> &cases) {
  // Lists each case whose id begins with the prefix, by lowercased id and title.
  HTML entries;
  for (const EvidenceCase &evidenceCase : cases)
    entries += html("<li><a href=\"{}\"><code>{}</code> {}</a></li>",
                    address<RouteName::casePage>(evidenceCase.id), evidenceCase.id.lowercased(),
                    evidenceCase.title);
  return document("Several cases", Section::cases,
                  html("<nav class=\"crumbs\" aria-label=\"Breadcrumb\"><a href=\"{}\">"
                       "Cases</a></nav><section class=\"empty\"><h1>Several cases</h1><p>{} "
                       "cases have an id that begins with <code>{}</code>. Choose one:</p>"
                       "<ul class=\"choices\">{}</ul></section>",
                       address<RouteName::cases>(), cases.size(), prefix, entries),
                  std::nullopt);
}

// The label the pages give this action, or empty when it has no look.
std::string_view actionLabel(const ReviewAction &action) {
  const ActionLook *look = lookOf(action);
  return look ? look->label : std::string_view();
}

// Message pages belong to no section, so neither navigation link is marked current, and they are
// not polled.
std::string renderMessagePage(std::string_view title, std::string_view sentence) {
  return document(title, Section::none,
                  html("<nav class=\"crumbs\"><a href=\"{}\">Cases</a></nav><section "
                       "class=\"empty\"><h1>{}</h1><p>{}</p></section>",
                       address<RouteName::cases>(), title, sentence),
                  std::nullopt);
}

} // namespace kestrova
