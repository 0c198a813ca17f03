#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/Sha256.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "StoreFixtures.h"

namespace kestrova::test {

namespace {

using Code = EvidenceCaseStoreError::Code;

/// A FIFO put in the place of a file, with a thread that serves it: once a
/// reader has it open, the thread writes `contents` and closes its end, then
/// keeps opening and closing it without writing until no reader is left. A
/// reader that opens the FIFO and reads it therefore gets `contents` once and
/// an end, instead of waiting forever for a writer, so that a store that
/// reads the FIFO fails the test rather than hanging it.
class ServedFIFO {
public:
  ServedFIFO(const std::filesystem::path &path, std::string contents)
      : path_(path), contents_(std::move(contents)) {
    std::filesystem::remove(path_);
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    server_ = std::thread([this] {
      // A reader that refuses the FIFO may close it before the bytes are
      // written: the write then fails with EPIPE, and the signal that comes
      // with it must stay with this thread instead of ending the test.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      bool fed = false;
      while (!done_) {
        // Without a reader, a non-blocking open for writing fails with ENXIO.
        int descriptor = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) {
          fed = false;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (!fed)
          (void)!::write(descriptor, contents_.data(), contents_.size());
        fed = true;
        ::close(descriptor);
      }
    });
  }
  ~ServedFIFO() {
    done_ = true;
    server_.join();
  }
  ServedFIFO(const ServedFIFO &) = delete;
  ServedFIFO &operator=(const ServedFIFO &) = delete;

private:
  std::filesystem::path path_;
  std::string contents_;
  std::atomic<bool> done_ = false;
  std::thread server_;
};

bool failsOnTheFileSystem(const std::function<void()> &body) {
  try {
    body();
  } catch (const std::filesystem::filesystem_error &) {
    return true;
  }
  return false;
}

TEST_F(StoreTest, AFIFOInPlaceOfAFileIsNeverReadFrom) {
  EvidenceCase kept = pairedCase();
  EvidenceCase other = pairedCase();
  store.recordAgentConnection("claude-code");
  const std::filesystem::path record = store.root() / "agent-connection.json";
  const std::filesystem::path stored =
      mediaFolder(kept) / (kept.evidence[0].original.id.lowercased() + ".png");

  struct Case {
    std::string name;
    std::filesystem::path replaced;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"agent record", record,
       [&] {
         EvidenceCaseListing listing = store.listing();
         EXPECT_FALSE(listing.agentConnection);
         EXPECT_EQ(listing.cases.size(), 2u);
       }},
      {"manifest", store.manifestPath(kept.id),
       [&] {
         EvidenceCaseListing listing = store.listing();
         ASSERT_EQ(listing.cases.size(), 1u);
         EXPECT_EQ(listing.cases[0].id, other.id);
         EXPECT_EQ(listing.unavailableCaseIDs, std::vector<Uuid>{kept.id});
         EXPECT_TRUE(failsWith(Code::invalidManifest, [&] { store.evidenceCase(kept.id); }));
       }},
      {"stored media", stored,
       [&] {
         EXPECT_TRUE(failsOnTheFileSystem([&] { EvidenceCaseStore::digest(stored); }));
         EXPECT_TRUE(failsOnTheFileSystem([&] { sha256Digest(stored); }));
         EXPECT_TRUE(failsWith(Code::invalidMedia, [&] { store.approve(kept.id, kept.revision); }));
       }},
      {"source of new evidence", sources() / "fifo.png",
       [&] {
         EXPECT_TRUE(failsWith(Code::invalidMedia, [&] {
           store.addEvidence(other.id, EvidenceSlot::after, sources() / "fifo.png", std::nullopt,
                             EvidenceOrigin::agent, std::nullopt);
         }));
         EXPECT_EQ(store.evidenceCase(other.id).evidence.size(), 2u);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // What a reader that waited on the FIFO would get: the very bytes that
    // were there, so only the file's type can make the store refuse.
    const std::string original = readFile(c.replaced);
    const std::filesystem::path aside = folder.path() / "aside";
    if (!original.empty())
      std::filesystem::rename(c.replaced, aside);
    {
      ServedFIFO fifo(c.replaced, original.empty() ? readFile(media("fifo.png")) : original);
      c.check();
    }
    std::filesystem::remove(c.replaced);
    if (!original.empty())
      std::filesystem::rename(aside, c.replaced);
  }
}

} // namespace
} // namespace kestrova::test
