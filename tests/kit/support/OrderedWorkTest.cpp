#include "kit/support/OrderedWork.h"

#include "kit/support/Cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

/// What a run did, recorded from every thread.
struct Record {
  std::mutex lock;
  std::vector<std::size_t> started;
  std::vector<std::size_t> finished;
  std::vector<std::string> steps;
  /// Positions finished so far, as `finish` last saw it.
  std::atomic<std::size_t> finishedCount = 0;
  /// Positions started that were further ahead than the look-ahead allows.
  std::atomic<int> tooFarAhead = 0;

  void start(std::size_t position, unsigned workers) {
    if (position >= finishedCount + 2 * workers)
      ++tooFarAhead;
    std::lock_guard<std::mutex> guard(lock);
    started.push_back(position);
    steps.push_back("w" + std::to_string(position));
  }
  void finish(std::size_t position) {
    std::lock_guard<std::mutex> guard(lock);
    finished.push_back(position);
    steps.push_back("f" + std::to_string(position));
    finishedCount = position + 1;
  }
  std::size_t furthestStarted() {
    std::lock_guard<std::mutex> guard(lock);
    std::size_t furthest = 0;
    for (std::size_t position : started)
      furthest = std::max(furthest, position);
    return furthest;
  }
};

std::vector<std::size_t> upTo(std::size_t count) {
  std::vector<std::size_t> positions(count);
  for (std::size_t i = 0; i < count; ++i)
    positions[i] = i;
  return positions;
}

/// The message of the runtime_error that `body` throws, or "" if none.
template <typename Body> std::string failure(Body body) {
  try {
    body();
  } catch (const std::runtime_error &error) {
    return error.what();
  }
  return "";
}

TEST(OrderedWorkTest, FinishesEveryPositionInOrderOnTheCallingThread) {
  struct Case {
    std::size_t count;
    unsigned workers;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {2, 2}, {7, 3}, {50, 4}, {50, 8}, {20, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " positions, " + std::to_string(c.workers) + " workers");
    Record record;
    std::vector<std::size_t> squares(c.count, 0);
    std::vector<std::size_t> seen;
    std::vector<std::thread::id> finishingThreads;
    forEachInOrder(
        c.count, c.workers,
        [&](std::size_t i) {
          record.start(i, c.workers);
          // Later positions take less time, so they are done first.
          std::this_thread::sleep_for(std::chrono::microseconds(50 * (c.count - i)));
          squares[i] = i * i;
        },
        [&](std::size_t i) {
          seen.push_back(squares[i]);
          finishingThreads.push_back(std::this_thread::get_id());
          record.finish(i);
        });
    EXPECT_EQ(record.finished, upTo(c.count));
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < c.count; ++i)
      expected.push_back(i * i);
    EXPECT_EQ(seen, expected);
    for (const std::thread::id &thread : finishingThreads)
      EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_EQ(record.tooFarAhead, 0);
  }
}

