#include "kit/model/MarkdownTable.h"

namespace kestrova {

namespace {

std::string tableLine(const std::vector<std::string> &cells) {
  std::string line = "| ";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0)
      line += " | ";
    line += cells[i];
  }
  line += " |";
  return line;
}

} // namespace

std::string MarkdownTable::render(const std::vector<std::string> &headers,
                                  const std::vector<std::vector<std::string>> &rows,
                                  const std::optional<std::string> &heading) {
  std::vector<std::string> lines;
  if (heading)
    lines.push_back(*heading);
  lines.push_back(tableLine(headers));
  lines.push_back(tableLine(std::vector<std::string>(headers.size(), "---")));
  for (const std::vector<std::string> &row : rows)
    lines.push_back(tableLine(row));

  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      text += '\n';
    text += lines[i];
  }
  return text;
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
