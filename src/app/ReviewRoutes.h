#pragma once

#include "app/DifferenceCache.h"
#include "app/MediaInspector.h"
#include "kit/support/FileDescriptor.h"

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
};

/// What the routes answer: a page, JSON, an image, a redirect, or a stored
/// file sent from an open descriptor.
struct AppResponse {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  /// For 303 redirects.
  std::string location;
  /// A stored media file, opened without following links; sent instead of
  /// `body`.
  std::shared_ptr<FileDescriptor> file;
  std::uint64_t fileSize = 0;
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
    /// This user's private folder for what the app computes (difference
    /// pictures); absent keeps them in memory only.
    std::optional<std::filesystem::path> workingFolder = {};
  };

  explicit ReviewRoutes(Configuration configuration);

  AppResponse respond(const AppRequest &request);

  std::optional<std::filesystem::path> casesFolder() const;

private:
  AppResponse casesPage(const AppRequest &request);
  AppResponse casePage(const AppRequest &request, const std::string &caseID);
  AppResponse caseState(const std::string &caseID);
  AppResponse listingState();
  /// Runs the review action `name` on the case, or on its item `itemID`.
  AppResponse change(const AppRequest &request, const std::string &caseID,
                     const std::optional<std::string> &itemID, const std::string &name);
  AppResponse media(const std::string &caseID, const std::string &fileName, bool converted);
  /// The difference picture of two stored images of the case.
  AppResponse difference(const std::string &caseID, const std::string &beforeName,
                         const std::string &afterName);
  AppResponse codingAgentsPage(const AppRequest &request);
  AppResponse chooseFolder(const AppRequest &request);

  mutable std::mutex mutex_;
  Configuration configuration_;
  MediaInspector inspector_;
  DifferenceCache differences_;
};

} // namespace kestrova
