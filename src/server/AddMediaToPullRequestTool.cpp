/*
 * Implements add_media_to_pull_request: it reads rows of media files into Arguments, prepares
 * every file into a fresh scratch folder and builds the Markdown that shows them. It then either
 * returns that Markdown as a dry run or uploads the files to the pull request. Files flow from the
 * rows into one flat input list, through MediaPreparer, and back into rows by preparedRows. The
 * flat order preparedRows produces is the order both the upload references and the Markdown use.
 * Progress is counted over one step per input plus the uploader's own steps.
 */
#include "server/AddMediaToPullRequestTool.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubAttachmentUploader.h"
#include "kit/support/Text.h"
#include "kit/support/Uuid.h"
#include "server/MediaPreparer.h"
#include "server/MediaToolError.h"
#include "server/PrepareMediaTool.h"
#include "server/ToolContext.h"
#include "server/ToolSchema.h"
#include "server/WorkingDirectory.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {

using Tool = AddMediaToPullRequestTool;

// A missing pull_request is refused here. Text that is present goes to
// GitHubPullRequestTarget::parse, whose own errors pass through unchanged.
GitHubPullRequestTarget targetArgument(const JSONValue &arguments) {
  const std::optional<std::string_view> pullRequest = stringArgument(arguments, "pull_request");
  if (!pullRequest)
    throw MediaToolError("pull_request is required.");
  return GitHubPullRequestTarget::parse(*pullRequest);
}

// value is null when the rows key is absent. A missing key, a non-array and an empty array all get
// the same error.
std::vector<MediaRow> rowsArgument(const JSONValue *value) {
  const JSONValue::Array *array = value ? value->arrayValue() : nullptr;
  if (!array || array->empty())
    throw MediaToolError("rows must be a non-empty array of {label, files}.");
  std::vector<MediaRow> rows;
  for (size_t i = 0; i < array->size(); ++i) {
    const JSONValue &element = (*array)[i];
    // A row without label text gets an empty label; otherwise the label is trimmed. Files are read
    // under a name such as "rows[1].files", so an error points at the row by its zero-based index.
    const std::optional<std::string_view> label = stringArgument(element, "label");
    rows.push_back(
        {label ? trimmed(*label) : std::string(),
         PrepareMediaTool::files(element["files"], "rows[" + std::to_string(i) + "].files")});
  }
  return rows;
}

// An absent layout falls back to defaultLayout, but unrecognised text is refused rather than
// defaulted.
MediaLayout layoutArgument(const JSONValue &arguments) {
  const std::optional<std::string_view> text = stringArgument(arguments, "layout");
  if (!text)
    return Tool::defaultLayout;
  const std::optional<MediaLayout> named = mediaLayout(*text);
  if (!named)
    throw MediaToolError("layout must be \"table\" or \"sections\".");
  return *named;
}

// This reading is lenient. A missing or non-array value gives no titles, and entries that are not
// text are dropped, so ["Before", 2, "After"] yields Before and After.
std::vector<std::string> columnsArgument(const JSONValue *value) {
  std::vector<std::string> columns;
  if (value && value->arrayValue())
    for (const JSONValue &column : *value->arrayValue())
      if (const std::optional<std::string_view> title = column.stringValue())
        columns.emplace_back(*title);
  return columns;
}

