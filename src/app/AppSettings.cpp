/*
 * Keeps the chosen cases folder in a JSON settings file and turns what a user typed into that
 * folder. Each read goes back to the file, so no value is cached between calls. setCasesDirectory
 * reads the current object, sets one key and writes the whole object back, so other keys survive.
 * chosenCasesFolder trims the text, expands "~", resolves relative paths and normalises the
 * result. It then creates the folder, checks that it is a directory, and reports refusals as
 * FolderChoiceError codes.
 */
#include "app/AppSettings.h"

#include "kit/support/AtomicFile.h"
#include "kit/support/JSONValue.h"
#include "kit/support/Unicode.h"

#include <fstream>
#include <sstream>

namespace kestrova {

namespace {

// The one key this code reads and writes; other keys pass through untouched.
constexpr std::string_view casesDirectoryKey = "casesDirectory";

// An unreadable or missing file, text that does not decode, and a top level other than an object
// all give none, which callers treat alike.
std::optional<JSONValue> readSettings(const std::filesystem::path &file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream)
    return std::nullopt;
  std::ostringstream contents;
  contents << stream.rdbuf();
  std::optional<JSONValue> value = JSONValue::decode(contents.str());
  if (!value || !value->objectValue())
    return std::nullopt;
  return value;
}

} // namespace

std::optional<std::filesystem::path> AppSettings::defaultFile(const char *xdgConfigHome,
                                                              const char *home) {
  std::filesystem::path configHome;
  // The XDG value wins only when absolute; unset, empty or relative falls through to HOME, e.g.
  // HOME "/home/u" gives "/home/u/.config/kestrova/settings.json".
  if (xdgConfigHome && std::filesystem::path(xdgConfigHome).is_absolute())
    configHome = xdgConfigHome;
  else if (home && std::filesystem::path(home).is_absolute())
    configHome = std::filesystem::path(home) / ".config";
  else
    return std::nullopt;
  return configHome / "kestrova" / "settings.json";
}

std::optional<std::filesystem::path> AppSettings::casesDirectory() const {
  std::optional<JSONValue> settings = readSettings(file_);
  if (!settings)
    return std::nullopt;
  const JSONValue *value = (*settings)[casesDirectoryKey];
  std::optional<std::string_view> text = value ? value->stringValue() : std::nullopt;
  // An empty or relative value, or one that is not a string, counts as no choice.
  if (!text || text->empty() || !std::filesystem::path(*text).is_absolute())
    return std::nullopt;
  return std::filesystem::path(*text);
}

void AppSettings::setCasesDirectory(const std::filesystem::path &folder) const {
  // A file that is missing or not a JSON object is replaced by a fresh object holding only this
  // key.
  JSONValue settings = readSettings(file_).value_or(JSONValue::object());
  settings.set(casesDirectoryKey, folder.string());
  // create_directories does nothing when the folder exists and throws filesystem_error when it
  // cannot be made.
  std::filesystem::create_directories(file_.parent_path());
  writeFileAtomically(file_, settings.serialized(/*pretty=*/true) + "\n");
}

const char *FolderChoiceError::what() const noexcept {
  // Names come from the same list as the enumerators, so each code's text is its enumerator's
  // spelling.
  switch (code_) {
#define KESTROVA_NAME_CASE(name)                                                                   \
  case Code::name:                                                                                 \
    return #name;
    KESTROVA_FOLDER_CHOICE_ERRORS(KESTROVA_NAME_CASE)
#undef KESTROVA_NAME_CASE
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::filesystem::path
chosenCasesFolder(std::string_view text,
                  const std::optional<std::filesystem::path> &currentDirectory,
                  const std::optional<std::filesystem::path> &home) {
  std::string_view trimmed = trimmingWhitespaceAndNewlines(text);
  if (trimmed.empty())
    throw FolderChoiceError(FolderChoiceError::Code::empty);
  std::filesystem::path folder;
  // "~" or "~/…" is expanded only when home is known; otherwise it stays literal and is resolved
  // as relative. substr skips "~/": "~/cases" gives home/"cases", and "~" alone gives home/"",
  // whose trailing separator is removed below.
  if ((trimmed == "~" || trimmed.starts_with("~/")) && home)
    folder = *home / std::string(trimmed.substr(std::min<std::size_t>(2, trimmed.size())));
  else
    folder = std::string(trimmed);
  // Without a current folder (the web page), a relative path is refused rather than guessed.
  if (folder.is_relative()) {
    if (!currentDirectory)
      throw FolderChoiceError(FolderChoiceError::Code::notAbsolute);
    folder = *currentDirectory / folder;
  }
  // Removes "." and ".." by text alone, without following symbolic links.
  folder = folder.lexically_normal();
  // Normalising "/a/b/" keeps the trailing separator, leaving an empty filename; parent_path drops
  // it, but the root "/" is kept as is.
  if (folder.has_filename() == false && folder != folder.root_path())
    folder = folder.parent_path(); // no trailing separator
  std::error_code ignored;
  // Errors are ignored here: a path whose status cannot be read is treated as absent, and
  // create_directories then decides.
  if (std::filesystem::exists(folder, ignored) && !std::filesystem::is_directory(folder, ignored))
    throw FolderChoiceError(FolderChoiceError::Code::notAFolder);
  // Throws filesystem_error when creation fails; the check after it also covers a path whose
  // status could not be read above.
  std::filesystem::create_directories(folder);
  if (!std::filesystem::is_directory(folder))
    throw FolderChoiceError(FolderChoiceError::Code::notAFolder);
  return folder;
}

} // namespace kestrova
