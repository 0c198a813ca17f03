/*
 * Runs several store users against one case folder at once, as forked processes and as threads,
 * and checks that no change is lost and no reader ever finds a damaged manifest. It also covers a
 * writer killed at random moments and agents racing to create a case for the same branch. Children
 * report through their exit status, which the parent collects with waitFor. They add only movies
 * and build their own store on the shared folder. Afterwards the parent verifies counts, distinct
 * digests and every file's digest.
 */
#include "kit/store/EvidenceCaseStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "StoreFixtures.h"

namespace kestrova::test {

namespace {

// Children add movies only: image decoding runs worker threads, which a
// forked child of a process that has decoded images does not inherit.

/// Runs `body` in a child process; the child's exit status is 0 when it
/// returned true, 1 when false, 2 when it threw.
pid_t inChild(const std::function<bool()> &body) {
  pid_t child = ::fork();
  if (child == 0) {
    // Starts at 2 so that a thrown exception, caught below, exits with 2.
    int status = 2;
    try {
      status = body() ? 0 : 1;
    } catch (...) {
    }
    ::_exit(status);
  }
  return child;
}

int waitFor(pid_t child) {
  int status = -1;
  ::waitpid(child, &status, 0);
  // A child killed by a signal is reported as 128 plus the signal number, so SIGKILL is
  // distinguishable from the 0, 1 and 2 that inChild produces.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Every item's effective and original files are where the manifest says,
/// with the recorded digests.
void expectIntactFiles(const EvidenceCaseStore &store, const EvidenceCase &evidenceCase) {
  for (const EvidenceItem &item : evidenceCase.evidence) {
    // checkedMediaURL throws on a missing, linked or altered file, so no throw means the file is
    // present with its recorded digest.
    EXPECT_NO_THROW(store.checkedMediaURL(item.original, evidenceCase.id));
    if (item.edited) {
      EXPECT_NO_THROW(store.checkedMediaURL(*item.edited, evidenceCase.id));
    }
  }
}

} // namespace

TEST_F(StoreTest, SeveralProcessesChangingOneFolderLoseNoChange) {
  EvidenceCase shared = newCase("Shared");
  // Four writers each add six movies and create two cases, for 24 items and 8 new cases.
  constexpr int writers = 4, additions = 6, casesEach = 2;
  std::vector<std::filesystem::path> movies;
  for (int i = 0; i < writers * additions; ++i)
    movies.push_back(media("movie-" + std::to_string(i) + ".mp4", static_cast<unsigned>(i + 1)));

  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w)
    children.push_back(inChild([&, w] {
      // Each child opens its own store on the same folder, so coordination has to work across
      // processes.
      EvidenceCaseStore own(store.folder());
      for (int i = 0; i < additions; ++i) {
        EvidenceSlot slot = i % 2 ? EvidenceSlot::after : EvidenceSlot::before;
        own.addEvidence(shared.id, slot, movies[static_cast<size_t>(w * additions + i)],
                        "writer " + std::to_string(w), EvidenceOrigin::agent, std::nullopt);
        if (i < casesEach)
          own.createCase({.title = "Case of writer " + std::to_string(w)});
      }
      return true;
    }));
  // A reader meanwhile never meets a damaged or half-written manifest.
  children.push_back(inChild([&] {
    EvidenceCaseStore own(store.folder());
    for (int i = 0; i < 60; ++i) {
      EvidenceCaseListing listing = own.listing();
      // Any unavailable case during a listing means a reader saw a manifest mid-write.
      if (listing.unavailableCount() != 0)
        return false;
      own.evidenceCase(shared.id);
    }
    return true;
  }));
  for (pid_t child : children)
    EXPECT_EQ(waitFor(child), 0);

