#pragma once

#include "app/AgentRegistration.h"
#include "app/CaseFinder.h"
#include "app/CompareView.h"
#include "app/MediaInspector.h"
#include "kit/model/EvidenceAgentConnection.h"
#include "kit/model/EvidenceCase.h"
#include "kit/model/EvidenceCaseListing.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kestrova {

struct ReviewAction;

// The pages of the review app, each a function from values to a complete
// HTML document. They read nothing and change nothing, so tests call them
// without a socket. Every text that comes from a manifest, a path or an
// error reaches the markup through `HTML::text`.

/// What the last action came to, shown on the next page beside the control
/// that asked for it.
struct Notice {
  bool refused = false;
  std::string sentence;
  /// The item whose control asked; absent for the case's own actions and
  /// for other pages.
  std::optional<Uuid> item = {};
};

struct CasesPage {
  /// Absent when no cases folder is chosen.
  std::optional<std::filesystem::path> folder;
  EvidenceCaseListing listing;
  /// Changes whenever any case changes, for the page to notice.
  std::string version;
  std::optional<Notice> notice;
  /// What Search cases holds, and the group chosen.
  std::string search = {};
  CaseStatusFilter status = CaseStatusFilter::all;
  /// How many cases each list shows before offering more.
  std::size_t shown = defaultShownCases;
  /// When the page is made, for "3 minutes ago".
  Date now = {};
  /// The damaged case folders that hold nothing, which may be removed.
  std::set<Uuid> emptyCaseFolders = {};

  static constexpr std::size_t defaultShownCases = 100;
};
std::string renderCasesPage(const CasesPage &page);

struct CasePage {
  EvidenceCase evidenceCase;
  std::filesystem::path caseFolder;
  /// The state of every stored file of the case, by file id.
  std::map<Uuid, StoredFileState> fileStates;
  /// The drawn size of every intact image, by file id, for choosing its
  /// renditions; an image without one is shown at the narrowest.
  std::map<Uuid, ImageSize> imageSizes = {};
  /// Whether a live process holds the pending publication.
  bool publicationRunning = false;
  /// What is known of each image row whose two files are intact; a pair
  /// missing here could not be compared.
  std::map<FilePair, DifferenceCache::Known> differences;
  std::optional<Notice> notice;
  /// The cases before and after this one in the Cases page's order.
  struct Neighbour {
    Uuid id;
    std::string title;
  };
  std::optional<Neighbour> previous = {}, next = {};
  /// When the page is made, for "3 minutes ago".
  Date now = {};
};
std::string renderCasePage(const CasePage &page);

struct CodingAgentsPage {
  std::optional<std::filesystem::path> folder;
  /// Absent when no folder is chosen.
  std::optional<AgentRegistration> registration;
  std::optional<EvidenceAgentConnection> agentConnection;
  /// The folder the form offers; the chosen one, or a suggestion.
  std::string suggestedFolder;
  std::optional<Notice> notice;
};
std::string renderCodingAgentsPage(const CodingAgentsPage &page);

/// The cases whose ids begin with what an address named, when more than
/// one does.
std::string renderCaseChoicePage(std::string_view prefix, const std::vector<EvidenceCase> &cases);

/// The label of `action`'s button on the pages; empty for an action they do
/// not know how to show, which they then never offer.
std::string_view actionLabel(const ReviewAction &action);

/// A page that only says something: a case that is gone or damaged, a
/// refused request.
std::string renderMessagePage(std::string_view title, std::string_view sentence);

} // namespace kestrova
