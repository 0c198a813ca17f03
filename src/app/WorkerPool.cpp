/*
 * Runs tasks on a fixed set of threads that share two queues under one mutex. Workers take from
 * first_ whenever it holds anything, and shutdown lets them drain both queues before they return.
 */
#include "app/WorkerPool.h"

namespace kestrova {

WorkerPool::WorkerPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(bool first, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return;
    (first ? first_ : others_).push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Skipping threads that are already joined lets the destructor call shutdown again after an
  // explicit call.
  for (std::thread &thread : threads_)
    if (thread.joinable())
      thread.join();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !first_.empty() || !others_.empty(); });
      std::deque<std::function<void()>> &queue = first_.empty() ? others_ : first_;
      // Both queues are empty here, which after the wait means stopping_ is set, so a worker exits
      // only once nothing is left to run.
      if (queue.empty())
        return;
      task = std::move(queue.front());
      queue.pop_front();
    }
    task();
  }
}

} // namespace kestrova
