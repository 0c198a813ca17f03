#pragma once

#include "server/MediaLayout.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

/// One row of media for a pull request: an optional label and the files
/// shown side by side (table) or one after another (sections).
struct MediaRow {
  /// Already trimmed; empty for an unlabelled row.
  std::string label;
  std::vector<std::filesystem::path> files;

  friend bool operator==(const MediaRow &, const MediaRow &) = default;
};

/// Lays out rows of media as the Markdown appended to a pull request
/// description. Images become sized image tags, videos bare references
/// (GitHub shows them as players). It only places the references it is
/// given; it reads no file.
class MediaMarkdownBuilder {
public:
  struct Request {
    std::vector<MediaRow> rows{};
    /// One per file of all rows, in row order: the k-th file overall is
    /// shown by the k-th reference.
    std::vector<std::string> references{};
    MediaLayout layout = MediaLayout::table;
    /// Table column titles; when empty, "Before" and "After" for two columns
    /// and numbers otherwise.
    std::vector<std::string> columns{};
    /// Header of the label column, present when any row has a label.
    std::string labelColumn{};
    /// Written above the media when not blank.
    std::optional<std::string> heading{};
    std::int64_t imageWidth = 300;
  };

  /// The Markdown, without a line feed at the end. Fails with MediaToolError
  /// when the references do not match the files, or, for a table, when no
  /// row has a file or `columns` does not fit the widest row.
  static std::string markdown(const Request &request);

private:
  static std::vector<std::string> table(const Request &request);
  static std::vector<std::string> sections(const Request &request);
};

} // namespace kestrova
