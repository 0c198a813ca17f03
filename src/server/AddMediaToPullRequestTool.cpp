#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubAttachmentUploader.h"
#include "kit/github/GitHubPullRequestTarget.h"
#include "kit/support/Text.h"
#include "kit/support/Uuid.h"
#include "server/MCPToolbox.h"
#include "server/MediaLayout.h"
#include "server/MediaMarkdownBuilder.h"
#include "server/MediaPreparer.h"
#include "server/MediaToolError.h"
#include "server/ToolSchema.h"
#include "server/WorkingDirectory.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {

constexpr std::int64_t minimumImageWidth = 16;
constexpr std::int64_t maximumImageWidth = 4096;

std::vector<MediaRow> rowsArgument(const JSONValue *value) {
  const JSONValue::Array *array = value ? value->arrayValue() : nullptr;
  if (!array || array->empty())
    throw MediaToolError("rows must be a non-empty array of {label, files}.");
  std::vector<MediaRow> rows;
  for (size_t i = 0; i < array->size(); ++i) {
    const JSONValue &element = (*array)[i];
    const JSONValue *label = element["label"];
    const std::optional<std::string_view> text = label ? label->stringValue() : std::nullopt;
    rows.push_back({text ? trimmed(*text) : std::string(),
                    MCPToolbox::files(element["files"], "rows[" + std::to_string(i) + "].files")});
  }
  return rows;
}

std::int64_t imageWidthArgument(const JSONValue *value) {
  if (!value)
    return 300;
  const std::optional<double> number = value->numberValue();
  if (!number || std::trunc(*number) != *number || *number < minimumImageWidth ||
      *number > maximumImageWidth)
    throw MediaToolError("image_width must be an integer from " +
                         std::to_string(minimumImageWidth) + " to " +
                         std::to_string(maximumImageWidth) + ".");
  return static_cast<std::int64_t>(*number);
}

bool isVideo(const std::filesystem::path &file) {
  return GitHubAttachmentUpload::isVideoExtension(lowercasedExtension(file));
}

} // namespace

JSONValue MCPToolbox::addMediaToPullRequest(const JSONValue &arguments,
                                            const ToolProgress &progress) const {
  const std::optional<std::string> pullRequest = stringArgumentCopy(arguments, "pull_request");
  if (!pullRequest)
    throw MediaToolError("pull_request is required.");
  const GitHubPullRequestTarget target = GitHubPullRequestTarget::parse(*pullRequest);
  const std::vector<MediaRow> rows = rowsArgument(arguments["rows"]);

  MediaLayout layout = MediaLayout::table;
  if (const std::optional<std::string> text = stringArgumentCopy(arguments, "layout")) {
    const std::optional<MediaLayout> named = mediaLayout(*text);
    if (!named)
      throw MediaToolError("layout must be \"table\" or \"sections\".");
    layout = *named;
  }
  const JSONValue *compressValue = arguments["compress"];
  const std::optional<bool> compress = compressValue ? compressValue->boolValue() : std::nullopt;

  // Scratch files go to this user's private working folder, made or checked
  // now that the arguments so far are good.
  const std::filesystem::path working = usableWorkingDirectory(workingDirectory_);
  std::vector<std::filesystem::path> inputs;
  for (const MediaRow &row : rows)
    inputs.insert(inputs.end(), row.files.begin(), row.files.end());
  const std::int64_t steps =
      static_cast<std::int64_t>(inputs.size()) + GitHubAttachmentUploader::progressSteps;
  const std::vector<PreparedMediaFile> prepared = MediaPreparer().prepared(
      inputs, {.compress = compress.value_or(true),
               .maxWidth = 1200,
               .quality = 0.8,
               .directory = working / ("media-" + Uuid::random().uppercased()),
               .preservesOrientation = false,
               .didPrepare = preparationProgress(progress, inputs.size(), steps)});

  // Each row takes as many prepared files as it gave. Sections show a row's
  // images before its videos, and the references must follow the files in
  // the order the Markdown shows them, so there the files are put in that
  // order before anything is numbered; a table keeps the given order.
  std::vector<MediaRow> preparedRows;
  std::vector<PreparedMediaFile> ordered;
  auto next = prepared.begin();
  for (const MediaRow &row : rows) {
    std::vector<PreparedMediaFile> group(next,
                                         next + static_cast<std::ptrdiff_t>(row.files.size()));
    next += static_cast<std::ptrdiff_t>(row.files.size());
    if (layout == MediaLayout::sections)
      std::stable_partition(group.begin(), group.end(),
                            [](const PreparedMediaFile &file) { return !isVideo(file.url); });
    MediaRow preparedRow{row.label, {}};
    for (const PreparedMediaFile &file : group) {
      preparedRow.files.push_back(file.url);
      ordered.push_back(file);
    }
    preparedRows.push_back(std::move(preparedRow));
  }
  std::vector<std::filesystem::path> files;
  for (const PreparedMediaFile &file : ordered)
    files.push_back(file.url);
  std::vector<std::string> references = GitHubAttachmentUpload::paths(files);

  std::vector<std::string> columns;
  if (const JSONValue *value = arguments["columns"]; value && value->arrayValue())
    for (const JSONValue &column : *value->arrayValue())
      if (const std::optional<std::string_view> title = column.stringValue())
        columns.emplace_back(*title);
  const std::optional<std::string> labelColumn = stringArgumentCopy(arguments, "label_column");
  const std::optional<std::string> heading = stringArgumentCopy(arguments, "heading");
  const std::int64_t imageWidth = imageWidthArgument(arguments["image_width"]);

  const std::string markdown = trimmed(MediaMarkdownBuilder::markdown({
      .rows = preparedRows,
      .references = std::move(references),
      .layout = layout,
      .columns = std::move(columns),
      .labelColumn = labelColumn.value_or(std::string()),
      .heading = heading,
      .imageWidth = imageWidth,
  }));
  GitHubAttachmentUpload::validate(files, markdown);

  const JSONValue *dryRun = arguments["dry_run"];
  if (dryRun && dryRun->boolValue() == true)
    return JSONValue::object({{"dry_run", true},
                              {"pull_request", target.url()},
                              {"markdown", markdown},
                              {"files", json(ordered)}});

  GitHubAttachmentUploader::Options options{.account = stringArgumentCopy(arguments, "account")};
  if (progress)
    options.progress = [&progress, steps](std::string_view message) { progress(message, steps); };
  const GitHubAttachmentUploadResult result =
      GitHubAttachmentUploader(*runner_, working, working / "locks")
          .upload(GitHubAttachmentUpload(target, files, markdown), options);

  JSONValue urls = JSONValue::array();
  for (const std::string &url : result.urls)
    urls.append(url);
  return JSONValue::object({{"pull_request", result.pullRequestURL},
                            {"account", result.account},
                            {"urls", std::move(urls)},
                            {"markdown", result.markdown},
                            {"verified", result.isVerified},
                            {"files", json(ordered)}});
}

} // namespace kestrova
