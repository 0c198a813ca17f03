/*
 * Checks WorkerPool ordering and shutdown. Tasks enqueued with true run ahead of every waiting
 * false task, queued work still runs when the pool is destroyed, and tasks enqueued after shutdown
 * are dropped.
 */
#include "app/WorkerPool.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>

namespace kestrova::test {
namespace {

TEST(WorkerPoolTest, RunsMarkedTasksBeforeEveryUnmarkedOneWaiting) {
  std::mutex mutex;
  std::string order;
  auto record = [&](char name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      order += name;
    };
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  {
    // One thread, held busy until every task is queued.
    WorkerPool pool(1);
    pool.enqueue(false, [&] {
      busy.set_value();
      released.wait();
    });
    // Waiting until the first task has started keeps the single worker busy. The next five tasks
    // therefore all sit in the queue, and their marks alone decide their order.
    busy.get_future().wait();
    pool.enqueue(false, record('a'));
    pool.enqueue(false, record('b'));
    pool.enqueue(true, record('X'));
    pool.enqueue(false, record('c'));
    pool.enqueue(true, record('Y'));
    release.set_value();
    // Going away runs what is queued.
  }
  EXPECT_EQ(order, "XYabc");
}

TEST(WorkerPoolTest, DropsTasksGivenAfterShutdown) {
  int ran = 0;
  WorkerPool pool(2);
  pool.enqueue(false, [&] { ++ran; });
  pool.shutdown();
  pool.enqueue(true, [&] { ++ran; });
  pool.shutdown();
  // Only the task given before the first shutdown runs, and a second shutdown call does not throw.
  EXPECT_EQ(ran, 1);
}

} // namespace
} // namespace kestrova::test
