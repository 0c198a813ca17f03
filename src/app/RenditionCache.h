#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// Files the app makes from stored media (display-size renditions,
/// difference pictures, anything else worth making once), kept on disk in
/// this user's cache folder. A key names what a file was made from by the
/// digests of those bytes and how it was made, so a kept file never goes
/// stale and the same key always stands for the same bytes: the cache needs
/// no invalidation, and what it answers may be cached by browsers for good.
/// Nothing in the shared cases folder is ever written.
///
/// The folder is bounded: once its kept files pass the limit, the least
/// recently used go first (a file's modification time is its last use)
/// until nine tenths of the limit are left. Copies of one cache share what
/// they know of its size. Safe to use from several request threads; two
/// that make the same key at once both make it and one file wins whole.
class RenditionCache {
public:
  static constexpr std::uint64_t defaultLimitBytes = std::uint64_t{1} << 30;
  /// The environment variable that sets the limit, in MiB.
  static constexpr std::string_view limitVariable = "KESTROVA_CACHE_MIB";

  /// Keeps files in `folder`, created when first needed, up to `limitBytes`.
  /// Absent keeps nothing on disk: every file is made again when asked for.
  explicit RenditionCache(std::optional<std::filesystem::path> folder,
                          std::uint64_t limitBytes = defaultLimitBytes);

  /// The cache folder of this user, `$XDG_CACHE_HOME/kestrova`
  /// (`~/.cache/kestrova` when the variable is unset or not absolute), with
  /// the limit `limitMiB` names (the default when it is null or not a
  /// whole number of MiB from 1). When that folder is not a real folder of
  /// this user alone (a link, someone else's, open to others) or cannot be
  /// made, a fresh private folder in `$XDG_RUNTIME_DIR` or the temporary
  /// folder serves instead, removed when the last copy of the cache goes.
  static RenditionCache forUser(const char *xdgCacheHome, const char *home, const char *limitMiB);
  /// `forUser` with this process's environment.
  static RenditionCache inUserCache();

  using Maker = std::function<std::optional<std::string>()>;

  /// The bytes kept under `key`, made by `make` and kept when missing; absent
  /// when `make` fails (nothing is kept then). A file that cannot be kept (a
  /// full disk) is still answered. A key is lower-case letters, digits, '-'
  /// and '.', and does not start with '.'; any other key is our own bug.
  std::optional<std::string> obtain(std::string_view key, const Maker &make) const;

  /// The file that holds `key`, when it is kept; counts as a use.
  std::optional<std::filesystem::path> kept(std::string_view key) const;

  const std::optional<std::filesystem::path> &folder() const { return folder_; }
  std::uint64_t limitBytes() const { return limitBytes_; }

  /// Whether `key` may name a kept file.
  static bool isKey(std::string_view key);

private:
  struct Usage;

  void keep(std::string_view key, const std::string &bytes) const;

  std::optional<std::filesystem::path> folder_;
  std::uint64_t limitBytes_;
  std::shared_ptr<Usage> usage_;
};

} // namespace kestrova
