#include "app/DifferenceCache.h"

#include "kit/support/Cancellation.h"
#include "kit/support/FileContents.h"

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

/// The difference computed on a thread of its own that owns all it uses,
/// which this thread stops waiting for as soon as `cancellation` asks. The
/// computation stops at its next step; decoding a picture is one step, and
/// can take seconds in a build with sanitizers, which the app must not wait
/// for when it ends.
std::optional<DifferencePicture> stoppableDifference(const std::filesystem::path &before,
                                                     const std::filesystem::path &after,
                                                     const DifferenceSettings &settings,
                                                     std::stop_token cancellation) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any done;
    bool finished = false;
    std::optional<DifferencePicture> picture;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, before, after, settings, cancellation] {
    std::optional<DifferencePicture> picture;
    std::exception_ptr failure;
    try {
      picture = differencePicture(before, after, settings, cancellation);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(outcome->mutex);
    outcome->picture = std::move(picture);
    outcome->failure = failure;
    outcome->finished = true;
    outcome->done.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait(lock, cancellation, [&] { return outcome->finished; }))
    throw CancellationError();
  if (outcome->failure)
    std::rethrow_exception(outcome->failure);
  return std::move(outcome->picture);
}

} // namespace

DifferenceCache::DifferenceCache(RenditionCache files, DifferenceSettings settings)
    : files_(std::move(files)), settings_(settings) {}

DifferenceCache::~DifferenceCache() {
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
    return {.difference = std::nullopt, .undecodable = true};
  {
    std::lock_guard lock(mutex_);
    if (auto found = known_.find(*name); found != known_.end())
      return {.difference = found->second, .undecodable = false};
    if (undecodable_.contains(*name))
      return {.difference = std::nullopt, .undecodable = true};
  }
  std::optional<std::string> json = keptFile(*name, ".json");
  std::optional<JSONValue> value = json ? JSONValue::decode(*json) : std::nullopt;
  ImageDifference read;
  if (!value || !fromJSON(*value, read))
    return {};
  std::lock_guard lock(mutex_);
  known_[*name] = read;
  return {.difference = read, .undecodable = false};
}

void DifferenceCache::computeLater(const Pair &pair, StillIntact stillIntact) {
  std::optional<std::string> name = this->name(pair);
  if (!name)
    return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || known_.contains(*name) || undecodable_.contains(*name) ||
        (computing_.contains(*name) && !computing_.at(*name).expired()) ||
        std::any_of(waiting_.begin(), waiting_.end(),
                    [&](const auto &entry) { return entry.first == *name; }))
      return;
    waiting_.emplace_back(*name, std::pair(pair, std::move(stillIntact)));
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
    std::pair<Pair, StillIntact> next;
    {
      std::unique_lock lock(mutex_);
      waitingChanged_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_)
        return;
      next = std::move(waiting_.front().second);
      waiting_.pop_front();
    }
    try {
      computed(next.first, next.second, /*wantsPicture=*/false, stop);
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

std::optional<ImageDifference> DifferenceCache::difference(const Pair &pair,
                                                           const StillIntact &stillIntact) {
  Known already = known(pair);
  if (already.difference || already.undecodable)
    return already.difference;
  std::optional<DifferencePicture> made = computed(pair, stillIntact, /*wantsPicture=*/false);
  if (!made)
    return std::nullopt;
  return made->difference;
}

std::optional<std::string> DifferenceCache::picture(const Pair &pair,
                                                    const StillIntact &stillIntact) {
  std::optional<std::string> name = this->name(pair);
  if (!name)
    return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (undecodable_.contains(*name))
      return std::nullopt;
    if (auto found = pictures_.find(*name); found != pictures_.end())
      return found->second;
  }
  if (std::optional<std::string> png = keptFile(*name, ".png"))
    return png;
  std::optional<DifferencePicture> made = computed(pair, stillIntact, /*wantsPicture=*/true);
  if (!made)
    return std::nullopt;
  return std::move(made->png);
}

std::optional<DifferencePicture> DifferenceCache::computed(const Pair &pair,
                                                           const StillIntact &stillIntact,
                                                           bool wantsPicture,
                                                           std::stop_token cancellation) {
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
    if (undecodable_.contains(name))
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

  std::optional<DifferencePicture> made;
  workers_.acquire();
  try {
    made = cancellation.stop_possible()
               ? stoppableDifference(pair.before, pair.after, settings_, cancellation)
               : differencePicture(pair.before, pair.after, settings_);
  } catch (...) {
    workers_.release();
    throw;
  }
  workers_.release();

  if (!stillIntact())
    return made;
  std::lock_guard lock(mutex_);
  if (!made) {
    undecodable_.insert(name);
    return made;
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
  return made;
}

} // namespace kestrova
