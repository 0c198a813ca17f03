/*
 * Turns rows of media files and their upload references into the Markdown for a pull request, laid
 * out either as one table or as labelled sections. markdown checks that there is one reference per
 * file, writes the trimmed heading followed by a blank line, then appends the body from table or
 * sections. Both layouts walk the references with a single running index in row order, so the k-th
 * file overall takes the k-th reference. The file's extension decides whether a reference is
 * wrapped as a sized image or left bare as a video.
 */
#include "server/MediaMarkdownBuilder.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/model/MarkdownTable.h"
#include "kit/support/Text.h"
#include "kit/support/Unicode.h"
#include "server/MediaToolError.h"

#include <algorithm>

namespace kestrova {

namespace {

bool isVideo(const std::filesystem::path &file) {
  // extension() keeps the leading dot, so "clip.mp4" gives ".mp4", and that dot is dropped to
  // check "mp4"; a file without an extension passes the empty text.
  std::string extension = file.extension().string();
  if (!extension.empty())
    extension.erase(0, 1); // the dot
  return GitHubAttachmentUpload::isVideoExtension(extension);
}

std::string mediaReference(const std::filesystem::path &file, const std::string &reference,
                           std::int64_t imageWidth) {
  // Videos keep the bare reference; everything else is treated as an image and gets a tag with the
  // requested width.
  return isVideo(file) ? reference : MarkdownTable::image(reference, imageWidth);
}

/// Keeps header and label text from breaking the table: a bar would start a
/// new cell and a line break would end the row. GitHub ends a line at a
/// carriage return too, so a CR LF pair or a lone CR becomes one space, like
/// a line feed.
std::string escapedCell(std::string_view text) {
  std::string cell;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '|') {
      cell += "\\|";
    } else if (c == '\r' || c == '\n') {
      cell += ' ';
      // For "a\r\nb", the '\r' adds one space and the skip steps over the '\n', giving "a b";
      // "a\n\nb" gives "a  b".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
    } else {
      cell += c;
    }
  }
  return cell;
}

} // namespace

std::string MediaMarkdownBuilder::markdown(const Request &request) {
  size_t fileCount = 0;
  for (const MediaRow &row : request.rows)
    fileCount += row.files.size();
  // Both layouts index references by a running count, so a mismatch would read past the end; rows
  // of two files and one file need exactly three references.
  if (fileCount != request.references.size())
    throw MediaToolError("Internal error: reference count does not match the files.");

  std::vector<std::string> lines;
  if (request.heading) {
    // A heading of only whitespace adds nothing, not even the blank line after it.
    std::string_view heading = trimmingWhitespaceAndNewlines(*request.heading);
    if (!heading.empty()) {
      lines.emplace_back(heading);
      lines.emplace_back();
    }
  }
  std::vector<std::string> body =
      request.layout == MediaLayout::sections ? sections(request) : table(request);
  lines.insert(lines.end(), body.begin(), body.end());
  // Sections end every block with an empty entry, so these pops leave no line feed at the end of
  // the joined text.
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();

  return joined(lines, "\n");
}

std::vector<std::string> MediaMarkdownBuilder::table(const Request &request) {
  size_t widest = 0;
  for (const MediaRow &row : request.rows)
    widest = std::max(widest, row.files.size());
  // Zero means no rows at all or only empty rows, and a table of no columns cannot be rendered.
  if (widest == 0)
    throw MediaToolError("Every row is empty; add at least one file.");

  std::vector<std::string> titles;
  if (!request.columns.empty()) {
    if (request.columns.size() != widest)
      throw MediaToolError("columns has " + std::to_string(request.columns.size()) +
                           " titles but the widest row has " + std::to_string(widest) + " files.");
    titles = request.columns;
  } else if (widest == 2) {
    titles = {"Before", "After"};
  } else {
    for (size_t column = 1; column <= widest; ++column)
      titles.push_back(std::to_string(column));
  }

  // One labelled row gives every row a label cell; unlabelled rows get an empty one.
  bool hasLabelColumn = std::any_of(request.rows.begin(), request.rows.end(),
                                    [](const MediaRow &row) { return !row.label.empty(); });
  std::vector<std::string> header;
  if (hasLabelColumn)
    header.push_back(escapedCell(request.labelColumn));
  for (const std::string &title : titles)
    header.push_back(escapedCell(title));

  std::vector<std::vector<std::string>> cellRows;
  size_t reference = 0;
  for (const MediaRow &row : request.rows) {
    std::vector<std::string> cells;
    if (hasLabelColumn)
      cells.push_back(escapedCell(row.label));
    for (size_t column = 0; column < widest; ++column) {
      // Short rows are padded with empty cells so that every row has widest cells; the reference
      // index moves only for real files.
      if (column < row.files.size()) {
        cells.push_back(
            mediaReference(row.files[column], request.references[reference], request.imageWidth));
        ++reference;
      } else {
        cells.emplace_back();
      }
    }
    cellRows.push_back(std::move(cells));
  }
  // The rendered table holds line feeds of its own; as one entry it joins
  // the other lines the same way.
  return {MarkdownTable::render(header, cellRows)};
}

std::vector<std::string> MediaMarkdownBuilder::sections(const Request &request) {
  std::vector<std::string> lines;
  size_t reference = 0;
  for (const MediaRow &row : request.rows) {
    if (!row.label.empty()) {
      lines.push_back("**" + row.label + "**");
      lines.emplace_back();
    }
    // Images first, on one line; then each video on a line of its own.
    std::vector<std::string> images, videos;
    for (const std::filesystem::path &file : row.files) {
      // Every file takes the next reference, image or video, which keeps the count in step with
      // the file order.
      const std::string &text = request.references[reference++];
      if (isVideo(file))
        videos.push_back(text);
      else
        images.push_back(MarkdownTable::image(text, request.imageWidth));
    }
    if (!images.empty()) {
      std::string line;
      // Three images give "A B C" on one line.
      for (size_t i = 0; i < images.size(); ++i)
        line += (i > 0 ? " " : "") + images[i];
      lines.push_back(line);
      lines.emplace_back();
    }
    for (const std::string &video : videos) {
      lines.push_back(video);
      lines.emplace_back();
    }
  }
  return lines;
}

} // namespace kestrova
