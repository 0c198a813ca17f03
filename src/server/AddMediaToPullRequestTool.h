#pragma once

#include "kit/github/GitHubPullRequestTarget.h"
#include "kit/support/JSONValue.h"
#include "server/MediaLayout.h"
#include "server/MediaMarkdownBuilder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct ToolContext;

/// add_media_to_pull_request: the agent's media prepared, uploaded to a pull
/// request as attachments and shown in its description; or with dry_run only
/// the Markdown that would be added.
struct AddMediaToPullRequestTool {
  static constexpr std::string_view name = "add_media_to_pull_request";

  static constexpr MediaLayout defaultLayout = MediaLayout::table;
  static constexpr bool defaultCompress = true;
  static constexpr std::int64_t defaultImageWidth = 300;
  static constexpr std::int64_t minimumImageWidth = 16;
  static constexpr std::int64_t maximumImageWidth = 4096;

  struct Arguments {
    GitHubPullRequestTarget target;
    /// Each row's label trimmed and its files read as prepare_media reads
    /// them.
    std::vector<MediaRow> rows;
    MediaLayout layout = defaultLayout;
    bool compress = defaultCompress;
    /// The titles given as text; anything else in the list is skipped.
    std::vector<std::string> columns;
    std::string labelColumn;
    std::optional<std::string> heading;
    /// Absent when the width given is not a whole number in range. That is
    /// told only once the media are prepared, so a file that cannot be is
    /// told first.
    std::optional<std::int64_t> imageWidth = defaultImageWidth;
    bool dryRun = false;
    std::optional<std::string> account;

    /// Fails at the first bad one of pull_request, rows and layout, with a
    /// GitHubCLIError for a pull request that names none and a
    /// MediaToolError otherwise.
    static Arguments read(const JSONValue &arguments);
  };

  static JSONValue definition();
  static JSONValue run(const Arguments &arguments, const ToolContext &context);
};

} // namespace kestrova
