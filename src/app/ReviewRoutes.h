#pragma once

#include "app/AppRoutes.h"
#include "app/DifferenceCache.h"
#include "app/MediaInspector.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova {

/// A request as the routes see it, after the HTTP layer has let it in.
struct AppRequest {
  std::string method = {};
  /// Already percent-decoded, without the query.
  std::string path = {};
  /// The fields of the address's query, for GET and HEAD: only pages read
  /// it, for what the last change came to.
  std::map<std::string, std::string> query = {};
  std::map<std::string, std::string> form = {};
  /// An uploaded file, saved by the HTTP layer into a scratch folder under
  /// the name it was sent with.
  std::optional<std::filesystem::path> upload = {};
  /// The If-None-Match header: the entity tags of copies the browser holds.
  std::string ifNoneMatch = {};
};

/// What the routes answer: a page, JSON, an image, a redirect, or a stored
/// file sent from an open descriptor.
struct AppResponse {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  /// For 303 redirects.
  std::string location;
  /// A stored media file, sent instead of `body` from the descriptor whose
  /// bytes were checked against the recorded digest.
  std::shared_ptr<VerifiedMediaFile> file;
  /// For media: a strong entity tag, and how long a browser may keep it.
  /// Absent, the HTTP layer's `no-store` stands.
  std::string entityTag;
  std::string cacheControl;
};

/// The routes of the review app. Each reads the request into values, calls
/// one store operation with the revision the page showed, and renders; the
/// rules about cases are the store's. Changes answer with a redirect whose
/// address carries what happened, so a reload never repeats them and the
/// next page says it.
class ReviewRoutes {
public:
  struct Configuration {
    /// Absent until a folder is chosen.
    std::optional<std::filesystem::path> casesFolder = {};
    /// Where a folder chosen on the Settings page is kept; absent when the
    /// environment names no home.
    std::optional<std::filesystem::path> settingsFile = {};
    std::optional<std::filesystem::path> home = {};
    /// The `kestrova-mcp` executable shown on the Settings page.
    std::filesystem::path serverExecutable = {};
    /// Where renditions of stored images are kept; absent, in the private
    /// working folder shared with the agent's server.
    std::optional<std::filesystem::path> renditionFolder = {};
  };

  explicit ReviewRoutes(Configuration configuration);

  /// Answers the request at the route its method and path match.
  AppResponse respond(const AppRequest &request);
  /// The same, for a request already matched to `route`.
  AppResponse respond(const AppRequest &request, const MatchedRoute &route);

  std::optional<std::filesystem::path> casesFolder() const;

private:
  AppResponse casesPage(const AppRequest &request);
  AppResponse casePage(const AppRequest &request, const std::string &caseID);
  AppResponse caseState(const std::string &caseID);
  AppResponse listingState();
  /// Runs the review action `name` on the case, or on its item `itemID`.
  AppResponse change(const AppRequest &request, const std::string &caseID,
                     const std::optional<std::string> &itemID, const std::string &name);
  /// A stored file (`width` absent) or its rendition at `width`.
  AppResponse media(const AppRequest &request, const std::string &caseID,
                    const std::string &fileName, std::optional<int> width);
  /// The difference picture of two stored images of the case.
  AppResponse difference(const AppRequest &request, const std::string &caseID,
                         const std::string &beforeName, const std::string &afterName);
  /// What is known of the same, as JSON for the case page's script, which
  /// asks until it is known; asking has it computed.
  AppResponse differenceState(const std::string &caseID, const std::string &beforeName,
                              const std::string &afterName);
  AppResponse codingAgentsPage(const AppRequest &request);
  AppResponse chooseFolder(const AppRequest &request);
  /// Where renditions and difference pictures are kept: one cache for both,
  /// so that its bound counts them together.
  RenditionCache keptFiles() const;

  mutable std::mutex mutex_;
  Configuration configuration_;
  MediaInspector inspector_;
  DifferenceCache differences_;
};

} // namespace kestrova
