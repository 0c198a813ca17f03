/*
 * Runs kestrova's terminal commands: `runTerminalCommand` makes a fresh `Commands`, whose `run`
 * declares every subcommand with CLI11, parses the arguments and keeps the picked command as a
 * closure in `chosen` that runs only after parsing succeeded and the help cases are handled. The
 * reading commands (folder, cases, show, open, doctor, diff) and one subcommand per entry of
 * `reviewActions()` share the `ChangeArguments` and flags declared in `run`, and reach the store
 * through `casesFolder`, which prefers `--cases-directory` over the saved choice. Anything they
 * throw as a `Refusal` or one of the store, reference, folder or file-system errors is turned by
 * `sayingRefusals` into one sentence on standard error, or into a JSON error object on standard
 * output under `--json`. `json_` must be set before the closure runs, since `change`, `diff` and
 * `sayingRefusals` read it.
 */
#include "app/TerminalCommands.h"

#include "app/AgentRegistration.h"
#include "app/AppRoutes.h"
#include "app/AppSettings.h"
#include "app/CaseSummary.h"
#include "app/CompareView.h"
#include "app/DifferenceCache.h"
#include "app/Doctor.h"
#include "app/ImageDifference.h"
#include "app/MediaInspector.h"
#include "app/ReviewActions.h"
#include "app/ReviewMessages.h"
#include "app/ReviewServer.h"
#include "app/TerminalText.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/JSONValue.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>

