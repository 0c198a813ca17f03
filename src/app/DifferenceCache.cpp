#include "app/DifferenceCache.h"

#include "app/MediaInspector.h"
#include "kit/image/ImageLibrary.h"
#include "kit/support/Cancellation.h"
#include "kit/support/FileContents.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/TemporaryDirectory.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrova {

namespace {

bool isDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

/// Pictures kept in memory when there is no folder to keep them in.
constexpr std::size_t keptPictures = 8;

/// The scheduling niceness of comparisons nobody waits for.
constexpr int backgroundNiceness = 10;

/// What became of a comparison computed on a thread of its own.
struct Outcome {
  std::mutex mutex;
  std::condition_variable_any done;
  bool finished = false;
  /// Both private copies have the recorded bytes.
  bool intact = false;
  std::optional<DifferencePicture> picture;
  std::exception_ptr failure;
};

/// Compares private copies of the pair's files, made in a folder of their
/// own under `scratchParent`, on a thread of its own that owns all it uses,
/// at most as many at a time as `workers` lets. This thread waits until
/// `deadline` or until `cancellation` asks, whichever comes first; then the
/// computation is asked to stop at its next step, and the thread is left
/// to finish on its own. Decoding a picture is one step, and can take
/// seconds in a build with sanitizers, which neither a request nor the app
/// ending must wait for. Throws CancellationError when `cancellation`
/// asked; absent when the deadline passed.
std::shared_ptr<Outcome> stoppableDifference(const DifferenceCache::Pair &pair,
                                             const std::filesystem::path &scratchParent,
                                             const DifferenceSettings &settings,
                                             std::shared_ptr<std::counting_semaphore<2>> workers,
                                             std::stop_token cancellation,
                                             std::chrono::steady_clock::time_point deadline) {
  auto outcome = std::make_shared<Outcome>();
  auto stopping = std::make_shared<std::stop_source>();
  std::thread([outcome, pair, scratchParent, settings, workers, stop = stopping->get_token()] {
    bool intact = false;
    std::optional<DifferencePicture> picture;
    std::exception_ptr failure;
    workers->acquire();
    try {
      throwIfCancelled(stop);
      ScratchFolder scratch(scratchParent, ".comparing-");
      const std::filesystem::path before = scratch.path() / "before";
      const std::filesystem::path after = scratch.path() / "after";
      intact = copiedIfRecorded(pair.before, pair.beforeDigest, before) &&
               copiedIfRecorded(pair.after, pair.afterDigest, after);
      if (intact)
        picture = differencePicture(before, after, settings, stop);
    } catch (...) {
      failure = std::current_exception();
    }
    workers->release();
    std::lock_guard lock(outcome->mutex);
    outcome->intact = intact;
    outcome->picture = std::move(picture);
    outcome->failure = failure;
    outcome->finished = true;
    outcome->done.notify_all();
  }).detach();
  std::stop_callback forward(cancellation, [stopping] { stopping->request_stop(); });
  std::unique_lock lock(outcome->mutex);
  auto finished = [&] { return outcome->finished; };
  const bool waited = deadline == std::chrono::steady_clock::time_point::max()
                          ? outcome->done.wait(lock, cancellation, finished)
                          : outcome->done.wait_until(lock, cancellation, deadline, finished);
  if (!waited) {
    stopping->request_stop();
    if (cancellation.stop_requested())
      throw CancellationError();
    return nullptr;
  }
  return outcome;
}

} // namespace

DifferenceCache::DifferenceCache(RenditionCache files, DifferenceSettings settings)
    : files_(std::move(files)), settings_(settings) {}

DifferenceCache::~DifferenceCache() {
  ending_.request_stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  thread_.request_stop();
  waitingChanged_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

DifferenceCache::Known DifferenceCache::known(const Pair &pair) {
  std::optional<std::string> name = this->name(pair);
  if (!name)
    return {.difference = std::nullopt, .undecodable = true, .tooLarge = std::nullopt};
  {
    std::lock_guard lock(mutex_);
    if (auto found = known_.find(*name); found != known_.end())
      return {.difference = found->second, .undecodable = false, .tooLarge = std::nullopt};
    if (undecodable_.contains(*name))
      return {.difference = std::nullopt, .undecodable = true, .tooLarge = std::nullopt};
    if (auto found = tooLarge_.find(*name); found != tooLarge_.end())
      return {.difference = std::nullopt, .undecodable = false, .tooLarge = found->second};
  }
  std::optional<std::string> json = keptFile(*name, ".json");
  std::optional<JSONValue> value = json ? JSONValue::decode(*json) : std::nullopt;
  ImageDifference read;
  if (!value || !fromJSON(*value, read))
    return {};
  std::lock_guard lock(mutex_);
  known_[*name] = read;
  return {.difference = read, .undecodable = false, .tooLarge = std::nullopt};
}

void DifferenceCache::computeLater(const Pair &pair) {
  std::optional<std::string> name = this->name(pair);
  if (!name)
    return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || known_.contains(*name) || undecodable_.contains(*name) ||
        tooLarge_.contains(*name) ||
        (computing_.contains(*name) && !computing_.at(*name).expired()) ||
        std::any_of(waiting_.begin(), waiting_.end(),
                    [&](const auto &entry) { return entry.first == *name; }))
      return;
    waiting_.emplace_back(*name, pair);
    if (!thread_.joinable())
      thread_ = std::jthread([this](std::stop_token stop) { computeWaiting(stop); });
  }
  waitingChanged_.notify_all();
}

