#include "app/Pages.h"

#include "app/CaseSummary.h"
#include "app/HTML.h"
#include "app/MediaCaching.h"
#include "app/ReviewActions.h"

namespace kestrova {

namespace {

enum class Section { cases, settings, none };

/// The frame every page shares. `pollURL` and `version` let the script
/// notice changes made elsewhere and refresh the page.
std::string document(std::string_view title, Section section, const HTML &content,
                     const std::optional<Notice> &notice, std::string_view pollURL = {},
                     std::string_view version = {}) {
  auto current = [&](Section link) {
    return link == section ? HTML::literal(" aria-current=\"page\"") : HTML();
  };
  HTML noticeMarkup;
  if (notice)
    noticeMarkup = html("<p class=\"notice {}\" role=\"{}\" tabindex=\"-1\" id=\"notice\">{}</p>",
                        notice->refused ? "notice-refused" : "notice-done",
                        notice->refused ? "alert" : "status", notice->sentence);
  HTML polling;
  if (!pollURL.empty())
    polling = html(" data-poll=\"{}\" data-version=\"{}\"", pollURL, version);
  HTML page = html(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n"
      "<title>{} \u00b7 Kestrova</title>\n"
      "<link rel=\"icon\" href=\"/assets/icon.svg\" type=\"image/svg+xml\">\n"
      "<link rel=\"stylesheet\" href=\"/assets/app.css\">\n"
      "<link rel=\"stylesheet\" href=\"/assets/compare.css\">\n"
      "<script src=\"/assets/app.js\" defer></script>\n"
      "<script src=\"/assets/compare.js\" defer></script>\n</head>\n<body{}>\n"
      "<a class=\"skip\" href=\"#main\">Skip to content</a>\n"
      "<header class=\"bar\"><div class=\"bar-inner\">"
      "<a class=\"brand\" href=\"/cases\"><img src=\"/assets/icon.svg\" alt=\"\" width=\"22\" "
      "height=\"22\">Kestrova</a>"
      "<nav aria-label=\"Sections\"><a href=\"/cases\"{}>Cases</a>"
      "<a href=\"/settings/coding-agents\"{}>Settings</a></nav></div></header>\n"
      "<main id=\"main\">\n{}{}</main>\n"
      "<div class=\"changed\" id=\"changed\" role=\"status\" hidden><span>This page changed "
      "elsewhere.</span> <button type=\"button\" class=\"button\" id=\"reload\">Show the "
      "changes</button></div>\n</body>\n</html>\n",
      title, polling, current(Section::cases), current(Section::settings), noticeMarkup, content);
  return page.string();
}

std::string caseURL(const Uuid &id) { return "/cases/" + id.lowercased(); }

std::string storedName(const EvidenceFile &file) {
  return file.id.lowercased() + "." + file.fileExtension;
}

/// A pull request address as a link when it is a web address, else as text.
HTML pullRequestLink(const std::string &url) {
  if (url.starts_with("https://") || url.starts_with("http://"))
    return html("<a href=\"{}\" rel=\"noreferrer\">{}</a>", url, url);
  return html("<code>{}</code>", url);
}

HTML statePill(const EvidenceCase &evidenceCase) {
  ReviewState state = reviewState(evidenceCase);
  HTML pills = html("<span class=\"pill pill-{}\">{}</span>", keyword(state), label(state));
  if (evidenceCase.isArchived)
    pills += HTML::literal("<span class=\"pill pill-archived\">Archived</span>");
  return pills;
}

/// Repository, branch and ticket, whichever the case has.
HTML placeOf(const EvidenceCase &evidenceCase) {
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

HTML caseEntry(const EvidenceCase &evidenceCase) {
  ReviewState state = reviewState(evidenceCase);
  return html("<li class=\"case{}\"><a class=\"case-link\" href=\"{}\">"
              "<span class=\"case-title\">{}</span>"
              "<span class=\"case-state\">{}</span>"
              "<span class=\"case-place\">{}</span>"
              "<span class=\"case-counts\">{} before \u00b7 {} after</span>"
              "<span class=\"case-time\">Changed <time>{}</time></span></a></li>\n",
              state == ReviewState::waitingForReview ? HTML::literal(" case-waiting") : HTML(),
              caseURL(evidenceCase.id), evidenceCase.title, statePill(evidenceCase),
              placeOf(evidenceCase), itemCount(evidenceCase, EvidenceSlot::before),
              itemCount(evidenceCase, EvidenceSlot::after), formattedDate(evidenceCase.updatedAt));
}

} // namespace

std::string renderCasesPage(const CasesPage &page) {
  if (!page.folder) {
    HTML content = HTML::literal(
        "<header class=\"page-head\"><h1>Cases</h1></header>"
        "<section class=\"empty\"><h2>Choose a cases folder</h2><p>Kestrova and the coding "
        "agent's server share one folder of cases. Choose it in <a "
        "href=\"/settings/coding-agents\">Settings \u2192 Coding Agents</a>.</p></section>");
    return document("Cases", Section::cases, content, page.notice);
  }

  std::vector<const EvidenceCase *> active, archived;
  std::size_t waiting = 0;
  for (const EvidenceCase &evidenceCase : page.listing.cases) {
    (evidenceCase.isArchived ? archived : active).push_back(&evidenceCase);
    if (reviewState(evidenceCase) == ReviewState::waitingForReview)
      ++waiting;
  }

  HTML summary;
  if (waiting == 1)
    summary = HTML::literal("<p class=\"lead\">One case is waiting for your review.</p>");
  else if (waiting > 1)
    summary = html("<p class=\"lead\">{} cases are waiting for your review.</p>", waiting);

  HTML content = html("<header class=\"page-head\"><h1>Cases</h1>"
                      "<p class=\"folder\" title=\"Cases folder\">{}</p>{}</header>\n",
                      page.folder->string(), summary);

  if (active.empty())
    content += HTML::literal(
        "<section class=\"empty\"><h2>No active cases</h2><p>A coding agent starts a case "
        "with <code>create_case</code> before a visual change and adds before and after "
        "captures to it. Connect an agent in <a href=\"/settings/coding-agents\">Settings "
        "\u2192 Coding Agents</a>.</p></section>\n");
  else {
    content += HTML::literal("<ol class=\"cases\" aria-label=\"Active cases\">\n");
    for (const EvidenceCase *evidenceCase : active)
      content += caseEntry(*evidenceCase);
    content += HTML::literal("</ol>\n");
  }

  if (!page.listing.unavailableCaseIDs.empty()) {
    content += HTML::literal("<section class=\"damaged\"><h2>Damaged</h2><p>These case folders "
                             "hold a <code>case.json</code> that cannot be read. Restore each "
                             "from a backup; nothing here changes them.</p><ul>");
    for (const Uuid &id : page.listing.unavailableCaseIDs)
      content += html("<li><code>{}</code></li>",
                      (*page.folder / "KestrovaCases" / id.lowercased()).string());
    content += HTML::literal("</ul></section>\n");
  }

  if (!archived.empty()) {
    content += html("<details class=\"archive\"><summary>Archived <span class=\"count\">{}"
                    "</span></summary><ol class=\"cases\" aria-label=\"Archived cases\">\n",
                    archived.size());
    for (const EvidenceCase *evidenceCase : archived)
      content += caseEntry(*evidenceCase);
    content += HTML::literal("</ol></details>\n");
  }
  return document("Cases", Section::cases, content, page.notice, "/state", page.version);
}

// A case.

namespace {

/// The form of one action on `subject`: the action's fields and the revision
/// the page shows, posted to the action's address. `side` names the item's
/// side for the caption's label.
HTML actionForm(const ReviewAction &action, const ActionSubject &subject, std::string_view side,
                std::string_view shown) {
  const EvidenceCase &evidenceCase = subject.evidenceCase;
  std::string address = caseURL(evidenceCase.id);
  if (action.target == ActionTarget::item)
    address += "/items/" + subject.item->id.lowercased();
  address += "/" + std::string(action.name);
  HTML attributes;
  if (action.confirmation)
    attributes = html(" data-confirm=\"{}\"", action.confirmation(subject));
  HTML fields;
  switch (action.input) {
  case ActionInput::none:
    fields =
        html("<button class=\"{}\" type=\"submit\">{}</button>", action.buttonClass, action.label);
    break;
  case ActionInput::shownMedia:
    fields = html("<input type=\"hidden\" name=\"shown\" value=\"{}\"><button class=\"{}\" "
                  "type=\"submit\">{}</button>",
                  shown, action.buttonClass, action.label);
    break;
  case ActionInput::caption: {
    attributes += HTML::literal(" class=\"caption-form\"");
    std::string itemID = subject.item->id.lowercased();
    fields = html("<label class=\"visually-hidden\" for=\"caption-{}\">{} caption</label>"
                  "<textarea id=\"caption-{}\" name=\"caption\" rows=\"2\" placeholder=\"Add a "
                  "caption\">{}</textarea><button class=\"{}\" type=\"submit\">{}</button>",
                  itemID, side, itemID, subject.item->caption.value_or(""), action.buttonClass,
                  action.label);
    break;
  }
  case ActionInput::file: {
    attributes += HTML::literal(" enctype=\"multipart/form-data\"");
    std::string accept = subject.item->kind == EvidenceKind::video
                             ? ".mp4,.mov,video/mp4,video/quicktime"
                             : ".png,.jpg,.jpeg,.heic,.heif,.gif,.webp,.tif,.tiff,.bmp,image/*";
    fields = html("<label class=\"{} file-button\">{}<input type=\"file\" name=\"file\" "
                  "accept=\"{}\" required data-autosubmit></label><button class=\"{} no-script\" "
                  "type=\"submit\">Upload</button>",
                  action.buttonClass, action.label, accept, action.buttonClass);
    break;
  }
  }
  return html("<form method=\"post\" action=\"{}\"{}><input type=\"hidden\" "
              "name=\"revision\" value=\"{}\">{}</form>",
              address, attributes, evidenceCase.revision.lowercased(), fields);
}

/// The forms of the actions of `target` that `subject` is offered, by the
/// place the page shows them.
std::map<ActionPlace, HTML> offeredForms(ActionTarget target, const ActionSubject &subject,
                                         std::string_view side = {}, std::string_view shown = {}) {
  std::map<ActionPlace, HTML> forms;
  for (const ReviewAction &action : reviewActions())
    if (action.target == target && action.offered(subject))
      forms[action.place] += actionForm(action, subject, side, shown);
  return forms;
}

/// The digests of the stored files the page shows: those found intact.
std::string shownDigests(const CasePage &page) {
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
  if (size != page.imageSizes.end() && size->second.width > columnWidth) {
    HTML candidates;
    for (int width : {MediaInspector::renditionWidths[0], MediaInspector::renditionWidths[1]}) {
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
  if (lazy)
    attributes += HTML::literal(" loading=\"lazy\"");
  return html("<img src=\"{}\"{} alt=\"{}\" decoding=\"async\">",
              renditionAddress(caseID, file, columnWidth), attributes, alt);
}

HTML mediaOf(const CasePage &page, const EvidenceItem &item, std::string_view side, bool lazy) {
  const EvidenceFile &file = item.effectiveFile();
  auto state = page.fileStates.find(file.id);
  StoredFileState fileState =
      state == page.fileStates.end() ? StoredFileState::missing : state->second;
  switch (fileState) {
  case StoredFileState::missing:
    return html("<div class=\"media media-problem\"><p><strong>The stored file is missing."
                "</strong> {} was expected in the case folder. Replace it with the file, or "
                "remove the item.</p></div>",
                storedName(file));
  case StoredFileState::changed:
    return html("<div class=\"media media-problem\"><p><strong>The stored file changed outside "
                "Kestrova.</strong> {} no longer holds the bytes that were added. Replace it "
                "with the intended file, or remove the item.</p></div>",
                storedName(file));
  case StoredFileState::intact:
    break;
  }
  const Uuid &caseID = page.evidenceCase.id;
  constexpr int enlargedWidth = MediaInspector::renditionWidths[2];
  std::string alt = std::string(side) + ": " + file.originalName;
  if (mediaDisplay(file) == MediaDisplay::video)
    return html("<div class=\"media\"><video src=\"{}\" controls preload=\"metadata\" "
                "playsinline aria-label=\"{}\"></video></div>",
                mediaAddress(caseID, file), alt);
  return html(
      "<div class=\"media\"><a class=\"enlarge\" href=\"{}\" data-view=\"{}\" "
      "data-side=\"{}\">{}</a></div>",
      mediaDisplay(file) == MediaDisplay::image ? mediaAddress(caseID, file)
                                                : renditionAddress(caseID, file, enlargedWidth),
      renditionAddress(caseID, file, enlargedWidth), side, displayedImage(page, file, alt, lazy));
}

HTML sideOf(const CasePage &page, const std::optional<EvidenceItem> &item, std::string_view side,
            bool lazy) {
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

  std::map<ActionPlace, HTML> forms = offeredForms(
      ActionTarget::item,
      {.evidenceCase = evidenceCase, .item = &*item, .publicationRunning = page.publicationRunning},
      side);
  HTML caption = forms[ActionPlace::itemCaption];
  if (caption.empty() && item->caption)
    caption = html("<p class=\"caption\">{}</p>", *item->caption);
  if (!forms[ActionPlace::itemTools].empty())
    caption += html("<div class=\"tools\">{}</div>", forms[ActionPlace::itemTools]);

  return html("<figure class=\"side\" id=\"item-{}\"><figcaption class=\"side-label\">{}"
              "</figcaption>{}<div class=\"details\">{}</div>{}</figure>",
              item->id.lowercased(), side, mediaOf(page, *item, side, lazy), details, caption);
}

} // namespace

std::string renderCasePage(const CasePage &page) {
  const EvidenceCase &evidenceCase = page.evidenceCase;
  std::vector<EvidenceComparisonRow> rows = evidenceCase.comparisonRows();

  std::map<ActionPlace, HTML> forms =
      offeredForms(ActionTarget::evidenceCase,
                   {.evidenceCase = evidenceCase, .publicationRunning = page.publicationRunning},
                   {}, shownDigests(page));
  bool editable = evidenceCase.canEdit();

  HTML explanation;
  if (editable && !evidenceCase.hasComparison())
    explanation = HTML::literal("<p class=\"hint\">Approve Comparison appears once the case has "
                                "a complete before/after pair.</p>");
  else if (editable && evidenceCase.status == EvidenceCaseStatus::approved)
    explanation = HTML::literal("<p class=\"hint\">Approved. The agent may publish it to a pull "
                                "request when you ask it to. Any change returns it to "
                                "draft.</p>");
  else if (evidenceCase.isArchived && evidenceCase.status != EvidenceCaseStatus::published)
    explanation = HTML::literal("<p class=\"hint\">Archived cases cannot change. Restore it to "
                                "edit it again; restoring makes it a draft.</p>");

  HTML publication;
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
  if (rows.empty())
    rowsMarkup = HTML::literal("<section class=\"empty\"><h2>No evidence yet</h2><p>The agent "
                               "adds a before capture with <code>add_evidence</code> before "
                               "changing code, and the after capture once the change is "
                               "made.</p></section>");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EvidenceComparisonRow &row = rows[i];
    EvidenceKind kind = row.before ? row.before->kind : row.after->kind;
    rowsMarkup +=
        html("<section class=\"row\" tabindex=\"0\" id=\"row-{}\" aria-label=\"Row "
             "{}, {}\"><h2 class=\"row-title\">Row {} <span>{}</span></h2>"
             "<div class=\"sides\">{}{}</div>{}</section>\n",
             i + 1, i + 1, rawValue(kind), i + 1, kind == EvidenceKind::video ? "Video" : "Image",
             sideOf(page, row.before, "Before", i > 0), sideOf(page, row.after, "After", i > 0),
             rowComparison(evidenceCase, row, page.fileStates, page.differences));
  }

  HTML content = html(
      "<nav class=\"crumbs\" aria-label=\"Breadcrumb\"><a href=\"/cases\">Cases</a></nav>"
      "<header class=\"case-head\"><div class=\"case-heading\"><h1>{}</h1><p class=\"meta\">{}"
      "<span>Changed <time>{}</time></span></p></div><div class=\"states\">{}</div></header>\n"
      "<div class=\"actions\">{}</div>{}{}\n{}<div class=\"rows\">{}</div>\n"
      "<p class=\"keys\"><kbd>\u2191</kbd> <kbd>\u2193</kbd> move between rows \u00b7 "
      "<kbd>Enter</kbd> enlarge \u00b7 <kbd>\u2190</kbd> <kbd>\u2192</kbd> before and after "
      "\u00b7 <kbd>Esc</kbd> close \u00b7 <kbd>1</kbd>\u2013<kbd>4</kbd> compare \u00b7 "
      "<kbd>z</kbd> fit or actual size</p>\n<p class=\"folder\">{}</p>\n"
      "<dialog class=\"viewer\" id=\"viewer\" aria-label=\"Enlarged\"><div class=\"viewer-bar\">"
      "<span class=\"viewer-label\" id=\"viewer-label\"></span><button type=\"button\" "
      "class=\"button button-quiet\" id=\"viewer-close\">Close</button></div>"
      "<img id=\"viewer-image\" alt=\"\"><video id=\"viewer-video\" controls playsinline "
      "hidden></video></dialog>\n",
      evidenceCase.title, placeOf(evidenceCase), formattedDate(evidenceCase.updatedAt),
      statePill(evidenceCase), forms[ActionPlace::caseActions], explanation, publication,
      compareControls(rows), rowsMarkup, page.caseFolder.string());
  return document(evidenceCase.title, Section::cases, content, page.notice,
                  caseURL(evidenceCase.id) + "/state", evidenceCase.revision.lowercased());
}

std::string renderCodingAgentsPage(const CodingAgentsPage &page) {
  HTML folderSection = html(
      "<section class=\"panel\" aria-labelledby=\"folder-title\"><h2 id=\"folder-title\">Cases "
      "folder</h2>{}<form method=\"post\" action=\"/settings/coding-agents/folder\" "
      "class=\"folder-form\"><label for=\"folder\">Folder</label><div class=\"field\">"
      "<input id=\"folder\" name=\"folder\" value=\"{}\" spellcheck=\"false\" "
      "autocomplete=\"off\" required><button class=\"button button-primary\" "
      "type=\"submit\">Choose Folder</button></div><p class=\"hint\">An absolute path, or one "
      "starting with ~/. A missing folder is created. Kestrova and every agent's server must use "
      "the same folder: after choosing another, reconnect the agents with the command below."
      "</p></form></section>\n",
      page.folder
          ? html("<p>Kestrova shows the cases in <code>{}</code>.</p>", page.folder->string())
          : HTML::literal("<p>No cases folder is chosen yet.</p>"),
      page.suggestedFolder);

  HTML agentSections;
  if (page.registration) {
    HTML hosts;
    for (const AgentRegistration::HostCommand &host : page.registration->hostCommands())
      hosts += html("<dt>{}</dt><dd><pre><code>{}</code></pre><button type=\"button\" "
                    "class=\"button button-quiet copy\" data-copy>Copy</button></dd>",
                    host.host, host.command);
    agentSections = html(
        "<section class=\"panel\" aria-labelledby=\"command-title\"><h2 "
        "id=\"command-title\">Server command</h2><p>Agents start Kestrova's MCP server with "
        "this command:</p><div class=\"copyable\"><pre><code>{}</code></pre><button "
        "type=\"button\" class=\"button button-quiet copy\" data-copy>Copy</button></div>"
        "</section>\n"
        "<section class=\"panel\" aria-labelledby=\"json-title\"><h2 id=\"json-title\">"
        "<code>mcpServers</code> block</h2><p>For a host that reads its servers from JSON "
        "settings:</p><div class=\"copyable\"><pre><code>{}</code></pre><button type=\"button\" "
        "class=\"button button-quiet copy\" data-copy>Copy</button></div></section>\n"
        "<section class=\"panel\" aria-labelledby=\"hosts-title\"><h2 id=\"hosts-title\">"
        "Register with a host</h2><dl class=\"hosts\">{}</dl><p class=\"hint\">Then reconnect "
        "or restart the agent so it starts the server with this folder.</p></section>\n",
        page.registration->commandLine(),
        page.registration->mcpServersBlock().serialized(/*pretty=*/true), hosts);
  }

  HTML connection =
      page.agentConnection
          ? html("<p><strong>{}</strong> connected on <time>{}</time>.</p>",
                 page.agentConnection->client, formattedDate(page.agentConnection->connectedAt))
          : HTML::literal("<p>No agent has connected to a server on this folder yet.</p>");

  HTML content =
      html("<header class=\"page-head\"><h1>Settings</h1></header>"
           "<nav class=\"tabs\" aria-label=\"Settings\"><a href=\"/settings/coding-agents\" "
           "aria-current=\"page\">Coding Agents</a></nav>\n{}{}"
           "<section class=\"panel\" aria-labelledby=\"connection-title\"><h2 "
           "id=\"connection-title\">Last agent connection</h2>{}</section>\n",
           folderSection, agentSections, connection);
  return document("Coding Agents", Section::settings, content, page.notice);
}

std::string renderMessagePage(std::string_view title, std::string_view sentence) {
  return document(title, Section::none,
                  html("<nav class=\"crumbs\"><a href=\"/cases\">Cases</a></nav><section "
                       "class=\"empty\"><h1>{}</h1><p>{}</p></section>",
                       title, sentence),
                  std::nullopt);
}

} // namespace kestrova
