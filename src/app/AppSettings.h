#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrova {

/// The human's choice of cases folder, kept between runs in
/// `$XDG_CONFIG_HOME/kestrova/settings.json` (`~/.config` when the variable
/// is unset or not absolute). The file is small JSON, `{"casesDirectory":
/// "/absolute/folder"}`; keys this version does not know are kept when it is
/// rewritten.
class AppSettings {
public:
  explicit AppSettings(std::filesystem::path file) : file_(std::move(file)) {}

  /// The settings file for the given environment values (either may be
  /// null); absent when neither names an absolute folder.
  static std::optional<std::filesystem::path> defaultFile(const char *xdgConfigHome,
                                                          const char *home);

  const std::filesystem::path &file() const { return file_; }

  /// The chosen folder; absent when the file is missing, does not decode or
  /// holds no absolute path.
  std::optional<std::filesystem::path> casesDirectory() const;
  /// Records `folder` (absolute), creating the settings folder when needed
  /// and replacing the file atomically. File-system failures are thrown.
  void setCasesDirectory(const std::filesystem::path &folder) const;

private:
  std::filesystem::path file_;
};

/// Why a folder the user named cannot become the cases folder.
class FolderChoiceError : public std::exception {
public:
  // One entry per code, the name being what what() returns and what a page
  // address carries after "folder-": nothing was named (empty); a relative
  // path where there is no current folder to resolve it against, as on the
  // web page (notAbsolute); something other than a folder is there
  // (notAFolder).
#define KESTROVA_FOLDER_CHOICE_ERRORS(X) X(empty) X(notAbsolute) X(notAFolder)
#define KESTROVA_ENUMERATOR_NAME(name) name,
#define KESTROVA_CODE_NAME(name) Code::name,
  enum class Code { KESTROVA_FOLDER_CHOICE_ERRORS(KESTROVA_ENUMERATOR_NAME) };
  /// Every code, in the order of the list.
  static constexpr std::array allCodes = {KESTROVA_FOLDER_CHOICE_ERRORS(KESTROVA_CODE_NAME)};
#undef KESTROVA_ENUMERATOR_NAME
#undef KESTROVA_CODE_NAME

  explicit FolderChoiceError(Code code) : code_(code) {}
  Code code() const { return code_; }
  const char *what() const noexcept override;

private:
  Code code_;
};

/// The folder a user named, as an absolute normal path, created (with its
/// parents) when missing. A leading `~/` stands for `home`; a relative path
/// is resolved against `currentDirectory`, or refused without one. Failing
/// to create it is thrown as std::filesystem::filesystem_error.
std::filesystem::path
chosenCasesFolder(std::string_view text,
                  const std::optional<std::filesystem::path> &currentDirectory,
                  const std::optional<std::filesystem::path> &home);

} // namespace kestrova