void DifferenceCache::computeWaiting(std::stop_token stop) {
  // Comparing is background work: pages and pictures being answered come
  // first. The threads this one starts inherit its lower priority.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), backgroundNiceness);
  for (;;) {
    Pair next;
    {
      std::unique_lock lock(mutex_);
      waitingChanged_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_)
        return;
      next = std::move(waiting_.front().second);
      waiting_.pop_front();
    }
    try {
      // The cache's own thread waits as long as it takes, unless asked to
      // stop.
      computed(next, /*wantsPicture=*/false, stop, std::chrono::steady_clock::time_point::max());
    } catch (const CancellationError &) {
      return;
    } catch (const std::exception &) {
      // The image module did not load; the page keeps saying so is being
      // compared, and the picture's address answers "not found".
    }
  }
}

std::optional<std::string> DifferenceCache::name(const Pair &pair) const {
  // Digests come from manifests, which anyone who can write to the cases
  // folder can edit: only a real digest may become part of a file name.
  if (!isDigest(pair.beforeDigest) || !isDigest(pair.afterDigest))
    return std::nullopt;
  // The number after the word changes whenever the picture is drawn
  // differently.
  char thresholds[64];
  std::snprintf(thresholds, sizeof thresholds, "-t%.4g-s%.4g-a%d", settings_.colourThreshold,
                settings_.subtleThreshold, settings_.subtleArea);
  return "difference2-" + pair.beforeDigest + "-" + pair.afterDigest + thresholds;
}

std::optional<std::string> DifferenceCache::keptFile(const std::string &name,
                                                     std::string_view ending) const {
  std::optional<std::filesystem::path> file = files_.kept(name + std::string(ending));
  return file ? fileContents(*file) : std::nullopt;
}

std::optional<ImageDifference> DifferenceCache::difference(const Pair &pair) {
  Known already = known(pair);
  if (already.difference || already.undecodable || already.tooLarge)
    return already.difference;
  std::optional<DifferencePicture> made =
      computed(pair, /*wantsPicture=*/false, ending_.get_token(),
               std::chrono::steady_clock::now() + requestDeadline);
  if (!made)
    return std::nullopt;
  return made->difference;
}

std::optional<std::string> DifferenceCache::picture(const Pair &pair) {
  std::optional<std::string> name = this->name(pair);
  if (!name)
    return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (undecodable_.contains(*name) || tooLarge_.contains(*name))
      return std::nullopt;
    if (auto found = pictures_.find(*name); found != pictures_.end())
      return found->second;
  }
  if (std::optional<std::string> png = keptFile(*name, ".png"))
    return png;
  std::optional<DifferencePicture> made =
      computed(pair, /*wantsPicture=*/true, ending_.get_token(),
               std::chrono::steady_clock::now() + requestDeadline);
  if (!made)
    return std::nullopt;
  return std::move(made->png);
}

std::optional<DifferencePicture>
DifferenceCache::computed(const Pair &pair, bool wantsPicture, std::stop_token cancellation,
                          std::chrono::steady_clock::time_point deadline) {
  const std::string name = *this->name(pair);
  std::shared_ptr<std::mutex> pairLock;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(computing_, [](const auto &entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex> &entry = computing_[name];
    pairLock = entry.lock();
    if (!pairLock) {
      pairLock = std::make_shared<std::mutex>();
      entry = pairLock;
    }
  }
  std::lock_guard computing(*pairLock);

  // Another request may have finished the same pair while this one waited.
  {
    std::lock_guard lock(mutex_);
    if (undecodable_.contains(name) || tooLarge_.contains(name))
      return std::nullopt;
    auto known = known_.find(name);
    if (known != known_.end()) {
      if (!wantsPicture)
        return DifferencePicture{.difference = known->second, .png = {}};
      if (auto found = pictures_.find(name); found != pictures_.end())
        return DifferencePicture{.difference = known->second, .png = found->second};
      if (std::optional<std::string> png = keptFile(name, ".png"))
        return DifferencePicture{.difference = known->second, .png = std::move(*png)};
    }
  }

  std::shared_ptr<Outcome> outcome =
      stoppableDifference(pair, files_.folder().value_or(userTemporaryDirectory()), settings_,
                          workers_, cancellation, deadline);
  // Nothing is kept of a comparison that did not finish, or whose files
  // did not hold the recorded bytes.
  if (!outcome || !outcome->intact)
    return std::nullopt;
  if (outcome->failure) {
    try {
      std::rethrow_exception(outcome->failure);
    } catch (const ImageTooLargeError &error) {
      std::lock_guard lock(mutex_);
      tooLarge_[name] = {error.width(), error.height()};
      return std::nullopt;
    }
  }
  std::optional<DifferencePicture> &made = outcome->picture;
  std::lock_guard lock(mutex_);
  if (!made) {
    undecodable_.insert(name);
    return std::nullopt;
  }
  known_[name] = made->difference;
  if (files_.folder()) {
    // The picture first: a summary on disk promises its picture. A failure
    // to keep them only costs computing them again.
    files_.obtain(name + ".png", [&] { return std::optional(made->png); });
    files_.obtain(name + ".json", [&] {
      return std::optional(toJSON(made->difference).serialized(/*pretty=*/false));
    });
  } else {
    if (pictures_.size() >= keptPictures)
      pictures_.erase(pictures_.begin());
    pictures_[name] = made->png;
  }
  return std::move(made);
}

} // namespace kestrova
