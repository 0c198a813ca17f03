#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova {

/// Threads that run tasks in the order they came, except that a task
/// marked `first` runs before every unmarked one still waiting: the review
/// app answers requests on connections that have carried the session before
/// those of anyone else, however many of those wait.
class WorkerPool {
public:
  explicit WorkerPool(std::size_t threads);
  /// Runs what is still queued, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  void enqueue(bool first, std::function<void()> task);
  /// Runs what is still queued and ends the threads; tasks given later are
  /// dropped.
  void shutdown();

private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> first_, others_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace kestrova