// This never throws; a bad width becomes nullopt and run refuses it later. For example, 300
// passes, 300.5 fails the trunc test, 8 is below 16 and 5000 is above 4096. An absent key gives
// 300.
std::optional<std::int64_t> imageWidthArgument(const JSONValue *value) {
  if (!value)
    return Tool::defaultImageWidth;
  const std::optional<double> number = value->numberValue();
  if (!number || std::trunc(*number) != *number || *number < Tool::minimumImageWidth ||
      *number > Tool::maximumImageWidth)
    return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

// The decision rests only on the lowercased extension of the file name, not on the file's
// contents.
bool isVideo(const std::filesystem::path &file) {
  return GitHubAttachmentUpload::isVideoExtension(lowercasedExtension(file));
}

JSONValue layoutProperty() {
  JSONValue layoutEnum = JSONValue::array();
  // The enum is built from allMediaLayouts, so it always offers exactly the layouts mediaLayout
  // can be asked to read.
  for (MediaLayout layout : allMediaLayouts)
    layoutEnum.append(rawValue(layout));
  JSONValue layout = property("string", std::string(rawValue(Tool::defaultLayout)) +
                                            " (default) or sections. Videos play in both; in a "
                                            "table GitHub sizes the player itself.");
  layout.set("enum", layoutEnum);
  return layout;
}

// Only files is required in each row; a row may omit label, which then reads as empty.
JSONValue rowsProperty() {
  JSONValue rowProperties = JSONValue::object(
      {{"label", property("string", "Row or section title, e.g. the screen name.")},
       {"files", arrayProperty("Absolute paths of this row's media files.")}});
  return JSONValue::object(
      {{"type", "array"},
       {"items", JSONValue::object({{"type", "object"},
                                    {"properties", rowProperties},
                                    {"required", JSONValue::array({"files"})}})},
       {"description", "Groups of media in display order. In a table each row is one line and "
                       "each file one image column."}});
}

/// The prepared files split back into their rows, and all of them in the
/// order the Markdown shows them.
struct PreparedRows {
  std::vector<MediaRow> rows;
  std::vector<PreparedMediaFile> files;
};

// Each row takes as many prepared files as it gave. Sections show a row's
// images before its videos, and the references must follow the files in the
// order the Markdown shows them, so there the files are put in that order
// before anything is numbered; a table keeps the given order.
PreparedRows preparedRows(const std::vector<MediaRow> &rows,
                          const std::vector<PreparedMediaFile> &prepared, MediaLayout layout) {
  PreparedRows result;
  auto next = prepared.begin();
  for (const MediaRow &row : rows) {
    // This expects prepared to hold one file per input, in the order the rows listed them. The
    // iterator advances by each row's file count.
    std::vector<PreparedMediaFile> group(next,
                                         next + static_cast<std::ptrdiff_t>(row.files.size()));
    next += static_cast<std::ptrdiff_t>(row.files.size());
    if (layout == MediaLayout::sections)
      std::stable_partition(group.begin(), group.end(),
                            [](const PreparedMediaFile &file) { return !isVideo(file.url); });
    MediaRow preparedRow{row.label, {}};
    for (const PreparedMediaFile &file : group) {
      preparedRow.files.push_back(file.url);
      // result.files grows in display order across all rows, so numbering done later from it
      // follows the Markdown.
      result.files.push_back(file);
    }
    result.rows.push_back(std::move(preparedRow));
  }
  return result;
}

} // namespace

AddMediaToPullRequestTool::Arguments
AddMediaToPullRequestTool::Arguments::read(const JSONValue &arguments) {
  // The elements of a braced initializer are evaluated left to right, which is what makes
  // pull_request fail before rows, and rows before layout.
  return {.target = targetArgument(arguments),
          .rows = rowsArgument(arguments["rows"]),
          .layout = layoutArgument(arguments),
          .compress = boolArgument(arguments, "compress").value_or(defaultCompress),
          .columns = columnsArgument(arguments["columns"]),
          .labelColumn = stringArgumentCopy(arguments, "label_column").value_or(std::string()),
          .heading = stringArgumentCopy(arguments, "heading"),
          .imageWidth = imageWidthArgument(arguments["image_width"]),
          .dryRun = boolArgument(arguments, "dry_run").value_or(false),
          .account = stringArgumentCopy(arguments, "account")};
}

JSONValue AddMediaToPullRequestTool::definition() {
  return toolDefinition(
      name,
      "Upload screenshots, GIFs, or screen recordings to a GitHub pull request as native "
      "attachments and append them to its description as a before/after table or "
      "labelled sections. A video's player is captioned with its file name, so name "
      "recordings meaningfully. The existing description is kept. Picks the signed-in "
      "GitHub CLI account that may edit the pull request unless account is given. Set "
      "dry_run to preview the Markdown without uploading.",
      {{"pull_request", pullRequestProperty()},
       {"rows", rowsProperty()},
       {"layout", layoutProperty()},
       {"columns", arrayProperty("Image column titles for the table. Defaults to Before "
                                 "and After for two columns.")},
       {"label_column", property("string", "Title of the label column. Default empty.")},
       {"heading", property("string", "Markdown line placed above the media, e.g. \"## "
                                      "Screenshots\".")},
       {"image_width", property("integer", "Display width of each image in pixels. Default " +
                                               valueText(defaultImageWidth) + ".")},
       {"compress", property("boolean", "Compress still images before upload. Default " +
                                            valueText(defaultCompress) + ".")},
       {"account", property("string", "GitHub CLI login to upload as. Default: chosen "
                                      "automatically.")},
       {"dry_run", property("boolean", "Return the Markdown and prepared files without "
                                       "contacting GitHub.")}},
      {"pull_request", "rows"});
}

