#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// Files the app makes from stored media (display-size renditions, and
/// anything else worth making once), kept on disk in this user's private
/// working folder. A key names what a file was made from by the digests of
/// those bytes and how it was made, so a kept file never goes stale and the
/// same key always stands for the same bytes: the cache needs no
/// invalidation, and what it answers may be cached by browsers for good.
/// Nothing in the shared cases folder is ever written. Safe to use from
/// several request threads; two that make the same key at once both make it
/// and one file wins whole.
class RenditionCache {
public:
  /// Keeps files in `folder`, created when first needed. Absent keeps
  /// nothing on disk: every file is made again when asked for.
  explicit RenditionCache(std::optional<std::filesystem::path> folder);

  /// The cache in `renditions` under the private working folder shared with
  /// the agent's server (`kestrova-mcp` in the temporary directory), or one
  /// that keeps nothing when that folder is not private to this user.
  static RenditionCache inWorkingFolder();

  using Maker = std::function<std::optional<std::string>()>;

  /// The bytes kept under `key`, made by `make` and kept when missing; absent
  /// when `make` fails (nothing is kept then). A key is lower-case letters,
  /// digits, '-' and '.', and does not start with '.'; any other key is our
  /// own bug.
  std::optional<std::string> obtain(std::string_view key, const Maker &make) const;

  /// The file that holds `key`, when it is kept.
  std::optional<std::filesystem::path> kept(std::string_view key) const;

  const std::optional<std::filesystem::path> &folder() const { return folder_; }

  /// Whether `key` may name a kept file.
  static bool isKey(std::string_view key);

private:
  std::optional<std::filesystem::path> folder_;
};

} // namespace kestrova
