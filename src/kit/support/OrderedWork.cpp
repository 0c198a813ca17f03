#include "kit/support/OrderedWork.h"

#include "kit/support/Cancellation.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova {

namespace {

void inOrderOnThisThread(std::size_t count, const std::function<void(std::size_t)> &work,
                         const std::function<void(std::size_t)> &finish,
                         const std::stop_token &cancellation) {
  for (std::size_t i = 0; i < count; ++i) {
    throwIfCancelled(cancellation);
    work(i);
    finish(i);
  }
}

/// What the workers and the finishing thread share, under `lock`.
struct Progress {
  std::mutex lock;
  std::condition_variable_any changed;
  /// The next position a worker takes up.
  std::size_t next = 0;
  /// Positions below this are finished.
  std::size_t finished = 0;
  /// No position at or beyond this is taken up: `count`, lowered to just past
  /// the first position whose work failed, and to `next` on cancellation.
  std::size_t end = 0;
  /// Whether the work of each position has ended, and how it failed if it did.
  std::vector<char> worked;
  std::vector<std::exception_ptr> failures;
};

} // namespace

void forEachInOrder(std::size_t count, unsigned workers,
                    const std::function<void(std::size_t)> &work,
                    const std::function<void(std::size_t)> &finish,
                    const std::stop_token &cancellation) {
  const std::size_t threadCount = std::min<std::size_t>(workers, count);
  if (threadCount < 2)
    return inOrderOnThisThread(count, work, finish, cancellation);

  Progress progress;
  progress.end = count;
  progress.worked.assign(count, 0);
  progress.failures.resize(count);
  const std::size_t lookahead = 2 * threadCount;
  // Asked on every way out, so that waiting workers leave and running ones
  // take up nothing more; the threads are joined before `progress` goes.
  std::stop_source leaving;

  auto worker = [&] {
    std::unique_lock<std::mutex> lock(progress.lock);
    for (;;) {
      progress.changed.wait(lock, leaving.get_token(), [&] {
        return progress.next >= progress.end || progress.next < progress.finished + lookahead ||
               cancellation.stop_requested();
      });
      if (leaving.stop_requested() || progress.next >= progress.end)
        return;
      if (cancellation.stop_requested()) {
        progress.end = progress.next;
        progress.changed.notify_all();
        return;
      }
      const std::size_t position = progress.next++;
      lock.unlock();
      std::exception_ptr failure;
      try {
        work(position);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) {
        progress.failures[position] = failure;
        progress.end = std::min(progress.end, position + 1);
      }
      progress.worked[position] = 1;
      progress.changed.notify_all();
    }
  };

  std::vector<std::jthread> threads;
  struct Leave {
    std::stop_source &leaving;
    Progress &progress;
    ~Leave() {
      leaving.request_stop();
      progress.changed.notify_all();
    }
  };
  // Declared after the threads, so that it is run before they are joined.
  const Leave leave{leaving, progress};
  threads.reserve(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error &) {
      break; // fewer workers
    }
  }
  if (threads.empty())
    return inOrderOnThisThread(count, work, finish, cancellation);

  for (std::size_t i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> lock(progress.lock);
      if (!progress.changed.wait(lock, cancellation, [&] { return progress.worked[i] != 0; }))
        throw CancellationError();
      if (progress.failures[i])
        std::rethrow_exception(progress.failures[i]);
    }
    throwIfCancelled(cancellation);
    finish(i);
    std::lock_guard<std::mutex> lock(progress.lock);
    progress.finished = i + 1;
    progress.changed.notify_all();
  }
}

} // namespace kestrova
