/*
 * Reads the prepare_media arguments from JSON, describes the tool's schema, and runs MediaPreparer
 * with compression on, returning one JSON object per prepared file. File paths and the output
 * folder are tilde-expanded and standardised without resolving links. Arguments::read checks
 * files, output_directory, max_width and quality in that order, because a braced initializer
 * evaluates its elements left to right; so the first bad argument in that order is the one thrown.
 * run writes into the given folder, or into a fresh "media-" folder named by a random UUID below
 * the working directory, and reports progress after each file.
 */
#include "server/PrepareMediaTool.h"

#include "kit/support/Uuid.h"
#include "server/MediaToolError.h"
#include "server/ToolContext.h"
#include "server/ToolSchema.h"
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
  // Only a leading "~" is expanded; "/a/~b" is returned unchanged.
  if (path.empty() || path[0] != '~')
    return path;
  const size_t slash = path.find('/');
  // The user is the text between "~" and the first slash: "~name/x" gives "name", while "~" or
  // "~/x" gives the empty text, meaning the current user.
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    // HOME is used first when it is set and not empty; only then the password database.
    if (const char *variable = std::getenv("HOME"); variable && *variable)
      home = variable;
    else if (const passwd *entry = ::getpwuid(::getuid()))
      home = entry->pw_dir;
  } else if (const passwd *entry = ::getpwnam(user.c_str())) {
    home = entry->pw_dir;
  }
  // An unknown user, or a missing home, leaves the path as given.
  if (home.empty())
    return path;
  // With home "/home/u", "~/a/b" becomes "/home/u/a/b" and "~" becomes "/home/u".
  return slash == std::string::npos ? home : home + path.substr(slash);
}

/// "." and ".." removed and no trailing separator; symbolic links are not
/// resolved.
std::filesystem::path standardized(const std::filesystem::path &path) {
  std::filesystem::path normal = path.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty file name: "/a/b/" stays "/a/b/" until
  // parent_path gives "/a/b". The root "/" has no relative path and is kept.
  if (!normal.has_filename() && normal.has_relative_path())
    normal = normal.parent_path();
  return normal;
}

std::optional<std::filesystem::path> outputDirectoryArgument(const JSONValue &arguments) {
  const std::optional<std::string_view> text = stringArgument(arguments, "output_directory");
  // An absent argument is returned as nothing, so run makes the fresh folder.
  if (!text)
    return std::nullopt;
  // A folder that cannot be made absolute (the empty text, or a relative
  // one while the current folder is gone) is kept as given; writing into it
  // then fails with the sentence for an unwritable folder.
  std::error_code error;
  const std::filesystem::path absolute =
      std::filesystem::absolute(expandingTilde(std::string(*text)), error);
  // On failure the original text is kept, without tilde expansion.
  return error ? std::filesystem::path(*text) : standardized(absolute);
}

int maxWidthArgument(const JSONValue *value) {
  using Tool = PrepareMediaTool;
  if (!value)
    return MediaPreparer::defaultMaxWidth;
  const std::optional<double> number = value->numberValue();
  // Doubles at or beyond ±2^63 are not 64-bit integers.
  if (!number || std::trunc(*number) != *number || *number < -9223372036854775808.0 ||
      *number >= 9223372036854775808.0 || *number < Tool::minimumMaxWidth ||
      *number > Tool::maximumMaxWidth)
    throw MediaToolError("max_width must be an integer from " +
                         std::to_string(Tool::minimumMaxWidth) + " to " +
                         std::to_string(Tool::maximumMaxWidth) + ".");
  // The value is now a whole number from 16 to 16384, which fits an int.
  return static_cast<int>(*number);
}

std::string qualityRange() {
  return "from " + valueText(PrepareMediaTool::minimumQuality) + " to " +
         valueText(PrepareMediaTool::maximumQuality);
}

double qualityArgument(const JSONValue *value) {
  if (!value)
    return MediaPreparer::defaultQuality;
  const std::optional<double> number = value->numberValue();
  // The negated form also rejects NaN, since each comparison with NaN is false.
  if (!number ||
      !(*number >= PrepareMediaTool::minimumQuality && *number <= PrepareMediaTool::maximumQuality))
    throw MediaToolError("quality must be a number " + qualityRange() + ".");
  return *number;
}

} // namespace

