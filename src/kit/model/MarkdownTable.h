#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// The small Markdown table and image-tag renderer shared by the case
/// Markdown and the media tools.
struct MarkdownTable {
  /// The optional heading line directly above the header line, the header,
  /// the separator and one line per row, joined by line feeds with none at
  /// the end. Cells are written as given: escaping them is the caller's
  /// business, and rows may have any number of cells.
  static std::string render(const std::vector<std::string> &headers,
                            const std::vector<std::vector<std::string>> &rows,
                            const std::optional<std::string> &heading = std::nullopt);

  /// The sized HTML image tag GitHub shows for an attachment reference:
  /// `<img src="R" width=N />`, with no alt text and the width unquoted.
  static std::string image(std::string_view source, std::int64_t width);
};

} // namespace kestrova
