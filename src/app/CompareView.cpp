/*
 * Builds the comparison part of the case page and the JSON that the page's script reads.
 * rowDifferences runs first: for each image row whose two stored files are intact, it collects
 * what the DifferenceCache already knows and queues unknown pairs for computation. rowComparison
 * then renders each row from that map. differenceSummary answers the script's later queries and
 * checks the same cases in the same order. Pairs are keyed by the ids of each side's effective
 * file.
 */
#include "app/CompareView.h"

#include "app/AppRoutes.h"

namespace kestrova {

namespace {

// An id absent from the map counts as missing, so a file the caller never checked is reported as
// missing rather than intact.
StoredFileState stateOf(const std::map<Uuid, StoredFileState> &fileStates,
                        const EvidenceFile &file) {
  auto found = fileStates.find(file.id);
  return found == fileStates.end() ? StoredFileState::missing : found->second;
}

/// "the before file is missing", or absent when it is intact.
std::optional<std::string> fileProblem(StoredFileState state, std::string_view side) {
  switch (state) {
  case StoredFileState::intact:
    return std::nullopt;
  case StoredFileState::missing:
    return "the " + std::string(side) + " file is missing";
  case StoredFileState::changed:
    return "the " + std::string(side) + " file changed outside Kestrova";
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

constexpr std::string_view undecodable = "a file does not decode as an image";

HTML problemNote(std::string_view reason) {
  return html("<p class=\"difference difference-unavailable\">No difference can be shown: {}.</p>",
              reason);
}

/// What the page says of the sizes: that they differ, that large pictures
/// were compared reduced; empty when neither.
std::string sizeNotes(const ImageDifference &difference) {
  // The reduction note comes first; when both notes apply they are joined with ". ".
  std::string notes = reductionSentence(difference);
  if (difference.sizesDiffer())
    notes += (notes.empty() ? "" : ". ") + sizesSentence(difference);
  return notes;
}

/// "Too large to compare (16384×16384)".
std::string tooLargeSentence(const std::pair<int, int> &size) {
  // Uses the multiplication sign U+00D7 between width and height.
  return "Too large to compare (" + std::to_string(size.first) + "\u00d7" +
         std::to_string(size.second) + ")";
}

/// The changes as the script reads them: each region's box, kind, a move's
/// `dx` and `dy`, and its fingerprint, as `kestrova diff --json` gives them.
JSONValue regionList(const ImageDifference &difference) {
  // Takes the difference's full JSON and keeps only its "regions" member, so the page and the JSON
  // output describe regions alike; without that member an empty array is returned.
  JSONValue whole = toJSON(difference);
  const JSONValue *regions = whole["regions"];
  return regions ? *regions : JSONValue::array();
}

/// What the colours of the Difference picture mean, shown in that mode only.
HTML differenceKey() {
  return HTML::literal(
      "<p class=\"difference-key\"><span class=\"swatch swatch-added\"></span>added pixels "
      "<span class=\"swatch swatch-removed\"></span>removed pixels "
      "<span class=\"swatch swatch-changed\"></span>a change "
      "<span class=\"swatch swatch-moved\"></span>a block moved; outside the outlines the "
      "after picture is dimmed</p>");
}

} // namespace

std::optional<FilePair> filePair(const EvidenceComparisonRow &row) {
  // A row with one side only has nothing to compare.
  if (!row.before || !row.after)
    return std::nullopt;
  // Uses each side's effective file, so the pair key follows whichever file is effective.
  return FilePair{row.before->effectiveFile().id, row.after->effectiveFile().id};
}

std::optional<DifferenceCache::Pair> differencePair(const EvidenceCaseStore &store,
                                                    const Uuid &caseID, const EvidenceFile &before,
                                                    const EvidenceFile &after) {
  // Building a media URL can fail in the store or in the filesystem. Either failure yields no
  // pair, so rowDifferences leaves the row out and rowComparison shows it as not decoding.
  try {
    return DifferenceCache::Pair{.before = store.mediaURL(before, caseID),
                                 .beforeDigest = before.sha256,
                                 .after = store.mediaURL(after, caseID),
                                 .afterDigest = after.sha256};
  } catch (const EvidenceCaseStoreError &) {
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error &) {
    return std::nullopt;
  }
}

std::map<FilePair, DifferenceCache::Known>
rowDifferences(const EvidenceCase &evidenceCase, const std::map<Uuid, StoredFileState> &fileStates,
               const EvidenceCaseStore &store, DifferenceCache &differences) {
  std::map<FilePair, DifferenceCache::Known> found;
  for (const EvidenceComparisonRow &row : evidenceCase.comparisonRows()) {
    std::optional<FilePair> pair = filePair(row);
    // Only the before side's kind is checked.
    if (!pair || row.before->kind != EvidenceKind::image)
      continue;
    const EvidenceFile &before = row.before->effectiveFile();
    const EvidenceFile &after = row.after->effectiveFile();
    // Missing or changed files are left out, since rowComparison reports them from their file
    // state without consulting the map.
    if (stateOf(fileStates, before) != StoredFileState::intact ||
        stateOf(fileStates, after) != StoredFileState::intact)
      continue;
    std::optional<DifferenceCache::Pair> files =
        differencePair(store, evidenceCase.id, before, after);
    if (!files)
      continue;
    DifferenceCache::Known known = differences.known(*files);
    // Nothing is known yet, so the pair is queued for the cache to compute. The entry still goes
    // into the map, so the row renders as pending rather than as undecodable.
    if (!known.difference && !known.undecodable && !known.tooLarge)
      differences.computeLater(*files);
    found[*pair] = known;
  }
  return found;
}

HTML compareControls(const std::vector<EvidenceComparisonRow> &rows) {
  bool hasImagePair = std::any_of(rows.begin(), rows.end(), [](const EvidenceComparisonRow &row) {
    return row.before && row.after && row.before->kind == EvidenceKind::image;
  });
  // A page with no image pair gets no controls at all.
  if (!hasImagePair)
    return {};
  // The bar starts hidden for the script to show; both zoom buttons declare the key z.
  return HTML::literal("<div class=\"compare-bar\" id=\"compare-bar\" hidden>"
                       "<div class=\"segmented\" role=\"group\" aria-label=\"Compare\">"
                       "<button type=\"button\" data-mode=\"side-by-side\" aria-pressed=\"true\" "
                       "aria-keyshortcuts=\"1\">Side by side</button>"
                       "<button type=\"button\" data-mode=\"swipe\" aria-pressed=\"false\" "
                       "aria-keyshortcuts=\"2\">Swipe</button>"
                       "<button type=\"button\" data-mode=\"overlay\" aria-pressed=\"false\" "
                       "aria-keyshortcuts=\"3\">Overlay</button>"
                       "<button type=\"button\" data-mode=\"difference\" aria-pressed=\"false\" "
                       "aria-keyshortcuts=\"4\">Difference</button></div>"
                       "<div class=\"segmented\" role=\"group\" aria-label=\"Zoom\">"
                       "<button type=\"button\" data-zoom=\"fit\" aria-pressed=\"true\" "
                       "aria-keyshortcuts=\"z\">Fit</button>"
                       "<button type=\"button\" data-zoom=\"actual\" aria-pressed=\"false\" "
                       "aria-keyshortcuts=\"z\">Actual size</button></div></div>\n");
}

HTML rowComparison(const EvidenceCase &evidenceCase, const EvidenceComparisonRow &row,
                   const std::map<Uuid, StoredFileState> &fileStates,
                   const std::map<FilePair, DifferenceCache::Known> &differences) {
  std::optional<FilePair> pair = filePair(row);
  // A row with a side missing gets no comparison text.
  if (!pair)
    return {};
  const EvidenceFile &before = row.before->effectiveFile();
  const EvidenceFile &after = row.after->effectiveFile();
  std::optional<std::string> beforeProblem = fileProblem(stateOf(fileStates, before), "before");
  std::optional<std::string> afterProblem = fileProblem(stateOf(fileStates, after), "after");

  // Videos get no computed difference: only a Play both button, or nothing when either file has a
  // problem.
  if (row.before->kind == EvidenceKind::video) {
    if (beforeProblem || afterProblem)
      return {};
    return HTML::literal("<div class=\"comparison comparison-video\"><button type=\"button\" "
                         "class=\"button play-both\" hidden>Play both</button></div>");
  }
  // With both sides broken, e.g. before missing and after changed, the note reads "No difference
  // can be shown: the before file is missing and the after file changed outside Kestrova."
  if (beforeProblem && afterProblem)
    return problemNote(*beforeProblem + " and " + *afterProblem);
  if (beforeProblem || afterProblem)
    return problemNote(beforeProblem ? *beforeProblem : *afterProblem);
  auto found = differences.find(*pair);
  // A pair absent from the map, such as one whose media URL could not be built, is reported the
  // same way as an undecodable one.
  if (found == differences.end() || found->second.undecodable)
    return problemNote(undecodable);
  if (found->second.tooLarge)
    return html("<p class=\"difference difference-unavailable\">{}</p>",
                tooLargeSentence(*found->second.tooLarge));
  // Not computed yet: the row carries the summary address the script asks, and the colour key is
  // included ahead of time.
  if (!found->second.difference)
    return html("<div class=\"comparison\" data-summary=\"{}\"><p class=\"difference "
                "difference-pending\">Comparing the pictures\u2026</p>{}</div>",
                differenceSummaryAddress(evidenceCase.id, before, after), differenceKey());
  const ImageDifference &difference = *found->second.difference;
  HTML sizes;
  if (std::string notes = sizeNotes(difference); !notes.empty())
    sizes = html("<p class=\"sizes\">{}</p>", notes);
  std::string address = differenceAddress(evidenceCase.id, before, after);
  // The difference-none class is added only when no pixels changed; regions are serialized
  // compactly into one attribute value.
  return html("<div class=\"comparison\" data-difference=\"{}\" data-width=\"{}\" "
              "data-height=\"{}\" data-regions=\"{}\"><p class=\"difference{}\">{}</p>{}{}</div>",
              address, difference.width, difference.height,
              regionList(difference).serialized(/*pretty=*/false),
              difference.changed() ? HTML() : HTML::literal(" difference-none"),
              changeSentence(difference), sizes, differenceKey());
}

std::string differenceAddress(const Uuid &caseID, const EvidenceFile &before,
                              const EvidenceFile &after) {
  // Both addresses are built from the two files' stored names, so the route names the pair without
  // the row.
  return address<RouteName::difference>(caseID, before.storedName(), after.storedName());
}

std::string differenceSummaryAddress(const Uuid &caseID, const EvidenceFile &before,
                                     const EvidenceFile &after) {
  return address<RouteName::differenceSummary>(caseID, before.storedName(), after.storedName());
}

JSONValue differenceSummary(const Uuid &caseID, const EvidenceFile &before,
                            const EvidenceFile &after, const DifferenceCache::Known &known) {
  // Checked in the same order as rowComparison (undecodable, too large, pending), so the script
  // and the page agree on a pair's state.
  if (known.undecodable)
    return JSONValue::object(
        {{"state", "none"},
         {"sentence", "No difference can be shown: " + std::string(undecodable) + "."}});
  if (known.tooLarge)
    return JSONValue::object({{"state", "none"}, {"sentence", tooLargeSentence(*known.tooLarge)}});
  if (!known.difference)
    return JSONValue::object({{"state", "pending"}});
  const ImageDifference &difference = *known.difference;
  // The done state carries what rowComparison puts into a finished row's attributes and text.
  return JSONValue::object({{"state", "done"},
                            {"sentence", changeSentence(difference)},
                            {"sizes", sizeNotes(difference)},
                            {"changed", difference.changed()},
                            {"width", difference.width},
                            {"height", difference.height},
                            {"regions", regionList(difference)},
                            {"difference", differenceAddress(caseID, before, after)}});
}

} // namespace kestrova