JSONValue AddMediaToPullRequestTool::run(const Arguments &arguments, const ToolContext &context) {
  // Scratch files go to this user's private working folder, made or checked
  // now that the arguments so far are good.
  const std::filesystem::path working = usableWorkingDirectory(context.workingDirectory);
  // All rows' files are flattened in row order so that they are prepared in one pass and can be
  // split back by count.
  std::vector<std::filesystem::path> inputs;
  for (const MediaRow &row : arguments.rows)
    inputs.insert(inputs.end(), row.files.begin(), row.files.end());
  // With 3 files the total is 3 + progressSteps. The same total is given to the preparation
  // callback and the upload callback, so both phases report against one count.
  const std::int64_t steps =
      static_cast<std::int64_t>(inputs.size()) + GitHubAttachmentUploader::progressSteps;
  // Each call prepares into its own "media-" folder, named with a fresh upper-case UUID under the
  // working folder.
  const PreparedRows prepared = preparedRows(
      arguments.rows,
      MediaPreparer().prepared(
          inputs, {.compress = arguments.compress,
                   .maxWidth = MediaPreparer::defaultMaxWidth,
                   .quality = MediaPreparer::defaultQuality,
                   .directory = working / ("media-" + Uuid::random().uppercased()),
                   .preservesOrientation = false,
                   .didPrepare = preparationProgress(context.progress, inputs.size(), steps)}),
      arguments.layout);
  // This list follows display order from preparedRows, so in sections it can differ from the order
  // of inputs.
  std::vector<std::filesystem::path> files;
  for (const PreparedMediaFile &file : prepared.files)
    files.push_back(file.url);

  if (!arguments.imageWidth)
    throw MediaToolError("image_width must be an integer from " +
                         std::to_string(minimumImageWidth) + " to " +
                         std::to_string(maximumImageWidth) + ".");
  // The references come from the same display-ordered files list as the upload, and the built
  // Markdown is trimmed before use.
  const std::string markdown = trimmed(MediaMarkdownBuilder::markdown({
      .rows = prepared.rows,
      .references = GitHubAttachmentUpload::paths(files),
      .layout = arguments.layout,
      .columns = arguments.columns,
      .labelColumn = arguments.labelColumn,
      .heading = arguments.heading,
      .imageWidth = *arguments.imageWidth,
  }));
  // Validation runs before the dry-run return, so a preview fails on the same files and Markdown
  // an upload would be refused for.
  GitHubAttachmentUpload::validate(files, markdown);

  // A dry run returns before any folder cleanup or upload, and contacts nothing.
  if (arguments.dryRun)
    return JSONValue::object({{"dry_run", true},
                              {"pull_request", arguments.target.url()},
                              {"markdown", markdown},
                              {"files", PrepareMediaTool::json(prepared.files)}});

  // removeAbandonedPublicationFolders is called on the working folder only on the upload path.
  removeAbandonedPublicationFolders(working);
  GitHubAttachmentUploader::Options options{.account = arguments.account};
  // The callback is set only when context has a progress sink. Each message is reported against
  // the same total used during preparation.
  if (context.progress)
    options.progress = [&context, steps](std::string_view message) {
      context.progress(message, steps);
    };
  // The uploader works in the same working folder and keeps its locks in a "locks" folder below
  // it.
  const GitHubAttachmentUploadResult result =
      GitHubAttachmentUploader(context.runner, working, working / "locks")
          .upload(GitHubAttachmentUpload(arguments.target, files, markdown), options);

  JSONValue urls = JSONValue::array();
  for (const std::string &url : result.urls)
    urls.append(url);
  // The answer echoes the uploader's own Markdown and account, and its isVerified flag as
  // verified. files lists the prepared files in display order.
  return JSONValue::object({{"pull_request", result.pullRequestURL},
                            {"account", result.account},
                            {"urls", std::move(urls)},
                            {"markdown", result.markdown},
                            {"verified", result.isVerified},
                            {"files", PrepareMediaTool::json(prepared.files)}});
}

} // namespace kestrova