TEST(OrderedWorkTest, OneWorkerIsThePlainLoopOnTheCallingThread) {
  Record record;
  std::vector<std::thread::id> threads;
  forEachInOrder(
      3, 1,
      [&](std::size_t i) {
        threads.push_back(std::this_thread::get_id());
        record.start(i, 1);
      },
      [&](std::size_t i) { record.finish(i); });
  EXPECT_EQ(record.steps, (std::vector<std::string>{"w0", "f0", "w1", "f1", "w2", "f2"}));
  EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

TEST(OrderedWorkTest, WorksOnSeveralPositionsAtOnce) {
  // Each position waits for the other to arrive: one at a time, neither would.
  std::mutex lock;
  std::condition_variable arrived;
  int present = 0;
  std::atomic<int> met = 0;
  forEachInOrder(
      2, 2,
      [&](std::size_t) {
        std::unique_lock<std::mutex> guard(lock);
        ++present;
        arrived.notify_all();
        if (arrived.wait_for(guard, 10s, [&] { return present == 2; }))
          ++met;
      },
      [](std::size_t) {});
  EXPECT_EQ(met, 2);
}

TEST(OrderedWorkTest, TheFirstFailureInOrderWinsAndNothingAfterItIsFinished) {
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    Record record;
    const std::string message = failure([&] {
      forEachInOrder(
          20, workers,
          [&](std::size_t i) {
            record.start(i, workers);
            if (i == 3) {
              // Fails last in time, but first in order.
              std::this_thread::sleep_for(50ms);
              throw std::runtime_error("three");
            }
            if (i == 5)
              throw std::runtime_error("five");
          },
          [&](std::size_t i) { record.finish(i); });
    });
    EXPECT_EQ(message, "three");
    EXPECT_EQ(record.finished, upTo(3));
    // Positions 4 and 5 may have been under way, and a few more before five
    // failed, but none beyond the look-ahead of the unfinished position 3.
    EXPECT_LT(record.furthestStarted(), 3 + 2 * workers);
    EXPECT_EQ(record.tooFarAhead, 0);
  }
}

TEST(OrderedWorkTest, AFailingFinishEndsTheRun) {
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    Record record;
    const std::string message = failure([&] {
      forEachInOrder(
          100, workers,
          [&](std::size_t i) {
            record.start(i, workers);
            std::this_thread::sleep_for(1ms);
          },
          [&](std::size_t i) {
            record.finish(i);
            if (i == 2)
              throw std::runtime_error("cannot write");
          });
    });
    EXPECT_EQ(message, "cannot write");
    EXPECT_EQ(record.finished, upTo(3));
    EXPECT_LT(record.furthestStarted(), 3 + 2 * workers);
  }
}

TEST(OrderedWorkTest, ACancellationStopsTheRunPromptly) {
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    // Cancelled during the work on position 10 of a thousand.
    std::stop_source cancelling;
    Record record;
    EXPECT_THROW(forEachInOrder(
                     1000, workers,
                     [&](std::size_t i) {
                       record.start(i, workers);
                       std::this_thread::sleep_for(1ms);
                       if (i == 10)
                         cancelling.request_stop();
                     },
                     [&](std::size_t i) { record.finish(i); }, cancelling.get_token()),
                 CancellationError);
    // One at a time, position 10 is finished before the cancellation is
    // seen; side by side, it may come while an earlier one is awaited.
    EXPECT_EQ(record.finished, upTo(record.finished.size()));
    EXPECT_LE(record.finished.size(), workers == 1 ? 11u : 10u);
    EXPECT_LT(record.furthestStarted(), 11 + 2 * workers);

    // Cancelled before the call: nothing at all is done.
    Record nothing;
    EXPECT_THROW(forEachInOrder(
                     5, workers, [&](std::size_t i) { nothing.start(i, workers); },
                     [&](std::size_t i) { nothing.finish(i); }, cancelling.get_token()),
                 CancellationError);
    EXPECT_TRUE(nothing.steps.empty());
  }
}

TEST(OrderedWorkTest, ACancellationWakesTheWaitingCaller) {
  // Position 0 works until it is cancelled from elsewhere, as an image being
  // decoded would run to its end; nothing is finished.
  std::stop_source cancelling;
  Record record;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancelling.request_stop();
  });
  const std::stop_token token = cancelling.get_token();
  EXPECT_THROW(forEachInOrder(
                   8, 2,
                   [&](std::size_t i) {
                     record.start(i, 2);
                     if (i != 0)
                       return;
                     for (int wait = 0; wait < 1000 && !token.stop_requested(); ++wait)
                       std::this_thread::sleep_for(10ms);
                   },
                   [&](std::size_t i) { record.finish(i); }, token),
               CancellationError);
  EXPECT_TRUE(record.finished.empty());
  EXPECT_EQ(record.tooFarAhead, 0);
}

} // namespace
} // namespace kestrova::test