namespace kestrova {

namespace {

/// Shown under `kestrova --help`, and so in the manual page made from it.
constexpr const char *terminalHelpFooter =
    "Environment:\n"
    "  XDG_CONFIG_HOME       The chosen cases folder is kept in XDG_CONFIG_HOME/kestrova/\n"
    "                        settings.json (HOME/.config when unset).\n"
    "  XDG_CACHE_HOME        Renditions and difference pictures are kept in\n"
    "                        XDG_CACHE_HOME/kestrova (HOME/.cache when unset).\n"
    "  KESTROVA_CACHE_MIB    How large that cache may grow, in MiB (1024 when unset).\n"
    "  KESTROVA_IMAGE_BUDGET_MIB  The most a picture may take decoded, in MiB, as its\n"
    "                        header declares it (256 when unset); larger ones are shown\n"
    "                        by their originals and not compared.\n"
    "  KESTROVA_GITHUB_HOST  The GitHub Enterprise host that doctor checks the accounts of\n"
    "                        (github.com when unset).\n"
    "  PATH                  Where doctor looks for gh, before /usr/local/bin and /usr/bin.\n"
    "  DISPLAY, WAYLAND_DISPLAY  Without either, open prints the address and starts no browser.\n"
    "\n"
    "When something does not work, run kestrova doctor first.";

/// A refusal that has already been put into words; it exits with status 1.
struct Refusal {
  // The whole refusal as the user reads it: written as is on standard error, or as the `message`
  // of the JSON error object.
  std::string sentence;
  /// The refusal's name in a JSON answer.
  std::string code = "refused";
};

// An absent text becomes a default `JSONValue`, so the key stays in the JSON object instead of
// being left out.
JSONValue optionalText(const std::optional<std::string> &text) {
  return text ? JSONValue(*text) : JSONValue();
}

// Formats a date as UTC in ISO 8601 with whole seconds, the form every JSON answer here uses for
// `updatedAt` and `requestedAt`.
std::string isoDate(Date date) {
  // `floor` drops the fraction toward earlier times, so 1.7 seconds becomes 1 and -0.5 becomes -1,
  // which keeps a date from being printed as a later second than it is.
  std::time_t seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // The format makes 20 characters, "1970-01-01T00:00:00Z" for 0, so 32 leaves room for the
  // terminating zero.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The stable keyword for a stored file's state in `show --json`; the terminal text uses its own
// wording instead.
std::string_view fileStateKeyword(StoredFileState state) {
  switch (state) {
  case StoredFileState::intact:
    return "intact";
  case StoredFileState::missing:
    return "missing";
  case StoredFileState::changed:
    return "changed";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

// The summary of a case shared by `cases --json`, `show --json` (which adds to it) and the JSON
// answer of each review action, so all three describe a case with the same keys.
JSONValue summaryJSON(const EvidenceCase &evidenceCase) {
  return JSONValue::object({
      {"id", evidenceCase.id.lowercased()},
      {"title", evidenceCase.title},
      {"ticket", optionalText(evidenceCase.ticket)},
      {"repository", optionalText(evidenceCase.repository)},
      {"branch", optionalText(evidenceCase.branch)},
      {"status", std::string(rawValue(evidenceCase.status))},
      {"reviewState", std::string(keyword(reviewState(evidenceCase)))},
      {"archived", evidenceCase.isArchived},
      {"beforeCount", static_cast<std::int64_t>(itemCount(evidenceCase, EvidenceSlot::before))},
      {"afterCount", static_cast<std::int64_t>(itemCount(evidenceCase, EvidenceSlot::after))},
      {"pullRequest", optionalText(evidenceCase.pullRequest)},
      {"pendingPullRequest", optionalText(evidenceCase.pendingPullRequest)},
      {"revision", evidenceCase.revision.lowercased()},
      {"updatedAt", isoDate(evidenceCase.updatedAt)},
  });
}

// The first 8 characters of the lower-cased id, the form `cases`, `show` and the printed hints
// use; commands take an id or a unique prefix of one, so this can be typed back.
std::string shortID(const Uuid &id) { return id.lowercased().substr(0, 8); }

/// The line of a case in `kestrova cases`.
std::string caseLine(const EvidenceCase &evidenceCase) {
  // A repository "app" with branch "main" gives "app @ main"; a branch alone gives "@ main";
  // neither leaves the place empty and it is not printed.
  std::string place = evidenceCase.repository.value_or("");
  if (evidenceCase.branch)
    place += (place.empty() ? "" : " ") + ("@ " + *evidenceCase.branch);
  std::string state(label(reviewState(evidenceCase)));
  if (evidenceCase.isArchived)
    state += ", archived";
  // `snprintf` never writes past `counts`, whatever the two counts are.
  char counts[48];
  std::snprintf(counts, sizeof counts, "%zu before, %zu after",
                itemCount(evidenceCase, EvidenceSlot::before),
                itemCount(evidenceCase, EvidenceSlot::after));
  // Two lines per case: the short id and title, then a second line indented by ten spaces, the
  // width of the 8-character id and its two spaces, so state, counts, date and place sit under the
  // title.
  std::string line = shortID(evidenceCase.id) + "  " + terminalText(evidenceCase.title) + "\n";
  line += "          " + state + " \u00b7 " + counts + " \u00b7 " +
          formattedDate(evidenceCase.updatedAt);
  if (!place.empty())
    line += " \u00b7 " + terminalText(place);
  return line + "\n";
}

/// What a changing command was given on its command line.
struct ChangeArguments {
  // Every action subcommand binds its arguments to the same instance; that works because `run`
  // requires exactly one subcommand, so only one of them fills it.
  std::string caseReference;
  std::string itemReference;
  std::string text;
  std::string file;
  /// A note's words, joined by single spaces.
  std::vector<std::string> words;
  // Filled only by actions whose input is `ActionInput::changeRequest`.
  std::string requestReference;
};

/// What the case page says of a row's two images once it has compared
/// them: the sentences of the summary its script reads, whether the pixels
/// changed and, when they do, that the sizes differ. Nothing for a row
/// without two images whose stored files are intact, whose sides say why.
std::vector<std::string> rowComparison(const EvidenceCaseStore &store, const Uuid &caseID,
                                       const EvidenceComparisonRow &row, MediaInspector &inspector,
                                       DifferenceCache &differences) {
  // Only rows with an image on both sides are compared; a video row, or a row with one side empty,
  // gets no sentences.
  if (!row.before || !row.after || row.before->kind != EvidenceKind::image ||
      row.after->kind != EvidenceKind::image)
    return {};
  const EvidenceFile &before = row.before->effectiveFile();
  const EvidenceFile &after = row.after->effectiveFile();
  // A missing or changed file is already reported on its side's line, so no comparison is
  // attempted for it.
  if (inspector.state(store, before, caseID) != StoredFileState::intact ||
      inspector.state(store, after, caseID) != StoredFileState::intact)
    return {};
  // No pair of cache keys for these files means nothing can be looked up or computed, so the row
  // says nothing.
  std::optional<DifferenceCache::Pair> files = differencePair(store, caseID, before, after);
  if (!files)
    return {};
  // Computed here when the app has not yet; what it found (a difference, a
  // picture that does not decode or is too large) is then known.
  DifferenceCache::Known known = differences.known(*files);
  // None of the three outcomes is known yet, so the difference is computed once and the cache
  // asked again; the computed value itself is dropped because `known` now reports it.
  if (!known.difference && !known.undecodable && !known.tooLarge) {
    (void)differences.difference(*files);
    known = differences.known(*files);
  }
  JSONValue summary = differenceSummary(caseID, before, after, known);
  std::vector<std::string> sentences;
  // The summary's "sentence" key comes before "sizes"; a key that is absent, not a string or empty
  // is skipped, so a row gets zero, one or two sentences.
  for (std::string_view key : {"sentence", "sizes"})
    if (const JSONValue *sentence = summary[key];
        sentence && sentence->stringValue() && !sentence->stringValue()->empty())
      sentences.emplace_back(*sentence->stringValue());
  return sentences;
}

/// Where a request for changes is, as `kestrova show` says it: "Row 2,
/// after, at 10, 20", or "The whole case".
std::string requestPlace(const EvidenceChangeRequest &request,
                         const std::vector<EvidenceComparisonRow> &rows) {
  // The loop runs only when the request names an item; a request about the whole case, or one
  // whose item is in no row, ends as "The whole case".
  for (std::size_t i = 0; request.evidenceID && i < rows.size(); ++i)
    for (const std::optional<EvidenceItem> *item : {&rows[i].before, &rows[i].after})
      if (*item && (*item)->id == *request.evidenceID) {
        // Rows are counted from 1, as `show` prints them; the side is told by which of the row's
        // two members matched.
        std::string place =
            "Row " + std::to_string(i + 1) + (item == &rows[i].before ? ", before" : ", after");
        // A point at 10, 20 on the after side of row 2 gives "Row 2, after, at 10, 20"; a 40 by 30
        // region there gives "Row 2, after, 40 × 30 at 10, 20".
        if (const std::optional<EvidenceRegion> &region = request.region)
          place += region->isPoint()
                       ? ", at " + std::to_string(region->x) + ", " + std::to_string(region->y)
                       : ", " + std::to_string(region->width) + " \u00d7 " +
                             std::to_string(region->height) + " at " + std::to_string(region->x) +
                             ", " + std::to_string(region->y);
        return place;
      }
  return "The whole case";
}

// The wording `show` prints for a request's state; `show --json` gives `rawValue` of the state
// instead.
std::string_view requestStateLabel(EvidenceChangeRequestState state) {
  switch (state) {
  case EvidenceChangeRequestState::open:
    return "open";
  case EvidenceChangeRequestState::answered:
    return "answered, waiting for your look";
  case EvidenceChangeRequestState::resolved:
    return "resolved";
  }
  return "";
}

// Holds references to the context and both streams, so it must not outlive them;
// `runTerminalCommand` makes one as a temporary for each call.
class Commands {
public:
  Commands(const TerminalContext &context, std::ostream &out, std::ostream &err)
      : context_(context), out_(out), err_(err) {}

  int run(const std::vector<std::string> &arguments);

private:
  // Reading commands.
  void folder(const std::optional<std::string> &chosen, bool json);
  // Lists active cases, or all of them with `all`, and always the damaged case folders.
  void cases(bool all, bool json);
  // Prints one case with its rows, comparisons and requests; refuses through `resolvedCase` when
  // the reference matches no case.
  void show(const std::string &reference, bool json);
  /// Serves the review app until interrupted; the exit status.
  int open(const std::optional<std::string> &caseReference, int port, bool noBrowser);
  /// Runs a review action: reads the case for its revision, makes the
  /// action's store change with it and says what happened.
  void change(const ReviewAction &action, const ChangeArguments &given);
  /// Checks what kestrova and the server need; 0 when all is well, else 1.
  int doctor();
  /// Compares two pictures; 0 when nothing visible changed, 1 when
  /// something did, 2 when either cannot be read as a picture.
  int diff(const std::string &before, const std::string &after, const std::string &output);

  /// Runs a parsed command; a refusal becomes one sentence on standard
  /// error and its exit status.
  int sayingRefusals(const std::function<int()> &command);

  // Throws a `Refusal` when neither the option nor the settings name a folder.
  std::filesystem::path casesFolder() const;
  // A new store on each call, so each call can throw the refusal from `casesFolder`.
  EvidenceCaseStore store() const { return EvidenceCaseStore(casesFolder()); }
  // Resolves the reference against the current listing, then reads that case's manifest.
  EvidenceCase resolvedCase(const EvidenceCaseStore &store, const std::string &reference) const {
    return store.evidenceCase(resolvedCaseID(store.listing(), reference));
  }
  // Makes a path from the command line absolute against the caller's directory and normalises it.
  std::filesystem::path absolute(const std::string &path) const;
  void printRegistration(const std::filesystem::path &folder, bool json);

  // The caller's working directory, home, settings file, environment and display, as the command
  // saw them.
  const TerminalContext &context_;
  std::ostream &out_;
  std::ostream &err_;
  // Bound to `--cases-directory` by `run`; empty means the option was not given.
  std::string casesDirectoryOption_;
  /// Whether the command was asked for JSON, refusals included.
  bool json_ = false;
};

// A relative path joins the current directory when it is known and stays relative otherwise;
// `lexically_normal` then drops "." and "..", so "a/../b" in /home/u becomes /home/u/b, without
// looking at symbolic links or at whether it exists.
std::filesystem::path Commands::absolute(const std::string &path) const {
  std::filesystem::path result(path);
  if (result.is_relative() && context_.currentDirectory)
    result = *context_.currentDirectory / result;
  return result.lexically_normal();
}

// The folder given with `--cases-directory` wins, then the one saved with `kestrova folder`; the
// option's path is not checked here, only made absolute.
std::filesystem::path Commands::casesFolder() const {
  if (!casesDirectoryOption_.empty())
    return absolute(casesDirectoryOption_);
  if (context_.settingsFile)
    if (std::optional<std::filesystem::path> chosen =
            AppSettings(*context_.settingsFile).casesDirectory())
      return *chosen;
  throw Refusal{std::string(noFolderSentence), "noCasesFolder"};
}

// Tells how coding agents reach the server for `folder`: the command line, the `mcpServers` block
// for hosts reading it from their JSON settings, and each host's own registration command.
void Commands::printRegistration(const std::filesystem::path &folder, bool json) {
  AgentRegistration registration{.server = context_.serverExecutable, .casesFolder = folder};
  if (json) {
    JSONValue::Array hosts;
    for (const AgentRegistration::HostCommand &host : registration.hostCommands())
      hosts.push_back(JSONValue::object({{"host", host.host}, {"command", host.command}}));
    // In the JSON answer only the block's `mcpServers` member is kept, since the answer already
    // names it; the text form prints the whole block.
    JSONValue block = registration.mcpServersBlock();
    JSONValue result = JSONValue::object({
        {"casesDirectory", folder.string()},
        {"commandLine", registration.commandLine()},
        {"mcpServers", *block["mcpServers"]},
        {"hostCommands", std::move(hosts)},
    });
    out_ << result.serialized(/*pretty=*/true) << "\n";
    return;
  }
  out_ << "Cases folder: " << terminalText(folder.string()) << "\n\n"
       << "Coding agents start the server with:\n  " << terminalText(registration.commandLine())
       << "\n\n"
       << "For a host that reads mcpServers from its JSON settings:\n"
       << terminalLines(registration.mcpServersBlock().serialized(/*pretty=*/true)) << "\n\n"
       << "Or register it with the host's own command:\n";
  for (const AgentRegistration::HostCommand &host : registration.hostCommands())
    out_ << "  " << host.host << ":\n    " << terminalText(host.command) << "\n";
  out_ << "\nWhen something does not work, run kestrova doctor: it checks gh, its accounts, this "
          "folder, images and these hosts.\n";
}

// Without a DIR it shows the current folder and its registration; with one it saves the choice,
// then shows the registration for it.
void Commands::folder(const std::optional<std::string> &chosen, bool json) {
  if (!chosen) {
    printRegistration(casesFolder(), json);
    return;
  }
  // Checked before the folder is resolved, so nothing is chosen when it cannot be kept.
  if (!context_.settingsFile)
    throw Refusal{"There is no place to keep the choice: neither XDG_CONFIG_HOME nor HOME is an "
                  "absolute folder.",
                  "noSettingsFile"};
  std::filesystem::path folder =
      chosenCasesFolder(*chosen, context_.currentDirectory, context_.home);
  // Saved before anything is printed, so the printed registration always names the folder now in
  // use.
  AppSettings(*context_.settingsFile).setCasesDirectory(folder);
  if (!json)
    out_ << "Kestrova now uses this cases folder. Reconnect agents with the command below.\n\n";
  printRegistration(folder, json);
}

void Commands::cases(bool all, bool json) {
  // `shown` holds pointers into `listing.cases`, valid while `listing` lives in this call.
  EvidenceCaseListing listing = store().listing();
  std::vector<const EvidenceCase *> shown;
  for (const EvidenceCase &evidenceCase : listing.cases)
    if (all || !evidenceCase.isArchived)
      shown.push_back(&evidenceCase);
  if (json) {
    JSONValue::Array cases, damaged;
    for (const EvidenceCase *evidenceCase : shown)
      cases.push_back(summaryJSON(*evidenceCase));
    // Damaged folders are listed whether or not `--all` was given.
    for (const Uuid &id : listing.unavailableCaseIDs)
      damaged.emplace_back(id.lowercased());
    out_ << JSONValue::object({{"cases", std::move(cases)}, {"damagedCaseIDs", std::move(damaged)}})
                .serialized(/*pretty=*/true)
         << "\n";
    return;
  }
  // Nothing shown and nothing damaged: the cases in the listing, if any, are all archived, so
  // their count is the archived count; with `--all` the listing must be empty and the count is 0.
  if (shown.empty() && listing.unavailableCaseIDs.empty()) {
    // Three archived cases and no active ones print "No active cases; 3 archived (kestrova cases
    // --all).".
    std::size_t archived = listing.cases.size();
    out_ << (archived
                 ? "No active cases; " + std::to_string(archived) +
                       " archived (kestrova cases --all).\n"
                 : std::string("No cases yet. A coding agent creates them with create_case.\n"));
    return;
  }
  for (const EvidenceCase *evidenceCase : shown)
    out_ << caseLine(*evidenceCase);
  // A damaged folder gets a line of its own with the full id, since there is no title to show.
  for (const Uuid &id : listing.unavailableCaseIDs)
    out_ << shortID(id) << "  Damaged: case.json cannot be read (" << id.lowercased() << ")\n";
}

void Commands::show(const std::string &reference, bool json) {
  EvidenceCaseStore store = this->store();
  EvidenceCase evidenceCase = resolvedCase(store, reference);
  MediaInspector inspector;
  // The path a stored item's file has in this case's folder, given only in the JSON answer.
  auto fileFor = [&](const EvidenceItem &item) {
    return store.storedFilePath(item.effectiveFile(), evidenceCase.id);
  };
  std::vector<EvidenceComparisonRow> rows = evidenceCase.comparisonRows();
  // Comparisons the app made are kept in the user's cache, and those made
  // here are kept for it.
  DifferenceCache differences(RenditionCache::inUserCache());
  std::vector<std::vector<std::string>> comparisons;
  for (const EvidenceComparisonRow &row : rows)
    comparisons.push_back(rowComparison(store, evidenceCase.id, row, inspector, differences));
  if (json) {
    JSONValue::Array items, rowValues;
    for (const EvidenceItem &item : evidenceCase.evidence) {
      const EvidenceFile &file = item.effectiveFile();
      items.push_back(JSONValue::object({
          {"id", item.id.lowercased()},
          {"slot", std::string(rawValue(item.slot))},
          {"kind", std::string(rawValue(item.kind))},
          {"origin", std::string(rawValue(item.origin))},
          {"caption", optionalText(item.caption)},
          {"edited", item.edited.has_value()},
          {"originalName", file.originalName},
          {"byteCount", file.byteCount},
          {"file", fileFor(item).string()},
          {"fileState",
           std::string(fileStateKeyword(inspector.state(store, file, evidenceCase.id)))},
      }));
    }
    // `comparisons` was filled in the order of `rows`, so the same index pairs a row with its
    // sentences.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const EvidenceComparisonRow &row = rows[i];
      JSONValue::Array comparison(comparisons[i].begin(), comparisons[i].end());
      rowValues.push_back(JSONValue::object(
          {{"before", row.before ? JSONValue(row.before->id.lowercased()) : JSONValue()},
           {"after", row.after ? JSONValue(row.after->id.lowercased()) : JSONValue()},
           {"comparison", std::move(comparison)}}));
    }
    JSONValue result = summaryJSON(evidenceCase);
    result.set("folder", store.caseFolder(evidenceCase.id).string());
    result.set("items", std::move(items));
    result.set("rows", std::move(rowValues));
    // The `changeRequests` key is added only when the case has requests.
    if (!evidenceCase.changeRequests.empty()) {
      JSONValue::Array requests;
      for (const EvidenceChangeRequest &request : evidenceCase.changeRequests)
        requests.push_back(JSONValue::object({
            {"id", request.id.lowercased()},
            {"note", request.note},
            {"state", std::string(rawValue(request.state))},
            {"item",
             request.evidenceID ? JSONValue(request.evidenceID->lowercased()) : JSONValue()},
            {"place", requestPlace(request, rows)},
            {"requestedAt", isoDate(request.requestedAt)},
        }));
      result.set("changeRequests", std::move(requests));
    }
    out_ << result.serialized(/*pretty=*/true) << "\n";
    return;
  }

  // The text form: a header with title, state and details, then each row with both sides, then the
  // requests and a hint of what to do next.
  std::string state(label(reviewState(evidenceCase)));
  if (evidenceCase.isArchived)
    state += ", archived";
  out_ << terminalText(evidenceCase.title) << "\n  " << state;
  for (const std::optional<std::string> *detail :
       {&evidenceCase.repository, &evidenceCase.branch, &evidenceCase.ticket})
    if (*detail)
      out_ << " \u00b7 " << terminalText(**detail);
  out_ << "\n  Case " << evidenceCase.id.lowercased() << ", updated "
       << formattedDate(evidenceCase.updatedAt) << "\n  Folder "
       << terminalText(store.caseFolder(evidenceCase.id).string()) << "\n";
  if (evidenceCase.pullRequest)
    out_ << "  Published to " << terminalText(*evidenceCase.pullRequest) << "\n";
  if (evidenceCase.pendingPullRequest)
    out_ << "  Publication pending for " << terminalText(*evidenceCase.pendingPullRequest)
         << ": the agent should call publish_case again with that pull request.\n";
  if (rows.empty())
    out_ << "\nNo evidence yet.\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EvidenceComparisonRow &row = rows[i];
    // The kind is taken from the before side when there is one, else from the after side.
    EvidenceKind kind = row.before ? row.before->kind : row.after->kind;
    out_ << "\nRow " << i + 1 << " (" << rawValue(kind) << ")\n";
    for (const std::optional<EvidenceItem> *side : {&row.before, &row.after}) {
      // "after " is padded to the width of "before" so the ids of both sides line up.
      const char *slot = side == &row.before ? "before" : "after ";
      if (!*side) {
        out_ << "  " << slot << "  (empty)\n";
        continue;
      }
      const EvidenceItem &item = **side;
      const EvidenceFile &file = item.effectiveFile();
      out_ << "  " << slot << "  " << shortID(item.id) << "  " << terminalText(file.originalName)
           << ", " << formattedByteCount(file.byteCount);
      if (item.edited)
        out_ << ", edited";
      // A missing or changed stored file is marked in capitals on its side's line; an intact one
      // adds nothing.
      switch (inspector.state(store, file, evidenceCase.id)) {
      case StoredFileState::intact:
        break;
      case StoredFileState::missing:
        out_ << ", FILE MISSING";
        break;
      case StoredFileState::changed:
        out_ << ", FILE CHANGED OUTSIDE KESTROVA";
        break;
      }
      out_ << "\n";
      if (item.caption)
        out_ << "          \u201c" << terminalText(*item.caption) << "\u201d\n";
    }
    for (const std::string &sentence : comparisons[i])
      out_ << "  " << sentence << "\n";
  }
  if (!evidenceCase.changeRequests.empty()) {
    out_ << "\nRequests for changes\n";
    for (const EvidenceChangeRequest &request : evidenceCase.changeRequests)
      out_ << "  " << shortID(request.id) << "  " << requestPlace(request, rows) << " \u00b7 "
           << requestStateLabel(request.state) << "\n          \u201c" << terminalText(request.note)
           << "\u201d\n";
  }
  // The resolve hint shows whenever any request is unresolved; the approve hint only for a case
  // waiting for review with no open request.
  if (evidenceCase.hasUnresolvedChangeRequests())
    out_ << "\nResolve one with: kestrova resolve-request " << shortID(evidenceCase.id)
         << " REQUEST\n";
  if (reviewState(evidenceCase) == ReviewState::waitingForReview &&
      !evidenceCase.hasOpenChangeRequests())
    out_ << "\nApprove it with: kestrova approve " << shortID(evidenceCase.id) << "\n";
}

// Builds the app's configuration and options from the context, then serves until interrupted and
// returns the app's exit status.
int Commands::open(const std::optional<std::string> &caseReference, int port, bool noBrowser) {
  ReviewRoutes::Configuration configuration{.settingsFile = context_.settingsFile,
                                            .home = context_.home,
                                            .serverExecutable = context_.serverExecutable};
  // A browser opens only when neither `--no-browser` was given nor the display is missing; the
  // reason sentence is set only in the second case, as `withoutBrowser` expects.
  ReviewAppOptions options{.port = port,
                           .opensBrowser = !noBrowser && context_.hasDisplay,
                           .withoutBrowser =
                               noBrowser || context_.hasDisplay
                                   ? std::string()
                                   : "No browser was started: there is no graphical session here "
                                     "(neither DISPLAY nor WAYLAND_DISPLAY is set).",
                           .json = json_};
  // Without a chosen folder the app still opens, on the page where one is
  // chosen.
  try {
    // Read here so that a missing folder can change the first page instead of refusing.
    configuration.casesFolder = casesFolder();
  } catch (const Refusal &) {
    // A case cannot be found without a folder, so the refusal stands when one was named.
    if (caseReference)
      throw;
    options.path = address<RouteName::codingAgents>();
  }
  // A named case opens on its own page, which replaces the default path.
  if (caseReference)
    options.path = address<RouteName::casePage>(resolvedCaseID(store().listing(), *caseReference));
  return runReviewApp(configuration, options, out_, err_);
}

// Fills an `ActionRequest` with what the action's target and input ask for, runs the action's
// store operation and prints its sentence, with the next case waiting for review when the action
// asks for it.
void Commands::change(const ReviewAction &action, const ChangeArguments &given) {
  EvidenceCaseStore store = this->store();
  // A damaged folder has no manifest, so no revision is read and the sentence gets no cases before
  // or after.
  if (action.target == ActionTarget::damagedFolder) {
    // No manifest to read: the folder is named among the damaged ones.
    const ActionRequest request{.caseID = resolvedCaseID(store.listing(), given.caseReference),
                                .revision = {}};
    action.operation(store, request);
    const std::string sentence =
        action.terminalSentence({.request = request, .before = nullptr, .after = nullptr});
    if (json_)
      out_ << JSONValue::object({{"message", sentence}, {"caseID", request.caseID.lowercased()}})
                  .serialized(/*pretty=*/true)
           << "\n";
    else
      out_ << sentence << "\n";
    return;
  }
  // Read first so the change is made with the revision just read and the sentence can compare the
  // case before and after it.
  EvidenceCase before = resolvedCase(store, given.caseReference);
  ActionRequest request{.caseID = before.id, .revision = before.revision};
  if (action.target == ActionTarget::item)
    request.itemID = resolvedItemID(before, given.itemReference);
  if (action.input == ActionInput::caption)
    request.caption = given.text;
  if (action.input == ActionInput::file)
    request.file = absolute(given.file);
  // Note words "fix", "the" and "colour" become "fix the colour".
  if (action.input == ActionInput::note) {
    std::string note;
    for (const std::string &word : given.words)
      note += (note.empty() ? "" : " ") + word;
    request.note = note;
    // `--item` ties the note to one item; without it the request is about the whole case.
    if (!given.itemReference.empty())
      request.noteItemID = resolvedItemID(before, given.itemReference);
  }
  if (action.input == ActionInput::changeRequest)
    request.changeRequestID = resolvedChangeRequestID(before, given.requestReference);
  // The order the reviewer goes through is the listing's before the
  // change, which moves the changed case to the top.
  const EvidenceCaseListing listing =
      action.opensNextWaiting ? store.listing() : EvidenceCaseListing{};
  EvidenceCase after = action.operation(store, request).value();
  std::string sentence =
      action.terminalSentence({.request = request, .before = &before, .after = &after});
  // The next case is looked up in the listing read before the change, with `after.id` passed to
  // `nextCaseWaitingForReview`.
  if (action.opensNextWaiting) {
    if (const EvidenceCase *next = nextCaseWaitingForReview(listing, after.id))
      sentence += " Next waiting for review: \u201c" + next->title + "\u201d (kestrova show " +
                  shortID(next->id) + ").";
    else
      sentence += " No other case waits for review.";
  }
  if (json_)
    out_ << JSONValue::object({{"message", sentence}, {"case", summaryJSON(after)}})
                .serialized(/*pretty=*/true)
         << "\n";
  else
    out_ << terminalText(sentence) << "\n";
}

// Runs the doctor's checks and prints each one's line, or the whole report as JSON.
int Commands::doctor() {
  DoctorSetup setup;
  setup.environment = context_.environment;
  setup.serverExecutable = context_.serverExecutable;
  // A missing folder leaves `casesFolder` unset in the setup.
  try {
    setup.casesFolder = casesFolder();
  } catch (const Refusal &) {
    // Having no folder is one of the findings.
  }
  std::vector<DoctorCheck> checks = doctorChecks(setup);
  if (json_)
    out_ << doctorReport(checks).serialized(/*pretty=*/true) << "\n";
  else
    for (const DoctorCheck &check : checks)
      out_ << terminalLines(doctorLine(check)) << "\n";
  return doctorPassed(checks) ? exitSuccess : exitRefused;
}

// Compares two picture files given on the command line, not items in a store, and optionally
// writes the drawn difference as PNG.
int Commands::diff(const std::string &before, const std::string &after, const std::string &output) {
  // Each failure returns `exitUsage`: under `--json` it is an error object with code "unreadable"
  // on standard output, otherwise a sentence on standard error.
  auto fail = [&](const std::string &sentence) {
    if (json_)
      out_ << JSONValue::object(
                  {{"error", JSONValue::object({{"code", "unreadable"}, {"message", sentence}})}})
                  .serialized(/*pretty=*/true)
           << "\n";
    else
      err_ << terminalText(sentence) << "\n";
    return int(exitUsage);
  };
  // Both paths are checked before decoding; the reason is the check's own error, else "not a file"
  // for something that exists, such as a folder, else "no such file".
  for (const std::string &file : {before, after}) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
      return fail(terminalText(file) + " cannot be read: " +
                  (error                                  ? error.message()
                   : std::filesystem::exists(file, error) ? std::string("not a file")
                                                          : std::string("no such file")) +
                  ".");
  }
  std::optional<ImageDifference> difference;
  std::string picture;
  try {
    // Without `--output` only the difference is measured; with it, the picture is drawn too and
    // its PNG bytes kept for writing.
    if (output.empty()) {
      difference = imageDifference(before, after, DifferenceSettings{});
    } else if (std::optional<DifferencePicture> drawn =
                   differencePicture(before, after, DifferenceSettings{})) {
      difference = std::move(drawn->difference);
      picture = std::move(drawn->png);
    }
  } catch (const std::exception &error) {
    return fail(std::string("The pictures could not be compared: ") + error.what());
  }
  // Neither call gave a result, which is taken as a file that does not decode as a picture.
  if (!difference)
    return fail("Either " + terminalText(before) + " or " + terminalText(after) +
                " is not a picture Kestrova can read.");
  // The PNG is written only after a successful comparison, replacing any file there; the stream is
  // checked after `close` so a failed final write is reported.
  if (!output.empty()) {
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << picture;
    file.close();
    if (!file)
      return fail("The difference picture could not be written to " + terminalText(output) + ".");
  }
  if (json_) {
    out_ << toJSON(*difference).serialized(/*pretty=*/true) << "\n";
  } else {
    out_ << changeSentence(*difference) << "\n";
    if (difference->sizesDiffer())
      out_ << sizesSentence(*difference) << "\n";
    // One line per region with its size and corner; a moved region also gives its offset, as in
    // "by 4,0".
    for (const PixelRegion &region : difference->regions) {
      out_ << "  " << regionKindName(region.kind) << " " << region.width << "\u00d7"
           << region.height << " at " << region.x << "," << region.y;
      if (region.kind == RegionKind::moved)
        out_ << " by " << region.dx << "," << region.dy;
      out_ << "\n";
    }
  }
  // 1 when something visible changed and 0 when not, the statuses the command's help promises.
  return difference->changed() ? 1 : 0;
}

// `arguments` holds the words after the program name; CLI11 gets them back with "kestrova" in
// front.
int Commands::run(const std::vector<std::string> &arguments) {
  CLI::App app("Kestrova: review, approve and archive the before/after evidence cases that "
               "coding agents collect.",
               "kestrova");
  std::string folderChoice;
  ChangeArguments given;
  bool json = false, all = false;

  // Declared on the program, so it goes before the command name or, through `fallthrough`, after
  // it.
  app.add_option("--cases-directory", casesDirectoryOption_,
                 "Use this cases folder instead of the one chosen with \"kestrova folder\"")
      ->option_text("DIR");
  // Taken before the command as well as after it (where each command's own
  // help lists it).
  app.add_flag("--json", json, "Print JSON for scripts, refusals included");
  // Exactly one command per run, which the shared `ChangeArguments` and `chosen` depend on.
  app.require_subcommand(1);
  // Options the command does not know are passed to the program, so `--cases-directory` and
  // `--json` work after the command name too.
  app.fallthrough();
  app.set_version_flag("-V,--version", "kestrova " KESTROVA_VERSION);

  // Callbacks run while CLI11 parses, so they only pick the command; it runs after the help cases
  // are handled and `json_` is set.
  std::function<void()> chosen;
  // Gives each reading command its own `--json`, bound to the same flag as the program's, so
  // either place sets it.
  auto reading = [&](CLI::App *command) {
    command->add_flag("--json", json, "Print JSON for scripts");
    return command;
  };
  // Adds the required CASE argument, bound to the one shared case reference.
  auto withCase = [&](CLI::App *command) {
    command->add_option("CASE", given.caseReference, "Case id or a unique prefix of it")
        ->required();
    return command;
  };

  CLI::App *folder = reading(app.add_subcommand(
      "folder", "Show the cases folder and how agents connect to it, or choose another"));
  // Its `count` tells a DIR that was not given from one that was.
  CLI::Option *folderDIR =
      folder->add_option("DIR", folderChoice, "Folder to use from now on (created when missing)");
  folder->callback([&] {
    chosen = [&] {
      this->folder(folderDIR->count() ? std::optional(folderChoice) : std::nullopt, json);
    };
  });

  std::string openCase;
  int port = 0;
  bool noBrowser = false;
  CLI::App *open = reading(app.add_subcommand("open", "Open the review app in the browser"));
  CLI::Option *openCaseOption =
      open->add_option("CASE", openCase, "Open this case (id or a unique prefix of it)");
  // Ports outside 0 to 65535 are refused while parsing, before anything is bound; 0 leaves the
  // choice to the system.
  open->add_option("--port", port, "Listen on this port of 127.0.0.1 (default: any free port)")
      ->check(CLI::Range(0, 65535))
      ->option_text("PORT");
  open->add_flag("--no-browser", noBrowser, "Print the address without opening a browser");
  // The exit status `open` returns, read after the command runs; it stays `exitSuccess` unless
  // `open` ran.
  int openStatus = exitSuccess;
  open->callback([&] {
    chosen = [&] {
      openStatus = this->open(openCaseOption->count() ? std::optional(openCase) : std::nullopt,
                              port, noBrowser);
    };
  });

  CLI::App *cases = reading(app.add_subcommand("cases", "List the active cases"));
  cases->add_flag("--all", all, "Include archived cases");
  cases->callback([&] { chosen = [&] { this->cases(all, json); }; });

  CLI::App *show = withCase(reading(app.add_subcommand("show", "Show a case and its evidence")));
  show->callback([&] { chosen = [&] { this->show(given.caseReference, json); }; });

  CLI::App *doctor = reading(app.add_subcommand(
      "doctor", "Check gh, its accounts, the cases folder, images and the agents' hosts"));
  int doctorStatus = exitSuccess;
  doctor->callback([&] { chosen = [&] { doctorStatus = this->doctor(); }; });

  std::string diffBefore, diffAfter, diffOutput;
  CLI::App *diff = reading(app.add_subcommand(
      "diff", "Compare two pictures: exit 0 when nothing visible changed, 1 when something did, "
              "2 when a file cannot be read as a picture"));
  diff->add_option("BEFORE", diffBefore, "The picture before")->required();
  diff->add_option("AFTER", diffAfter, "The picture after")->required();
  diff->add_option("--output", diffOutput,
                   "Write the difference picture (PNG) here: the after picture inside outlined "
                   "regions, the rest dimmed");
  int diffStatus = exitSuccess;
  diff->callback(
      [&] { chosen = [&] { diffStatus = this->diff(diffBefore, diffAfter, diffOutput); }; });

  // One subcommand per review action; its arguments follow the action's target and input, all
  // bound to the shared `given`.
  for (const ReviewAction &action : reviewActions()) {
    CLI::App *command = withCase(
        reading(app.add_subcommand(std::string(action.name), std::string(action.summary))));
    if (action.target == ActionTarget::item)
      command->add_option("ITEM", given.itemReference, "Item id or a unique prefix of it")
          ->required();
    if (action.input == ActionInput::caption)
      command->add_option("TEXT", given.text, "The caption; an empty text removes it")->required();
    if (action.input == ActionInput::file)
      command->add_option("FILE", given.file, "The edited image or video")->required();
    if (action.input == ActionInput::note) {
      command->add_option("NOTE", given.words, "What the agent should change")->required();
      command->add_option("--item", given.itemReference,
                          "The item the request is about (id or a unique prefix); without it, "
                          "the whole case");
    }
    if (action.input == ActionInput::changeRequest)
      command->add_option("REQUEST", given.requestReference, "Request id or a unique prefix of it")
          ->required();
    // The address is copied into each closure, so each command keeps its own action rather than
    // the loop variable, which ends with its iteration.
    const ReviewAction *picked = &action;
    command->callback([&, picked] { chosen = [&, picked] { change(*picked, given); }; });
  }

  // A command of its own, so that `kestrova help show` works like `kestrova show --help`.
  std::string helpTopic;
  CLI::App *help = app.add_subcommand("help", "Show this help, or the help of one command");
  CLI::Option *helpTopicOption =
      help->add_option("COMMAND", helpTopic, "The command to show the help of");

  // Set last, so that only the program's own help shows it.
  app.footer(terminalHelpFooter);

  // Without a command, and with the help command, the help goes to
  // standard output as --help's does.
  if (arguments.empty()) {
    // No arguments at all is not an error: the program's help goes to standard output with
    // success.
    out_ << app.help();
    return exitSuccess;
  }

  // CLI11 would call an unknown word a missing subcommand or an extra
  // argument; the first word that is no option's value names the command.
  for (auto argument = arguments.begin(); argument != arguments.end(); ++argument) {
    // The folder after `--cases-directory` is skipped, so a folder named "show" is not taken for a
    // command; with no folder after it, CLI11 reports the missing value.
    if (*argument == "--cases-directory") {
      if (++argument == arguments.end())
        break;
      continue;
    }
    // Any other option, including the form with "=", is not a command name.
    if (argument->starts_with("-"))
      continue;
    // `kestrova --json shwo x` stops here with "Unknown command: shwo." instead of CLI11's
    // wording.
    const std::vector<CLI::App *> known =
        app.get_subcommands([&](CLI::App *command) { return command->get_name() == *argument; });
    if (known.empty()) {
      err_ << "Unknown command: " << terminalText(*argument) << ". Run kestrova --help.\n";
      return exitUsage;
    }
    break;
  }

  // The pointers point into `arguments`, which outlives the parse.
  std::vector<const char *> argv = {"kestrova"};
  for (const std::string &argument : arguments)
    argv.push_back(argument.c_str());
  try {
    // `--help` and `--version` end the parse with `CLI::Success`, which `app.exit` prints; a
    // `ParseError` is printed by `app.exit` too, but the status is always `exitUsage`.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::Success &success) {
    return app.exit(success, out_, err_);
  } catch (const CLI::ParseError &error) {
    app.exit(error, out_, err_);
    return exitUsage;
  }

  // The help command wins over running anything; a topic must be a command's exact name.
  if (help->parsed()) {
    if (!helpTopicOption->count()) {
      // Once a command was chosen, CLI11 would show its help instead.
      app.clear();
      out_ << app.help();
      return exitSuccess;
    }
    const std::vector<CLI::App *> topic =
        app.get_subcommands([&](CLI::App *command) { return command->get_name() == helpTopic; });
    if (topic.empty()) {
      err_ << "Unknown command: " << terminalText(helpTopic) << ". Run kestrova --help.\n";
      return exitUsage;
    }
    // The topic's help with "kestrova" as the program name in its usage line.
    out_ << topic.front()->help("kestrova");
    return exitSuccess;
  }

  // Set here, after parsing, so it holds whether `--json` came before or after the command.
  json_ = json;
  return sayingRefusals([&] {
    chosen();
    // Only the command that ran can change one of the three statuses, so the first that is not
    // `exitSuccess` is its status; the other commands end with `exitSuccess`.
    return openStatus != exitSuccess   ? openStatus
           : diffStatus != exitSuccess ? diffStatus
                                       : doctorStatus;
  });
}

// The store, reference and folder errors get their sentence from `message` and their JSON code
// from `what()`; other exceptions are not caught here.
int Commands::sayingRefusals(const std::function<int()> &command) {
  Refusal refusal;
  try {
    return command();
  } catch (const Refusal &thrown) {
    refusal = thrown;
  } catch (const EvidenceCaseStoreError &error) {
    refusal = {message(error), error.what()};
  } catch (const CaseReferenceError &error) {
    refusal = {message(error), error.what()};
  } catch (const FolderChoiceError &error) {
    refusal = {message(error), error.what()};
  } catch (const std::filesystem::filesystem_error &error) {
    // A file-system error names its reason and first path, as in "The file system refused:
    // Permission denied (/data/cases)."
    refusal = {"The file system refused: " + error.code().message() + " (" +
                   error.path1().string() + ").",
               "fileSystem"};
  }
  if (!json_) {
    err_ << terminalText(refusal.sentence) << "\n";
    return exitRefused;
  }
  // Scripts read every refusal from standard output, with one status.
  out_ << JSONValue::object({{"error", JSONValue::object({{"code", refusal.code},
                                                          {"message", refusal.sentence}})}})
              .serialized(/*pretty=*/true)
       << "\n";
  return exitRefused;
}

} // namespace

// A fresh `Commands` per call, so options bound during one parse never carry into another.
int runTerminalCommand(const std::vector<std::string> &arguments, const TerminalContext &context,
                       std::ostream &out, std::ostream &err) {
  return Commands(context, out, err).run(arguments);
}

} // namespace kestrova
