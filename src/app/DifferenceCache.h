#pragma once

#include "app/ImageDifference.h"
#include "app/RenditionCache.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>

namespace kestrova {

/// Difference pictures of pairs of stored files, each computed once and
/// kept among the files made from stored media (in this user's private
/// working folder) under the two files' digests, so that they never go
/// stale. Safe to use from several request threads: a pair asked for by two
/// at once is computed once. Pages never wait for a computation: they show
/// what is known and have the rest computed on a thread of the cache's own.
class DifferenceCache {
public:
  /// Keeps results in `files`; when that keeps nothing on disk, pictures
  /// are kept in memory for as long as this object lives.
  explicit DifferenceCache(RenditionCache files, DifferenceSettings settings = {});
  /// Drops what is waiting to be computed and stops the computation under
  /// way, if any, at its next step.
  ~DifferenceCache();
  DifferenceCache(const DifferenceCache &) = delete;
  DifferenceCache &operator=(const DifferenceCache &) = delete;

  /// Two stored files and the SHA-256 digests (64 lower-case hex digits)
  /// recorded for them.
  struct Pair {
    std::filesystem::path before;
    std::string beforeDigest;
    std::filesystem::path after;
    std::string afterDigest;
  };

  /// Tells, after a difference was computed, whether both files still hold
  /// the recorded bytes; a difference of bytes that changed meanwhile is
  /// handed out but never kept.
  using StillIntact = std::function<bool()>;

  /// What is known of a pair without computing anything.
  struct Known {
    std::optional<ImageDifference> difference;
    /// Computed, and a file did not decode as an image (or a digest is
    /// malformed, so it never will be compared).
    bool undecodable = false;
  };
  Known known(const Pair &pair);

  /// Has the pair computed on the cache's thread unless it is known, under
  /// way or waiting already. `stillIntact` is called on that thread.
  void computeLater(const Pair &pair, StillIntact stillIntact);

  /// The comparison of the pair, computed when not known yet. Absent when
  /// either file does not decode as an image, or a digest is malformed.
  std::optional<ImageDifference> difference(const Pair &pair, const StillIntact &stillIntact);
  /// The picture of the same, a PNG.
  std::optional<std::string> picture(const Pair &pair, const StillIntact &stillIntact);

  /// The name the results of `pair` are kept under (`<name>.json` and
  /// `<name>.png`), which is also its picture's entity tag; absent when a
  /// digest is malformed.
  std::optional<std::string> name(const Pair &pair) const;

private:
  std::optional<DifferencePicture> computed(const Pair &pair, const StillIntact &stillIntact,
                                            bool wantsPicture, std::stop_token cancellation = {});
  std::optional<std::string> keptFile(const std::string &name, std::string_view ending) const;
  void computeWaiting(std::stop_token stop);

  RenditionCache files_;
  DifferenceSettings settings_;

  std::mutex mutex_;
  std::map<std::string, ImageDifference> known_;
  /// Pairs that do not decode; tried again only by a new process.
  std::set<std::string> undecodable_;
  /// Kept here when `files_` keeps nothing on disk.
  std::map<std::string, std::string> pictures_;
  /// One lock per pair being computed.
  std::map<std::string, std::weak_ptr<std::mutex>> computing_;
  /// Two screenshots decoded at full size take about 50 MB; a page of many
  /// rows, or many pages at once, compute at most this many at a time.
  std::counting_semaphore<2> workers_{2};

  /// Pairs waiting for the cache's thread, by name, first asked first.
  std::deque<std::pair<std::string, std::pair<Pair, StillIntact>>> waiting_;
  std::condition_variable waitingChanged_;
  bool stopping_ = false;
  /// Started with the first pair to compute later; asked to stop, it leaves
  /// its computation between two steps.
  std::jthread thread_;
};

} // namespace kestrova
