#pragma once

#include "kit/support/JSONValue.h"
#include "server/MediaPreparer.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrova {

struct ToolContext;

/// prepare_media: the agent's files compressed as an upload would be, written
/// to a folder and not uploaded.
struct PrepareMediaTool {
  static constexpr std::string_view name = "prepare_media";

  static constexpr std::int64_t minimumMaxWidth = 16;
  static constexpr std::int64_t maximumMaxWidth = 16384;
  static constexpr double minimumQuality = 0.1;
  static constexpr double maximumQuality = 1;

  struct Arguments {
    std::vector<std::filesystem::path> files;
    /// Absolute and standardised when it could be made so; absent for a
    /// fresh folder below the working directory.
    std::optional<std::filesystem::path> outputDirectory;
    int maxWidth = MediaPreparer::defaultMaxWidth;
    double quality = MediaPreparer::defaultQuality;

    /// Fails with the MediaToolError of the first bad argument.
    static Arguments read(const JSONValue &arguments);
  };

  static JSONValue definition();
  static JSONValue run(const Arguments &arguments, const ToolContext &context);

  /// Reads a list-of-files argument (`value` is nullptr when absent): a
  /// non-empty array of absolute paths, each tilde-expanded and standardised
  /// ("." and ".." removed; symbolic links are left alone). `argument` is
  /// the argument's name in the failure sentence.
  static std::vector<std::filesystem::path> files(const JSONValue *value,
                                                  std::string_view argument);

  /// The agent's view of prepared files: one object per file with `source`,
  /// `path`, `original_bytes` and `bytes`.
  static JSONValue json(const std::vector<PreparedMediaFile> &prepared);
};

} // namespace kestrova
