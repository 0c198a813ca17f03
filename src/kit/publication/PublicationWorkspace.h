#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrova {

/// Told a short sentence as each step of a publication begins ("Staging 3
/// files"), with the number of steps the whole publication reports.
using PublicationProgress =
    std::function<void(std::string_view message, std::optional<std::int64_t> total)>;

/// How the staged copies of a case's files are prepared for upload.
struct PublicationMediaSettings {
  /// Still images are re-encoded as JPEG when that helps.
  bool compress = true;
  /// Widest image in pixels; images are never enlarged.
  int maxWidth = 0;
  /// JPEG quality, 0.1 … 1.
  double quality = 0;
  /// Where the JPEGs are written.
  std::filesystem::path directory;
  /// A stored orientation is applied to the pixels.
  bool preservesOrientation = true;
  /// Told "Prepared K of N" as each file is done, with `progressTotal`.
  PublicationProgress progress{};
  std::int64_t progressTotal = 0;
};

/// What a publication needs of the program it runs in that lives above the
/// kit: its private working folder and its media preparation. The server
/// implements it.
class PublicationWorkspace {
public:
  virtual ~PublicationWorkspace() = default;

  /// The private folder of this user that publications keep their staging
  /// folders, pull request locks and journal in, cleared of what
  /// publications of processes that have ended left there. Asked once per
  /// publication, after the case has been found publishable; it may throw
  /// to refuse.
  virtual std::filesystem::path folder() const = 0;

  /// The files to upload for `staged`, one per file and in order: a staged
  /// copy itself when it passes through, else the JPEG written for it.
  virtual std::vector<std::filesystem::path>
  prepared(const std::vector<std::filesystem::path> &staged,
           const PublicationMediaSettings &settings) const = 0;
};

} // namespace kestrova
