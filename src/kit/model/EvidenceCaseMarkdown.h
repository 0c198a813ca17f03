#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct EvidenceCase;

/// The Markdown table that shows a case's evidence in a pull request
/// description: a Before and an After column, one line per comparison row
/// and a line of small caption text under each row that has a caption.
class EvidenceCaseMarkdown {
public:
  static constexpr std::array<std::string_view, 2> columnTitles = {"Before", "After"};
  /// Display width of every image, in pixels.
  static constexpr std::int64_t imageWidth = 300;

  /// The table for `evidenceCase`. `references` stand for the files to show,
  /// one per present item in the order of the comparison rows, before side
  /// first; when their number does not match, the result is empty, which
  /// callers must treat as a broken caller rather than as an empty table.
  static std::string markdown(const EvidenceCase &evidenceCase,
                              const std::vector<std::string> &references);

private:
  /// Plain-text caption made safe for a table cell: line breaks become single
  /// spaces and everything but letters, marks, numbers and the space becomes
  /// a decimal character reference, so no caption can break the table or
  /// inject Markdown or HTML.
  static std::string captionCell(const std::optional<std::string> &caption);
};

} // namespace kestrova
