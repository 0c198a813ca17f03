/*
 * Renders Markdown tables one line at a time, with an optional heading line first, and builds an
 * HTML image tag whose width is written as a bare integer.
 */
#include "kit/model/MarkdownTable.h"

#include "kit/support/Text.h"

namespace kestrova {

namespace {

std::string tableLine(const std::vector<std::string> &cells) {
  // Two cells "a" and "b" give "| a | b |".
  return "| " + joined(cells, " | ") + " |";
}

} // namespace

std::string MarkdownTable::render(const std::vector<std::string> &headers,
                                  const std::vector<std::vector<std::string>> &rows,
                                  const std::optional<std::string> &heading) {
  std::vector<std::string> lines;
  if (heading)
    lines.push_back(*heading);
  lines.push_back(tableLine(headers));
  // The separator takes its cell count from the headers alone, so two headers give "| --- | --- |"
  // however many cells the rows have.
  lines.push_back(tableLine(std::vector<std::string>(headers.size(), "---")));
  for (const std::vector<std::string> &row : rows)
    lines.push_back(tableLine(row));

  return joined(lines, "\n");
}

std::string MarkdownTable::image(std::string_view source, std::int64_t width) {
  std::string tag = "<img src=\"";
  tag += source;
  tag += "\" width=";
  tag += std::to_string(width);
  tag += " />";
  return tag;
}

} // namespace kestrova
