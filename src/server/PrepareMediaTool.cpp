#include "kit/support/Uuid.h"
#include "server/MCPToolbox.h"
#include "server/MediaPreparer.h"
#include "server/MediaToolError.h"
#include "server/WorkingDirectory.h"

#include <cmath>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace kestrova {

namespace {

/// A leading "~" becomes the current user's home folder and "~name" that
/// user's; a path naming an unknown user is left as it is.
std::string expandingTilde(const std::string &path) {
  if (path.empty() || path[0] != '~')
    return path;
  const size_t slash = path.find('/');
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char *variable = std::getenv("HOME"); variable && *variable)
      home = variable;
    else if (const passwd *entry = ::getpwuid(::getuid()))
      home = entry->pw_dir;
  } else if (const passwd *entry = ::getpwnam(user.c_str())) {
    home = entry->pw_dir;
  }
  if (home.empty())
    return path;
  return slash == std::string::npos ? home : home + path.substr(slash);
}

/// "." and ".." removed and no trailing separator; symbolic links are not
/// resolved.
std::filesystem::path standardized(const std::filesystem::path &path) {
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path())
    normal = normal.parent_path();
  return normal;
}

constexpr std::int64_t minimumMaxWidth = 16;
constexpr std::int64_t maximumMaxWidth = 16384;

int maxWidthArgument(const JSONValue *value) {
  if (!value)
    return 1200;
  const std::optional<double> number = value->numberValue();
  // Doubles at or beyond ±2^63 are not 64-bit integers.
  if (!number || std::trunc(*number) != *number || *number < -9223372036854775808.0 ||
      *number >= 9223372036854775808.0 || *number < minimumMaxWidth || *number > maximumMaxWidth)
    throw MediaToolError("max_width must be an integer from " + std::to_string(minimumMaxWidth) +
                         " to " + std::to_string(maximumMaxWidth) + ".");
  return static_cast<int>(*number);
}

double qualityArgument(const JSONValue *value) {
  if (!value)
    return 0.8;
  const std::optional<double> number = value->numberValue();
  if (!number || !(*number >= 0.1 && *number <= 1))
    throw MediaToolError("quality must be a number from 0.1 to 1.");
  return *number;
}

} // namespace

std::vector<std::filesystem::path> MCPToolbox::files(const JSONValue *value,
                                                     std::string_view name) {
  const JSONValue::Array *array = value ? value->arrayValue() : nullptr;
  bool allStrings = array && !array->empty();
  if (allStrings)
    for (const JSONValue &element : *array)
      allStrings = allStrings && element.stringValue();
  if (!allStrings)
    throw MediaToolError(std::string(name) + " must be a non-empty array of file paths.");
  for (const JSONValue &element : *array) {
    const std::string_view path = *element.stringValue();
    if (path.empty() || (path[0] != '/' && path[0] != '~'))
      throw MediaToolError(std::string(name) + " must contain absolute paths.");
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(array->size());
  for (const JSONValue &element : *array)
    paths.push_back(standardized(expandingTilde(std::string(*element.stringValue()))));
  return paths;
}

JSONValue MCPToolbox::json(const std::vector<PreparedMediaFile> &prepared) {
  JSONValue array = JSONValue::array();
  for (const PreparedMediaFile &file : prepared)
    array.append(JSONValue::object({{"source", file.source.string()},
                                    {"path", file.url.string()},
                                    {"original_bytes", file.originalByteCount},
                                    {"bytes", file.byteCount}}));
  return array;
}

JSONValue MCPToolbox::prepareMedia(const JSONValue &arguments, const ToolProgress &progress) const {
  const std::vector<std::filesystem::path> paths = files(arguments["files"], "files");

  std::optional<std::filesystem::path> directory;
  const JSONValue *outputDirectory = arguments["output_directory"];
  if (const std::optional<std::string_view> text =
          outputDirectory ? outputDirectory->stringValue() : std::nullopt) {
    // A folder that cannot be made absolute (the empty text, or a relative
    // one while the current folder is gone) is kept as given; writing into
    // it then fails with the sentence for an unwritable folder.
    std::error_code error;
    directory = std::filesystem::absolute(expandingTilde(std::string(*text)), error);
    directory = error ? std::filesystem::path(*text) : standardized(*directory);
  }

  const int maxWidth = maxWidthArgument(arguments["max_width"]);
  const double quality = qualityArgument(arguments["quality"]);

  // The working directory is made (or checked) only once the arguments are
  // known to be good.
  if (!directory)
    directory =
        usableWorkingDirectory(workingDirectory_) / ("media-" + Uuid::random().uppercased());

  const std::vector<PreparedMediaFile> prepared = MediaPreparer().prepared(
      paths, {.compress = true,
              .maxWidth = maxWidth,
              .quality = quality,
              .directory = *directory,
              .preservesOrientation = false,
              .didPrepare = preparationProgress(progress, paths.size(),
                                                static_cast<std::int64_t>(paths.size()))});
  return JSONValue::object({{"files", json(prepared)}});
}

} // namespace kestrova
