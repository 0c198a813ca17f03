/*
 * Answers the review app's HTTP requests. respond matches the method and path to a named route and
 * hands it to a handler, and each handler opens a fresh EvidenceCaseStore on the cases folder for
 * that request. Changes come in as POST forms and are answered with 303 redirects carrying ?done=
 * or ?refused= words, and noticeOf turns those words back into sentences on the next page. The
 * configured folder is state shared between requests: handlers read a copy under mutex_, and
 * chooseFolder is the one handler that writes it. Media, renditions and difference pictures go
 * through inspector_ and differences_, with entity tags so a browser can revalidate and get a 304.
 */
#include "app/ReviewRoutes.h"

#include "app/AppAssets.h"
#include "app/AppRoutes.h"
#include "app/AppSettings.h"
#include "app/CaseSummary.h"
#include "app/DamagedFolders.h"
#include "app/HTTPText.h"
#include "app/MediaCaching.h"
#include "app/Pages.h"
#include "app/ReviewActions.h"
#include "app/ReviewMessages.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/store/EvidenceMediaValidator.h"
#include "kit/store/ProcessLiveness.h"
#include "kit/support/JSONValue.h"
#include "kit/support/Text.h"

#include <algorithm>
#include <vector>

namespace kestrova {

namespace {

using Code = EvidenceCaseStoreError::Code;

// The document becomes the body; the content type is left at AppResponse's default.
AppResponse page(std::string document, int status = 200) {
  AppResponse response;
  response.status = status;
  response.body = std::move(document);
  return response;
}

// 303 makes the browser follow a POST with a GET of the location, so reloading the resulting page
// does not send the form again.
AppResponse redirect(std::string location) {
  AppResponse response;
  response.status = 303;
  response.location = std::move(location);
  response.contentType = "text/plain; charset=utf-8";
  return response;
}

AppResponse notFound() {
  return page(renderMessagePage("Not found", "There is nothing at this address."), 404);
}

// Compact serialisation, used for the small state answers that pages poll.
AppResponse json(const JSONValue &value) {
  AppResponse response;
  response.contentType = "application/json";
  response.body = value.serialized(/*pretty=*/false);
  return response;
}

/// What `?done=` words say once a change went through, on the page of the
/// case `shown` when there is one.
std::optional<std::string> doneSentence(std::string_view word, const EvidenceCase *shown) {
  // A word naming a review action is worded by that action: against the shown case when there is
  // one, otherwise as its fixed doneSentence.
  if (const ReviewAction *action = reviewActionDone(word))
    return shown ? action->pageSentence(*shown) : std::string(action->doneSentence);
  if (word == "unchanged")
    return "Nothing needed to change.";
  if (word == "folder")
    return "Cases folder chosen. Reconnect the agents with the command below.";
  return std::nullopt;
}

/// What `?refused=` words say; only known words are shown, so an address
/// cannot put text of its own on a page.
std::optional<std::string> refusedSentence(std::string_view word) {
  // Checked before the general name lookup so that a stale revision gets the page wording, not the
  // store's general sentence.
  if (word == std::string_view(EvidenceCaseStoreError::name(Code::staleRevision)))
    return "The case changed since the page was shown, so nothing was changed. This is the case "
           "as it is now.";
  if (std::optional<Code> code = EvidenceCaseStoreError::codeNamed(word))
    return message(EvidenceCaseStoreError(*code));
  // chooseFolder sends folder errors as "folder-" followed by the code's what() text. Each known
  // code is rebuilt and compared until one matches.
  for (FolderChoiceError::Code code : FolderChoiceError::allCodes)
    if (word == "folder-" + std::string(FolderChoiceError(code).what()))
      return message(FolderChoiceError(code));
  if (word == "upload")
    return "Choose a file to upload.";
  if (word == "fileSystem")
    return "The file system refused the change. Check that the cases folder is writable.";
  if (word == "settings")
    return "The choice cannot be kept: neither XDG_CONFIG_HOME nor HOME is an absolute folder.";
  return std::nullopt;
}

// A done word takes precedence, and refused is looked at only when done gave no sentence. If
// neither word is known there is no notice at all, and withdrawn, next and item are then ignored.
std::optional<Notice> noticeOf(const AppRequest &request, const EvidenceCase *shown = nullptr) {
  std::optional<Notice> notice;
  if (auto done = request.query.find("done"); done != request.query.end())
    if (std::optional<std::string> sentence = doneSentence(done->second, shown))
      notice = Notice{.refused = false, .sentence = *sentence};
  if (auto refused = request.query.find("refused"); !notice && refused != request.query.end())
    if (std::optional<std::string> sentence = refusedSentence(refused->second))
      notice = Notice{.refused = true, .sentence = *sentence};
  if (!notice)
    return notice;
  // The withdrawn-approval and no-next clauses are added only to a success notice, never to a
  // refusal.
  if (auto withdrawn = request.query.find("withdrawn");
      !notice->refused && withdrawn != request.query.end() && withdrawn->second == "approval")
    notice->sentence += " " + std::string(approvalWithdrawnSentence);
  if (auto next = request.query.find("next");
      !notice->refused && next != request.query.end() && next->second == "none")
    notice->sentence += " No other case waits for review.";
  // Ties the notice to an item so the page can place it beside that item. An id that does not
  // parse leaves item empty.
  if (auto item = request.query.find("item"); item != request.query.end())
    notice->item = Uuid::parse(item->second);
  return notice;
}

/// The file of the case, original or edited, stored under `name`.
const EvidenceFile *storedFile(const EvidenceCase &evidenceCase, std::string_view name) {
  // Searches each item's original and, when present, its edited file. A name counts only when its
  // extension has a known kind, so a recorded file of any other kind is never found or served.
  for (const EvidenceItem &item : evidenceCase.evidence)
    for (const EvidenceFile *file : {&item.original, item.edited ? &*item.edited : nullptr})
      if (file && file->storedName() == name && kind(file->fileExtension))
        return file;
  return nullptr;
}

/// The `shown=` count of the Cases page: a whole number of cases, at least
/// one; anything else is the default.
std::size_t shownCount(std::string_view text) {
  // Digits only. Empty text gives 0 and so the default, and any other character, as in "-5" or
  // "1e3", gives the default at once. For "25", count goes 2, then 25. Once count passes a
  // million, the next digit returns the default, which keeps the multiplication far from overflow.
  std::size_t count = 0;
  for (char c : text) {
    if (!isASCIIDigit(c) || count > 1'000'000)
      return CasesPage::defaultShownCases;
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  return count == 0 ? CasesPage::defaultShownCases : count;
}

/// The cases in the order the Cases page lists them: active ones, then the
/// archive, each newest first.
std::vector<const EvidenceCase *> pageOrder(const EvidenceCaseListing &listing) {
  // Two passes over the listing, unarchived cases first and archived second. Within each group the
  // listing's own order is kept.
  std::vector<const EvidenceCase *> order;
  for (bool archived : {false, true})
    for (const EvidenceCase &evidenceCase : listing.cases)
      if (evidenceCase.isArchived == archived)
        order.push_back(&evidenceCase);
  return order;
}

/// A case named by the beginning of its id, as the command line names them:
/// one match is a redirect to its page, several are a page to choose from.
AppResponse caseByPrefix(const EvidenceCaseListing &listing, std::string_view prefix) {
  // resolvedCaseID throws when the prefix matches no case or several. Only ambiguity goes on to
  // the choice page; any other reference error is a 404.
  try {
    return redirect(address<RouteName::casePage>(resolvedCaseID(listing, prefix)));
  } catch (const CaseReferenceError &error) {
    if (error.code() != CaseReferenceError::Code::ambiguousCase)
      return notFound();
  }
  // Matching ignores case, since both the prefix and each id are lowercased. Matches keep page
  // order, and the page is sent with status 300, Multiple Choices.
  std::string lowered = asciiLowercased(prefix);
  std::vector<EvidenceCase> matches;
  for (const EvidenceCase *evidenceCase : pageOrder(listing))
    if (evidenceCase->id.lowercased().starts_with(lowered))
      matches.push_back(*evidenceCase);
  return page(renderCaseChoicePage(prefix, matches), 300);
}

} // namespace

// keptFiles reads configuration_, and differences_ takes inspector_'s renditions. C++ initialises
// members in declaration order, so this works only if configuration_ and inspector_ are declared
// before the members that use them.
ReviewRoutes::ReviewRoutes(Configuration configuration)
    : configuration_(std::move(configuration)), inspector_(keptFiles()),
      differences_(inspector_.renditions()) {}

RenditionCache ReviewRoutes::keptFiles() const {
  // A configured rendition folder wins; without one, renditions are kept in the user's cache.
  return configuration_.renditionFolder ? RenditionCache(configuration_.renditionFolder)
                                        : RenditionCache::inUserCache();
}

std::optional<std::filesystem::path> ReviewRoutes::casesFolder() const {
  // Returns a copy taken under the lock, because chooseFolder may replace the folder while another
  // request is running.
  std::lock_guard lock(mutex_);
  return configuration_.casesFolder;
}

AppResponse ReviewRoutes::respond(const AppRequest &request) {
  std::optional<MatchedRoute> matched = matchedRoute(request.method, request.path);
  if (!matched) {
    // For a path that matches no route, a method other than GET, HEAD or POST gets 405; anything
    // else is a 404.
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST")
      return page(renderMessagePage("Not allowed", "Kestrova answers only GET and POST."), 405);
    return notFound();
  }
  return respond(request, *matched);
}

AppResponse ReviewRoutes::respond(const AppRequest &request, const MatchedRoute &route) {
  switch (route.name()) {
  case RouteName::home:
    return redirect(address<RouteName::cases>());
  case RouteName::asset:
    if (std::optional<ServedAsset> asset = servedAsset(route["name"])) {
      // The name holds the content's digest: the name is the tag, and the
      // browser keeps the answer for good.
      AppResponse response;
      // Entity tags are quoted strings in HTTP, so the bare name is wrapped in quotes.
      response.entityTag = "\"" + route["name"] + "\"";
      response.cacheControl = keptForGood;
      // When the browser already holds this tag, it gets a bodiless 304.
      if (namesEntityTag(request.ifNoneMatch, response.entityTag)) {
        response.status = 304;
        return response;
      }
      response.contentType = std::string(asset->contentType);
      response.body = std::string(asset->content);
      return response;
    }
    return notFound();
  case RouteName::cases:
    return casesPage(request);
  case RouteName::listingState:
    return listingState();
  case RouteName::casePage:
    return casePage(request, route["case"]);
  case RouteName::caseState:
    return caseState(route["case"]);
  case RouteName::caseAction:
    return change(request, route["case"], std::nullopt, route["action"]);
  case RouteName::itemAction:
    return change(request, route["case"], route["item"], route["action"]);
  case RouteName::media:
    return media(request, route["case"], route["file"], std::nullopt);
  case RouteName::rendition:
    // Only widths listed in renditionWidths are served. The comparison is on text, so "0320" or
    // any unlisted width is a 404.
    for (int width : MediaInspector::renditionWidths)
      if (route["width"] == std::to_string(width))
        return media(request, route["case"], route["file"], width);
    return notFound();
  case RouteName::difference:
    return difference(request, route["case"], route["before"], route["after"]);
  case RouteName::differenceSummary:
    return differenceState(route["case"], route["before"], route["after"]);
  case RouteName::settings:
    return redirect(address<RouteName::codingAgents>());
  case RouteName::codingAgents:
    return codingAgentsPage(request);
  case RouteName::chooseFolder:
    return chooseFolder(request);
  }
  // Reached only for a route name outside the enumerators.
  return notFound();
}

AppResponse ReviewRoutes::casesPage(const AppRequest &request) {
  CasesPage model;
  model.folder = casesFolder();
  model.notice = noticeOf(request);
  model.now = Date::now();
  if (auto search = request.query.find("q"); search != request.query.end())
    model.search = search->second;
  if (auto status = request.query.find("status"); status != request.query.end())
    model.status = caseStatusFilter(status->second).value_or(CaseStatusFilter::all);
  if (auto shown = request.query.find("shown"); shown != request.query.end())
    model.shown = shownCount(shown->second);
  if (model.folder) {
    // The version is that of the listing shown, as `/state` computes it, so
    // the page refreshes only once something changed after it was read.
    model.version = "unavailable";
    try {
      model.listing = EvidenceCaseStore(*model.folder).listing();
      model.version = listingVersion(model.listing);
      model.emptyCaseFolders =
          emptyCaseFolders(EvidenceCaseStore(*model.folder), model.listing.unavailableCaseIDs);
    } catch (const EvidenceCaseStoreError &error) {
      // A store error replaces any notice from the query with a refusal, and the page still
      // renders without a listing.
      model.notice = Notice{.refused = true, .sentence = message(error)};
    } catch (const std::filesystem::filesystem_error &) {
      // Other file system failures are reported with the folder-unavailable sentence.
      model.notice = Notice{.refused = true,
                            .sentence = message(EvidenceCaseStoreError(Code::folderUnavailable))};
    }
  }
  return page(renderCasesPage(model));
}

AppResponse ReviewRoutes::listingState() {
  std::optional<std::filesystem::path> folder = casesFolder();
  // The version is "none" without a folder, "unavailable" when any exception occurs, and otherwise
  // the listing's version.
  std::string version = "none";
  if (folder) {
    try {
      version = listingVersion(EvidenceCaseStore(*folder).listing());
    } catch (const std::exception &) {
      version = "unavailable";
    }
  }
  return json(JSONValue::object({{"version", version}}));
}

AppResponse ReviewRoutes::caseState(const std::string &caseID) {
  std::optional<std::filesystem::path> folder = casesFolder();
  std::optional<Uuid> id = Uuid::parse(caseID);
  // The version stays "missing" when there is no folder, the id does not parse, or reading the
  // case throws for any reason. Otherwise it is the case's revision in lowercase.
  std::string version = "missing";
  if (folder && id) {
    try {
      version = EvidenceCaseStore(*folder).evidenceCase(*id).revision.lowercased();
    } catch (const std::exception &) {
    }
  }
  return json(JSONValue::object({{"version", version}}));
}

AppResponse ReviewRoutes::casePage(const AppRequest &request, const std::string &caseID) {
  std::optional<std::filesystem::path> folder = casesFolder();
  std::optional<Uuid> id = Uuid::parse(caseID);
  if (!folder)
    return redirect(address<RouteName::cases>());
  EvidenceCaseStore store(*folder);
  EvidenceCaseListing listing;
  try {
    listing = store.listing();
  } catch (const std::exception &) {
    // Without a listing the page still shows the case, with no neighbours.
  }
  // Text that is not a full id is taken as the beginning of one, so short ids from the command
  // line work in the address bar.
  if (!id)
    return caseByPrefix(listing, caseID);
  CasePage model;
  try {
    model.evidenceCase = store.evidenceCase(*id);
  } catch (const EvidenceCaseStoreError &error) {
    // Only a missing case gets 404. Any other store error is a 200 page carrying that error's
    // sentence.
    if (error.code() == Code::caseNotFound)
      return page(renderMessagePage("Case not found",
                                    "This case is not in the cases folder. It may have been "
                                    "removed, or Kestrova shows another folder."),
                  404);
    return page(renderMessagePage("Case unavailable", message(error)));
  }
  model.caseFolder = store.caseFolder(*id);
  // Each item is judged by its effective file. Image sizes are read only for intact files that are
  // not shown as video.
  for (const EvidenceItem &item : model.evidenceCase.evidence) {
    const EvidenceFile &file = item.effectiveFile();
    StoredFileState state = inspector_.state(store, file, model.evidenceCase.id);
    model.fileStates[file.id] = state;
    if (state == StoredFileState::intact && mediaDisplay(file) != MediaDisplay::video)
      if (std::optional<ImageSize> size = inspector_.imageSize(store, file, model.evidenceCase.id))
        model.imageSizes[file.id] = *size;
  }
  // Running only when an attempt is recorded and isRunning, given the case folder, says it is
  // still going.
  model.publicationRunning =
      model.evidenceCase.publicationAttempt &&
      isRunning(*model.evidenceCase.publicationAttempt, store.caseFolder(model.evidenceCase.id));
  model.differences = rowDifferences(model.evidenceCase, model.fileStates, store, differences_);
  model.notice = noticeOf(request, &model.evidenceCase);
  model.now = Date::now();
  // Neighbours come from page order. If the listing could not be read, or does not hold this case,
  // there is no previous or next.
  std::vector<const EvidenceCase *> order = pageOrder(listing);
  auto shown = std::find_if(order.begin(), order.end(), [&](const EvidenceCase *evidenceCase) {
    return evidenceCase->id == *id;
  });
  if (shown != order.end()) {
    if (shown != order.begin())
      model.previous = CasePage::Neighbour{(*(shown - 1))->id, (*(shown - 1))->title};
    if (shown + 1 != order.end())
      model.next = CasePage::Neighbour{(*(shown + 1))->id, (*(shown + 1))->title};
  }
  return page(renderCasePage(model));
}

namespace {

/// The revision a change form carries: the one the page showed.
std::optional<Uuid> formRevision(const AppRequest &request) {
  // Returns nullopt when the field is absent or does not parse; callers answer that with
  // incompleteForm.
  auto field = request.form.find("revision");
  return field == request.form.end() ? std::nullopt : Uuid::parse(field->second);
}

AppResponse incompleteForm() {
  return page(renderMessagePage("Incomplete form",
                                "The form did not say which version of the case it showed."),
              400);
}

} // namespace

AppResponse ReviewRoutes::change(const AppRequest &request, const std::string &caseID,
                                 const std::optional<std::string> &itemID,
                                 const std::string &name) {
  std::optional<std::filesystem::path> folder = casesFolder();
  std::optional<Uuid> id = Uuid::parse(caseID);
  std::optional<Uuid> item = itemID ? Uuid::parse(*itemID) : std::nullopt;
  std::optional<Uuid> revision = formRevision(request);
  if (!folder)
    return redirect(address<RouteName::cases>());
  // An item id that does not parse is a 404, just like a bad case id.
  if (!id || (itemID && !item))
    return notFound();
  // Damaged-folder actions are looked up first and only at case level. They need no revision and
  // redirect to wherever damagedFolderChange says.
  if (const ReviewAction *action =
          itemID ? nullptr : reviewAction(name, ActionTarget::damagedFolder))
    return redirect(damagedFolderChange(*action, EvidenceCaseStore(*folder), *id));
  // Every other action must carry the revision the page showed.
  if (!revision)
    return incompleteForm();
  const ReviewAction *action =
      reviewAction(name, itemID ? ActionTarget::item : ActionTarget::evidenceCase);
  if (!action)
    return notFound();
  // Back to the item the change was made on, with the outcome beside its
  // controls, unless the change removes it.
  std::string anchor = item ? "&item=" + item->lowercased() + "#item-" + item->lowercased() : "";
  // An action that needs a file but was given none goes back with refused=upload.
  if (action->input == ActionInput::file && !request.upload)
    return redirect(address<RouteName::casePage>(*id) + "?refused=upload" + anchor);

  ActionRequest asked{.caseID = *id, .revision = *revision, .file = request.upload};
  if (item)
    asked.itemID = *item;
  if (auto caption = request.form.find("caption"); caption != request.form.end())
    asked.caption = caption->second;
  if (action->input == ActionInput::note) {
    auto note = request.form.find("note");
    asked.note = note == request.form.end() ? std::string() : note->second;
    // An item the form names that is no id at all is no item of the case.
    if (auto about = request.form.find("item");
        about != request.form.end() && !about->second.empty())
      asked.noteItemID = Uuid::parse(about->second).value_or(Uuid{});
  }
  // Actions on a change request need a request id that parses; otherwise the form is treated as
  // incomplete.
  if (action->input == ActionInput::changeRequest) {
    auto named = request.form.find("request");
    std::optional<Uuid> requestID =
        named == request.form.end() ? std::nullopt : Uuid::parse(named->second);
    if (!requestID)
      return incompleteForm();
    asked.changeRequestID = *requestID;
  }
  // The shown field carries the digests of the media the page displayed, parsed by
  // parsedShownDigests.
  if (action->input == ActionInput::shownMedia) {
    auto shown = request.form.find("shown");
    if (shown == request.form.end())
      return incompleteForm();
    asked.shownDigests = parsedShownDigests(shown->second);
  }
  const EvidenceCaseStore store(*folder);
  std::string done(action->doneWord);
  // The order the reviewer goes through is the listing's before the
  // change, which moves the changed case to the top.
  EvidenceCaseListing listing;
  // The listing is read only for actions that move on to the next waiting case. A failed read
  // leaves it empty, which means there is no next case.
  if (action->opensNextWaiting) {
    try {
      listing = store.listing();
    } catch (const std::exception &) {
    }
  }
  try {
    // The case as the page showed it, when it still is: what the change
    // withdrew is told against it. A newer case makes the change fail.
    std::optional<EvidenceCase> shown;
    if (EvidenceCase read = store.evidenceCase(*id); read.revision == *revision)
      shown = std::move(read);
    // If the operation returns a case still at the form's revision, nothing was written, so the
    // word becomes "unchanged". Otherwise, a case that matched the page is compared with the
    // result to tell whether approval was withdrawn.
    std::optional<EvidenceCase> after = action->operation(store, asked);
    if (after && after->revision == *revision)
      done = "unchanged";
    else if (shown && after && withdrewApproval(*action, *shown, *after))
      done += "&withdrawn=approval";
  } catch (const EvidenceCaseStoreError &error) {
    // A case that is gone goes to the Cases page, because its own page would be a 404.
    if (error.code() == EvidenceCaseStoreError::Code::caseNotFound)
      return redirect(address<RouteName::cases>() + "?refused=caseNotFound");
    // The error's what() text becomes the refused word. refusedSentence shows a sentence only for
    // words it knows.
    return redirect(address<RouteName::casePage>(*id) + "?refused=" + error.what() + anchor);
  } catch (const std::filesystem::filesystem_error &) {
    return redirect(address<RouteName::casePage>(*id) + "?refused=fileSystem" + anchor);
  }
  if (action->removesItem)
    anchor.clear();
  if (action->opensNextWaiting) {
    // On to the next case waiting for review, which says what was done;
    // with none left, the page stays and says so.
    if (const EvidenceCase *next = nextCaseWaitingForReview(listing, *id))
      return redirect(address<RouteName::casePage>(next->id) + "?done=" + done);
    // With no waiting case left, the word here is always "approved". next=none makes noticeOf add
    // the sentence that no other case waits.
    return redirect(address<RouteName::casePage>(*id) + "?done=approved&next=none");
  }
  return redirect(address<RouteName::casePage>(*id) + "?done=" + done + anchor);
}

AppResponse ReviewRoutes::media(const AppRequest &request, const std::string &caseID,
                                const std::string &fileName, std::optional<int> width) {
  std::optional<std::filesystem::path> folder = casesFolder();
  std::optional<Uuid> id = Uuid::parse(caseID);
  // The id in the address must already be in lowercase form; any other spelling of the same id is
  // a 404.
  if (!folder || !id || id->lowercased() != caseID)
    return notFound();
  EvidenceCaseStore store(*folder);
  const EvidenceFile *file = nullptr;
  EvidenceCase evidenceCase;
  try {
    evidenceCase = store.evidenceCase(*id);
    // Only a file the manifest records is served, by its stored name.
    file = storedFile(evidenceCase, fileName);
  } catch (const std::exception &) {
    return notFound();
  }
  // Videos have no renditions, so asking one for a width is a 404.
  if (!file || (width && mediaDisplay(*file) == MediaDisplay::video))
    return notFound();
  auto named = request.query.find("sha256");
  bool namesDigest = named != request.query.end();
  // A sha256 in the query must equal the recorded digest. When it does, the address names fixed
  // content and can be kept for good; without it, the browser asks each time.
  if (namesDigest && named->second != file->sha256)
    return notFound();

  AppResponse response;
  // Width 0 stands for the original in the entity tag, so the original and each rendition have
  // separate tags.
  response.entityTag = entityTag(*file, width.value_or(0));
  response.cacheControl = namesDigest ? keptForGood : askedEachTime;
  // The copy the browser holds was checked when it was sent.
  if (namesEntityTag(request.ifNoneMatch, response.entityTag)) {
    response.status = 304;
    return response;
  }
  // Status 409 is used only when the inspector finds the stored bytes changed. Any other failure
  // to serve the file is a 404.
  auto refused = [&] {
    if (inspector_.state(store, *file, *id) != StoredFileState::changed)
      return notFound();
    return page(renderMessagePage("Changed outside Kestrova",
                                  "This stored file no longer holds the bytes that were added, so "
                                  "Kestrova does not show it."),
                409);
  };
  if (width) {
    std::optional<std::string> jpeg = inspector_.rendition(store, *file, *id, *width);
    // A picture too large to decode is not handed to the browser either;
    // its original stays a download.
    if (!jpeg && mediaDisplay(*file) == MediaDisplay::image &&
        !inspector_.tooLargeToDecode(store, *file, *id)) {
      // No rendition could be made (a full disk, say): the browser is given
      // the original, which it can show as well, and keeps nothing (an
      // answer without an entity tag is not stored), so it asks again.
      response.file = inspector_.openVerified(store, *file, *id);
      if (!response.file)
        return refused();
      response.entityTag.clear();
      response.contentType = std::string(contentType(*file));
      return response;
    }
    // This is reached for a missing rendition when the original cannot stand in, for instance an
    // image too large to decode.
    if (!jpeg)
      return refused();
    response.contentType = "image/jpeg";
    response.body = std::move(*jpeg);
    return response;
  }
  // openVerified yields a file only when the stored bytes check out; otherwise the answer comes
  // from refused.
  response.file = inspector_.openVerified(store, *file, *id);
  if (!response.file)
    return refused();
  response.contentType = std::string(contentType(*file));
  return response;
}

namespace {

/// Two stored images of a case, named by a difference address, both with
/// the bytes that were recorded for them.
struct NamedPair {
  EvidenceCaseStore store;
  Uuid caseID;
  EvidenceFile before, after;
  DifferenceCache::Pair files;
};

// Both names must be files the manifest records, neither shown as video, and both intact. Any
// failure returns nullopt, and the callers turn that into a 404.
std::optional<NamedPair> namedPair(const std::optional<std::filesystem::path> &folder,
                                   MediaInspector &inspector, const std::string &caseID,
                                   const std::string &beforeName, const std::string &afterName) {
  std::optional<Uuid> id = Uuid::parse(caseID);
  if (!folder || !id || id->lowercased() != caseID)
    return std::nullopt;
  EvidenceCaseStore store(*folder);
  EvidenceCase evidenceCase;
  try {
    evidenceCase = store.evidenceCase(*id);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  const EvidenceFile *before = storedFile(evidenceCase, beforeName);
  const EvidenceFile *after = storedFile(evidenceCase, afterName);
  if (!before || !after || mediaDisplay(*before) == MediaDisplay::video ||
      mediaDisplay(*after) == MediaDisplay::video ||
      inspector.state(store, *before, *id) != StoredFileState::intact ||
      inspector.state(store, *after, *id) != StoredFileState::intact)
    return std::nullopt;
  std::optional<DifferenceCache::Pair> files = differencePair(store, *id, *before, *after);
  if (!files)
    return std::nullopt;
  // The pair keeps its own copies of the store and of both file records, so it does not depend on
  // evidenceCase, which is local.
  return NamedPair{
      .store = store, .caseID = *id, .before = *before, .after = *after, .files = *files};
}

} // namespace

AppResponse ReviewRoutes::difference(const AppRequest &request, const std::string &caseID,
                                     const std::string &beforeName, const std::string &afterName) {
  std::optional<NamedPair> pair =
      namedPair(casesFolder(), inspector_, caseID, beforeName, afterName);
  // The pair's name in the difference cache; without one the answer is a 404.
  std::optional<std::string> name = pair ? differences_.name(pair->files) : std::nullopt;
  if (!name)
    return notFound();
  // The address names stored files, not their digests: the browser asks
  // each time, and the tag, made of the digests, tells when it holds the
  // picture already.
  AppResponse response;
  response.entityTag = "\"" + *name + "\"";
  response.cacheControl = askedEachTime;
  if (namesEntityTag(request.ifNoneMatch, response.entityTag)) {
    response.status = 304;
    return response;
  }
  std::optional<std::string> png = differences_.picture(pair->files);
  // The cache may still fail to give a picture, and then the answer is a 404.
  if (!png)
    return notFound();
  response.contentType = "image/png";
  response.body = std::move(*png);
  return response;
}

AppResponse ReviewRoutes::differenceState(const std::string &caseID, const std::string &beforeName,
                                          const std::string &afterName) {
  std::optional<NamedPair> pair =
      namedPair(casesFolder(), inspector_, caseID, beforeName, afterName);
  if (!pair)
    return notFound();
  DifferenceCache::Known known = differences_.known(pair->files);
  // When nothing is known yet about the pair, its computation is queued and the summary reports
  // what is known now.
  if (!known.difference && !known.undecodable && !known.tooLarge)
    differences_.computeLater(pair->files);
  return json(differenceSummary(pair->caseID, pair->before, pair->after, known));
}

AppResponse ReviewRoutes::codingAgentsPage(const AppRequest &request) {
  CodingAgentsPage model;
  Configuration configuration;
  {
    std::lock_guard lock(mutex_);
    // Copies the configuration under the lock, then works on the copy without holding it.
    configuration = configuration_;
  }
  model.folder = configuration.casesFolder;
  model.notice = noticeOf(request);
  if (model.folder) {
    // A registration and the current folder are offered only when a folder is chosen. Without one,
    // the suggestion is a Kestrova folder in home, when home is known.
    model.registration =
        AgentRegistration{.server = configuration.serverExecutable, .casesFolder = *model.folder};
    model.suggestedFolder = model.folder->string();
    try {
      // If the listing cannot be read, the agent connection is simply left out.
      model.agentConnection = EvidenceCaseStore(*model.folder).listing().agentConnection;
    } catch (const std::exception &) {
    }
  } else if (configuration.home) {
    model.suggestedFolder = (*configuration.home / "Kestrova").string();
  }
  return page(renderCodingAgentsPage(model));
}

AppResponse ReviewRoutes::chooseFolder(const AppRequest &request) {
  auto field = request.form.find("folder");
  Configuration configuration;
  {
    std::lock_guard lock(mutex_);
    configuration = configuration_;
  }
  // Without a settings file the choice cannot be kept, so it is refused before the folder is
  // examined.
  if (!configuration.settingsFile)
    return redirect(address<RouteName::codingAgents>() + "?refused=settings");
  std::filesystem::path folder;
  try {
    // A missing form field is passed on as an empty string.
    folder = chosenCasesFolder(field == request.form.end() ? "" : field->second, std::nullopt,
                               configuration.home);
    // The folder is saved before the shared configuration changes, so if saving throws, requests
    // keep seeing the old folder.
    AppSettings(*configuration.settingsFile).setCasesDirectory(folder);
  } catch (const FolderChoiceError &error) {
    return redirect(address<RouteName::codingAgents>() + "?refused=folder-" +
                    std::string(error.what()));
  } catch (const std::filesystem::filesystem_error &) {
    return redirect(address<RouteName::codingAgents>() + "?refused=fileSystem");
  }
  {
    std::lock_guard lock(mutex_);
    // The new folder is written under the lock, so other requests see either the old folder or the
    // new one.
    configuration_.casesFolder = folder;
  }
  return redirect(address<RouteName::codingAgents>() + "?done=folder");
}

} // namespace kestrova
