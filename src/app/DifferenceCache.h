#pragma once

#include "app/ImageDifference.h"
#include "app/RenditionCache.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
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
  /// recorded for them. The files are only ever read through private copies
  /// of exactly the recorded bytes: a file that is not intact (missing, a
  /// link, a FIFO, other bytes, even for a moment) is not compared, and
  /// nothing is kept or shown for it.
  struct Pair {
    std::filesystem::path before;
    std::string beforeDigest;
    std::filesystem::path after;
    std::string afterDigest;
  };

  /// What is known of a pair without computing anything.
  struct Known {
    std::optional<ImageDifference> difference;
    /// Computed, and a file did not decode as an image (or a digest is
    /// malformed, so it never will be compared).
    bool undecodable = false;
    /// A picture declares more than the byte budget allows to decode: its
    /// size as drawn, for "Too large to compare (16384×16384)".
    std::optional<std::pair<int, int>> tooLarge;
  };
  Known known(const Pair &pair);

  /// Has the pair computed on the cache's thread unless it is known, under
  /// way or waiting already.
  void computeLater(const Pair &pair);

  /// The comparison of the pair, computed when not known yet, waiting at
  /// most `deadline` for it. Absent when either file is not intact, does
  /// not decode as an image or is too large, a digest is malformed, or the
  /// deadline passed first (the computation then goes on, and is kept).
  std::optional<ImageDifference> difference(const Pair &pair);
  /// The picture of the same, a PNG.
  std::optional<std::string> picture(const Pair &pair);

  /// How long a request waits for a comparison it asks for.
  static constexpr std::chrono::seconds requestDeadline{60};

  /// The name the results of `pair` are kept under (`<name>.json` and
  /// `<name>.png`), which is also its picture's entity tag; absent when a
  /// digest is malformed.
  std::optional<std::string> name(const Pair &pair) const;

private:
  std::optional<DifferencePicture> computed(const Pair &pair, bool wantsPicture,
                                            std::stop_token cancellation,
                                            std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> keptFile(const std::string &name, std::string_view ending) const;
  void computeWaiting(std::stop_token stop);

  RenditionCache files_;
  DifferenceSettings settings_;

  std::mutex mutex_;
  std::map<std::string, ImageDifference> known_;
  /// Pairs that do not decode; tried again only by a new process.
  std::set<std::string> undecodable_;
  /// Pairs with a picture over the budget, with its drawn size.
  std::map<std::string, std::pair<int, int>> tooLarge_;
  /// Kept here when `files_` keeps nothing on disk.
  std::map<std::string, std::string> pictures_;
  /// One lock per pair being computed.
  std::map<std::string, std::weak_ptr<std::mutex>> computing_;
  /// A comparison holds up to the byte budget; a page of many rows, or
  /// many pages at once, compute at most this many at a time. Shared with
  /// the threads that compute, which may outlive a request that stopped
  /// waiting for them.
  std::shared_ptr<std::counting_semaphore<2>> workers_ =
      std::make_shared<std::counting_semaphore<2>>(2);
  /// Asked to stop when the cache goes: requests stop waiting.
  std::stop_source ending_;

  /// Pairs waiting for the cache's thread, by name, first asked first.
  std::deque<std::pair<std::string, Pair>> waiting_;
  std::condition_variable waitingChanged_;
  bool stopping_ = false;
  /// Started with the first pair to compute later; asked to stop, it leaves
  /// its computation between two steps.
  std::jthread thread_;
};

} // namespace kestrova