  EvidenceCase result = store.evidenceCase(shared.id);
  EXPECT_EQ(result.evidence.size(), static_cast<size_t>(writers * additions));
  std::set<std::string> digests;
  for (const EvidenceItem &item : result.evidence)
    digests.insert(item.original.sha256);
  // Distinct digests show that each of the 24 additions survived once rather than some being
  // overwritten or duplicated.
  EXPECT_EQ(digests.size(), static_cast<size_t>(writers * additions));
  EXPECT_EQ(folderEntries(mediaFolder(result)).size(), result.evidence.size());
  expectIntactFiles(store, result);
  EvidenceCaseListing listing = store.listing();
  // The shared case plus two per writer.
  EXPECT_EQ(listing.cases.size(), static_cast<size_t>(1 + writers * casesEach));
  EXPECT_TRUE(listing.unavailableCaseIDs.empty());
}

TEST_F(StoreTest, ThreadsOfOneProcessLoseNoChange) {
  EvidenceCase shared = newCase("Shared");
  constexpr int threadCount = 4, additions = 5;
  std::vector<std::filesystem::path> movies;
  for (int i = 0; i < threadCount * additions; ++i)
    movies.push_back(media("movie-" + std::to_string(i) + ".mp4", static_cast<unsigned>(i + 1)));
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < threadCount; ++t)
    threads.emplace_back([&, t] {
      // Each thread works with its own copy of the store, so copies within one process must
      // coordinate too.
      EvidenceCaseStore own = store;
      try {
        for (int i = 0; i < additions; ++i) {
          EvidenceCase current = own.addEvidence(shared.id, EvidenceSlot::before,
                                                 movies[static_cast<size_t>(t * additions + i)],
                                                 std::nullopt, EvidenceOrigin::agent, std::nullopt);
          // A change with the revision just read may still lose to another
          // thread, but then only with staleRevision.
          try {
            own.setCaption("thread " + std::to_string(t), current.evidence.front().id, shared.id,
                           current.revision);
          } catch (const EvidenceCaseStoreError &error) {
            // Losing to another thread's newer revision is allowed; any other error counts as a
            // failure.
            if (error.code() != EvidenceCaseStoreError::Code::staleRevision)
              ++failures;
          }
        }
      } catch (...) {
        ++failures;
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(failures, 0);
  EvidenceCase result = store.evidenceCase(shared.id);
  EXPECT_EQ(result.evidence.size(), static_cast<size_t>(threadCount * additions));
  EXPECT_EQ(folderEntries(mediaFolder(result)).size(), result.evidence.size());
  expectIntactFiles(store, result);
}

TEST_F(StoreTest, AWriterKilledAtAnyMomentLeavesAReadableCase) {
  EvidenceCase target = newCase("Target");
  std::vector<std::filesystem::path> movies;
  for (int i = 0; i < 8; ++i)
    movies.push_back(media("movie-" + std::to_string(i) + ".mp4", static_cast<unsigned>(i + 1)));
  // A fixed seed keeps the kill delays the same on every run.
  std::mt19937 random(4242);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    pid_t child = inChild([&] {
      EvidenceCaseStore own(store.folder());
      // The loop never ends on its own; the child only stops when the parent kills it, at some
      // point in an add, caption or removal.
      for (std::size_t i = 0;; ++i) {
        EvidenceCase current =
            own.addEvidence(target.id, EvidenceSlot::before, movies[i % movies.size()],
                            "caption " + std::to_string(i), EvidenceOrigin::agent, std::nullopt);
        current = own.setCaption("changed " + std::to_string(i), current.evidence.back().id,
                                 target.id, current.revision);
        if (current.evidence.size() > 4)
          own.removeEvidence(current.evidence.front().id, target.id, current.revision);
      }
      return true;
    });
    ::usleep(std::uniform_int_distribution<useconds_t>(2000, 40000)(random));
    ::kill(child, SIGKILL);
    EXPECT_EQ(waitFor(child), 128 + SIGKILL);

    EvidenceCase survived = store.evidenceCase(target.id);
    expectIntactFiles(store, survived);
    EXPECT_TRUE(store.listing().unavailableCaseIDs.empty());
    // The claim died with the process: a writer gets through at once.
    EvidenceCase written = store.returnToDraft(target.id, survived.revision);
    EXPECT_EQ(store.evidenceCase(target.id), written);
  }
}

} // namespace kestrova::test

namespace kestrova::test {

TEST_F(StoreTest, AgentsAskingAtOnceCreateOneCaseForABranch) {
  constexpr int agents = 6;
  // The pipe acts as a start barrier so all agents call the store at nearly the same moment.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> children;
  for (int a = 0; a < agents; ++a)
    children.push_back(inChild([&] {
      char go = 0;
      ::close(ready[1]);
      // read returns 0 only at end of file, which comes once the parent and every child have
      // closed the write end.
      if (::read(ready[0], &go, 1) != 0) // starts when the parent closes the pipe
        return false;
      EvidenceCaseStore own(store.folder());
      own.createCaseOrSuggest({.title = "Checkout", .repository = "acme/shop", .branch = "main"});
      return true;
    }));
  ::close(ready[0]);
  ::close(ready[1]);
  for (pid_t child : children)
    EXPECT_EQ(waitFor(child), 0);
  // Only one of the six agents creates the case, and the rest are offered it as a suggestion.
  EXPECT_EQ(store.cases().size(), 1u);
}

} // namespace kestrova::test