PrepareMediaTool::Arguments PrepareMediaTool::Arguments::read(const JSONValue &arguments) {
  // The braced list evaluates left to right, so a bad files argument is reported before a bad
  // max_width.
  return {.files = PrepareMediaTool::files(arguments["files"], "files"),
          .outputDirectory = outputDirectoryArgument(arguments),
          .maxWidth = maxWidthArgument(arguments["max_width"]),
          .quality = qualityArgument(arguments["quality"])};
}

JSONValue PrepareMediaTool::definition() {
  return toolDefinition(
      name,
      "Compress screenshots to JPEG the way Kestrova does (PNG, JPEG, HEIC, TIFF; capped "
      "width, never upscaled). GIF, WebP, and video files are passed through. Returns "
      "the prepared file paths and sizes. Nothing is uploaded.",
      {{"files", arrayProperty("Absolute paths of the media files.")},
       {"max_width", property("integer", "Widest allowed image in pixels. Default " +
                                             valueText(MediaPreparer::defaultMaxWidth) + ".")},
       {"quality", property("number", "JPEG quality " + qualityRange() + ". Default " +
                                          valueText(MediaPreparer::defaultQuality) + ".")},
       {"output_directory", property("string", "Where to write compressed copies. "
                                               "Defaults to a temporary folder.")}},
      {"files"});
}

JSONValue PrepareMediaTool::run(const Arguments &arguments, const ToolContext &context) {
  // The working directory is made (or checked) only once the arguments are
  // known to be good.
  const std::filesystem::path directory = arguments.outputDirectory
                                              ? *arguments.outputDirectory
                                              : usableWorkingDirectory(context.workingDirectory) /
                                                    ("media-" + Uuid::random().uppercased());
  // The same count is given to the progress report both as the size and as its 64-bit total.
  const std::size_t count = arguments.files.size();
  // Compression is always on here, and stored orientation is not applied. A MediaToolError from
  // preparing reaches the caller unchanged, and JPEGs written before it stay in the folder.
  const std::vector<PreparedMediaFile> prepared = MediaPreparer().prepared(
      arguments.files, {.compress = true,
                        .maxWidth = arguments.maxWidth,
                        .quality = arguments.quality,
                        .directory = directory,
                        .preservesOrientation = false,
                        .didPrepare = preparationProgress(context.progress, count,
                                                          static_cast<std::int64_t>(count))});
  return JSONValue::object({{"files", json(prepared)}});
}

std::vector<std::filesystem::path> PrepareMediaTool::files(const JSONValue *value,
                                                           std::string_view argument) {
  const JSONValue::Array *array = value ? value->arrayValue() : nullptr;
  // A missing argument, a value that is not an array, or an empty array all fail with the same
  // sentence.
  bool allStrings = array && !array->empty();
  if (allStrings)
    for (const JSONValue &element : *array)
      allStrings = allStrings && element.stringValue();
  if (!allStrings)
    throw MediaToolError(std::string(argument) + " must be a non-empty array of file paths.");
  for (const JSONValue &element : *array) {
    const std::string_view path = *element.stringValue();
    // Every element is checked before any is converted, so one relative path fails the whole list.
    if (path.empty() || (path[0] != '/' && path[0] != '~'))
      throw MediaToolError(std::string(argument) + " must contain absolute paths.");
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(array->size());
  for (const JSONValue &element : *array)
    paths.push_back(standardized(expandingTilde(std::string(*element.stringValue()))));
  return paths;
}

JSONValue PrepareMediaTool::json(const std::vector<PreparedMediaFile> &prepared) {
  JSONValue array = JSONValue::array();
  // The path to upload is given to the agent under "path", next to the "source" it came from.
  for (const PreparedMediaFile &file : prepared)
    array.append(JSONValue::object({{"source", file.source.string()},
                                    {"path", file.url.string()},
                                    {"original_bytes", file.originalByteCount},
                                    {"bytes", file.byteCount}}));
  return array;
}

} // namespace kestrova
