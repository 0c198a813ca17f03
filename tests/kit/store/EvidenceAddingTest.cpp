// Adding evidence: what is refused changes nothing, what the source's first
// bytes already refuse is never copied, and the copy of a large file is
// made without the exclusive claim.

#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/FolderClaim.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/Uuid.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "StoreFixtures.h"

namespace kestrova::test {

namespace {

namespace fs = std::filesystem;
using Code = EvidenceCaseStoreError::Code;

/// Bytes this process has written so far (/proc/self/io), copies by the
/// kernel on its behalf included.
std::uint64_t bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:")
      return value;
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

/// A file of `size` bytes that begin with `head`, the rest holes.
fs::path sparseFile(const fs::path &path, const std::string &head, std::uintmax_t size) {
  writeFile(path, head);
  fs::resize_file(path, size);
  return path;
}

/// The names in the case folder and its media folder.
std::vector<std::string> everything(const EvidenceCaseStore &store, const Uuid &caseID) {
  std::vector<std::string> names = folderEntries(store.caseFolder(caseID));
  for (const std::string &name : folderEntries(store.caseFolder(caseID) / "media"))
    names.push_back("media/" + name);
  return names;
}

} // namespace

TEST_F(StoreTest, AnAddThatIsRefusedChangesNothing) {
  // A stored file replaced by a symbolic link: the case can no longer say
  // where its files are, so nothing is added to it.
  EvidenceCase evidenceCase = pairedCase();
  const fs::path stored = store.mediaURL(evidenceCase.evidence[0].original, evidenceCase.id);
  const fs::path moved = folder.path() / "moved.png";
  fs::rename(stored, moved);
  fs::create_symlink(moved, stored);
  const std::string manifest = manifestBytes(evidenceCase);
  const std::vector<std::string> before = everything(store, evidenceCase.id);

  EXPECT_TRUE(failsWith(Code::invalidMedia, [&] {
    store.addEvidence(evidenceCase.id, EvidenceSlot::after, media("more.png", 3), std::nullopt,
                      EvidenceOrigin::agent, std::nullopt);
  }));
  EXPECT_EQ(manifestBytes(evidenceCase), manifest);
  EXPECT_EQ(everything(store, evidenceCase.id), before);
}

TEST_F(StoreTest, WhatTheFirstBytesRefuseIsNeverCopied) {
  const EvidenceCase evidenceCase = newCase();
  const std::uintmax_t size = 64u << 20;
  const fs::path sources = folder.path() / "large";
  fs::create_directories(sources);
  struct Case {
    std::string name;
    fs::path source;
  };
  const Case cases[] = {
      {"a movie of zeros", sparseFile(sources / "zeros.mp4", "", size)},
      {"a movie without a moov box", sparseFile(sources / "nomoov.mov",
                                                std::string("\0\0\0\x10"
                                                            "ftypqt  \0\0\0\0",
                                                            16) +
                                                    std::string("\0\0\0\0free", 8),
                                                size)},
      {"an image of zeros", sparseFile(sources / "zeros.png", "", size)},
      {"text named as an image", sparseFile(sources / "text.jpg", "hello, world", size)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t written = bytesWritten();
    EXPECT_TRUE(failsWith(Code::invalidMedia, [&] {
      store.addEvidence(evidenceCase.id, EvidenceSlot::before, c.source, std::nullopt,
                        EvidenceOrigin::agent, std::nullopt);
    }));
    EXPECT_LT(bytesWritten() - written, std::uint64_t{1} << 20);
    EXPECT_EQ(folderEntries(store.caseFolder(evidenceCase.id)),
              std::vector<std::string>{"case.json"});
  }
  EXPECT_EQ(store.evidenceCase(evidenceCase.id), evidenceCase);
}

TEST_F(StoreTest, ALargeFileIsCopiedWhileOthersKeepReading) {
  const EvidenceCase evidenceCase = newCase();
  // A valid movie, 64 MiB long.
  const fs::path movie = folder.path() / "large" / "long.mp4";
  const std::string head = validMovie();
  writeFile(movie, head);
  {
    std::ofstream out(movie, std::ios::binary | std::ios::app);
    out << movieBox({.type = "free", .content = std::string(64u << 20, 'x')});
  }
  const std::uintmax_t size = fs::file_size(movie);

  // Another reader holds its shared claim until the copy is complete.
  std::optional<FolderClaim> reader(std::in_place, store.folder(), FolderClaim::Mode::reading);
  std::future<EvidenceCase> added = std::async(std::launch::async, [&] {
    return store.addEvidence(evidenceCase.id, EvidenceSlot::before, movie, std::nullopt,
                             EvidenceOrigin::agent, std::nullopt);
  });
  auto wholeCopy = [&] {
    for (const std::string &name : folderEntries(store.caseFolder(evidenceCase.id)))
      if (name.starts_with(".kestrova-incoming-") &&
          fs::file_size(store.caseFolder(evidenceCase.id) / name) == size)
        return true;
    return false;
  };
  for (int i = 0; i < 6000 && !wholeCopy(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(wholeCopy()) << "the copy waited for the claim";
  reader.reset();

  const EvidenceCase after = added.get();
  ASSERT_EQ(after.evidence.size(), 1u);
  EXPECT_EQ(after.evidence[0].original.byteCount, static_cast<std::int64_t>(size));
  EXPECT_EQ(store.checkedMediaURL(after.evidence[0].original, after.id),
            store.caseFolder(after.id) / "media" /
                (after.evidence[0].original.id.lowercased() + ".mp4"));
  EXPECT_EQ(folderEntries(store.caseFolder(after.id)),
            (std::vector<std::string>{"case.json", "media"}));
}

TEST_F(StoreTest, ACopyOfAnAdderThatDiedGoesWithTheNextChange) {
  const EvidenceCase evidenceCase = newCase();
  // One adder ended (a reaped child), the other is this process, still
  // copying as far as anyone can tell.
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string uuid = "-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  const std::string dead = ".kestrova-incoming-" + ProcessRun{child, 1}.name() + uuid;
  const std::string live = ScratchFolder::ownedName(".kestrova-incoming-");
  writeFile(store.caseFolder(evidenceCase.id) / dead, "copied");
  writeFile(store.caseFolder(evidenceCase.id) / live, "copying");

  store.returnToDraft(evidenceCase.id, evidenceCase.revision);
  EXPECT_EQ(folderEntries(store.caseFolder(evidenceCase.id)),
            (std::vector<std::string>{live, "case.json"}));
}

// An adder holds a lock on its copy for as long as it lives, so whether it
// still copies is never judged by a process id, which may belong to
// another pid namespace (a container sharing the cases folder).
TEST_F(StoreTest, ACopyGoesOnlyOnceItsAdderNoLongerHoldsIt) {
  EvidenceCase evidenceCase = newCase();
  const fs::path copy =
      store.caseFolder(evidenceCase.id) / (".kestrova-incoming-" + Uuid::random().uppercased());
  // The adder: flock(1) holding the copy's lock, in a pid namespace of its
  // own where this machine allows one.
  std::vector<std::string> adder = {"/usr/bin/flock", "-x", copy.string(), "-c",
                                    "echo locked; exec sleep 600"};
  const bool ownNamespace =
      runProcess("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "true"}).status == 0;
  if (ownNamespace)
    adder.insert(adder.begin(), {"--pid", "--fork", "--mount-proc", "--kill-child"});
  ChildProcess holder(
      ownNamespace ? "/usr/bin/unshare" : adder[0],
      std::vector<std::string>(adder.begin() + (ownNamespace ? 0 : 1), adder.end()));
  ASSERT_EQ(holder.readLine(), "locked");

  evidenceCase = store.returnToDraft(evidenceCase.id, evidenceCase.revision);
  EXPECT_TRUE(fs::exists(copy)) << "a live adder's copy was removed";

  holder.kill();
  // The lock goes with the adder (and its namespace).
  for (int i = 0; i < 6000; ++i) {
    const int descriptor = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = descriptor >= 0 && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    if (descriptor >= 0)
      ::close(descriptor);
    if (free)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  store.returnToDraft(evidenceCase.id, evidenceCase.revision);
  EXPECT_FALSE(fs::exists(copy)) << "an ended adder's copy was left";
}

} // namespace kestrova::test
