#include "kit/model/EvidenceCaseMarkdown.h"

#include "kit/model/EvidenceCase.h"
#include "kit/model/MarkdownTable.h"
#include "kit/support/Unicode.h"

namespace kestrova {

namespace {

bool isLineBreak(char32_t scalar) {
  switch (scalar) {
  case 0x000A: // line feed
  case 0x000B: // line tabulation
  case 0x000C: // form feed
  case 0x000D: // carriage return
  case 0x0085: // next line
  case 0x2028: // line separator
  case 0x2029: // paragraph separator
    return true;
  default:
    return false;
  }
}

} // namespace

std::string EvidenceCaseMarkdown::markdown(const EvidenceCase &evidenceCase,
                                           const std::vector<std::string> &references) {
  std::vector<EvidenceComparisonRow> rows = evidenceCase.comparisonRows();
  size_t itemCount = 0;
  for (const EvidenceComparisonRow &row : rows)
    itemCount += (row.before ? 1 : 0) + (row.after ? 1 : 0);
  if (itemCount != references.size())
    return "";

  size_t cursor = 0;
  auto mediaCell = [&](const std::optional<EvidenceItem> &item) -> std::string {
    if (!item || cursor >= references.size())
      return "";
    const std::string &reference = references[cursor++];
    // GitHub shows a bare video reference as a player.
    if (item->kind == EvidenceKind::video)
      return reference;
    return MarkdownTable::image(reference, imageWidth);
  };

  std::vector<std::vector<std::string>> lines;
  for (const EvidenceComparisonRow &row : rows) {
    std::string beforeCell = mediaCell(row.before);
    std::string afterCell = mediaCell(row.after);
    lines.push_back({std::move(beforeCell), std::move(afterCell)});
    std::optional<std::string> beforeCaption = row.before ? row.before->caption : std::nullopt;
    std::optional<std::string> afterCaption = row.after ? row.after->caption : std::nullopt;
    if (beforeCaption || afterCaption)
      lines.push_back({captionCell(beforeCaption), captionCell(afterCaption)});
  }
  return MarkdownTable::render({std::string(columnTitles[0]), std::string(columnTitles[1])}, lines);
}

std::string EvidenceCaseMarkdown::captionCell(const std::optional<std::string> &caption) {
  if (!caption)
    return "";

  // Line breaks of every kind become one space; blank lines and breaks at
  // either end vanish. (A CR LF pair needs no special case: the empty piece
  // between CR and LF is dropped.)
  std::vector<UTF8Scalar> joined;
  bool pendingSpace = false;
  for (const UTF8Scalar &scalar : utf8Scalars(*caption)) {
    if (isLineBreak(scalar.value)) {
      pendingSpace = !joined.empty();
      continue;
    }
    if (pendingSpace) {
      joined.push_back({U' ', " "});
      pendingSpace = false;
    }
    joined.push_back(scalar);
  }

  std::string cell = "<sub>";
  for (const UTF8Scalar &scalar : joined) {
    if (scalar.value == U' ' || isAlphanumeric(scalar.value)) {
      cell += scalar.bytes;
    } else {
      cell += "&#";
      cell += std::to_string(static_cast<std::uint32_t>(scalar.value));
      cell += ';';
    }
  }
  cell += "</sub>";
  return cell;
}

} // namespace kestrova
