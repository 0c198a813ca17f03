// What changes cut short leave behind (a killed creation, a killed copy, a
// killed write of a manifest), and manifests too large to read: none of it
// makes the folder unusable, and the next change clears it away.

#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/AtomicFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "StoreFixtures.h"

namespace kestrova::test {

namespace {

namespace fs = std::filesystem;
using Code = EvidenceCaseStoreError::Code;

/// Runs `body` forever in a child process, to be killed.
pid_t loopInChild(const std::function<void()> &body) {
  pid_t child = ::fork();
  if (child == 0) {
    try {
      for (;;)
        body();
    } catch (...) {
    }
    ::_exit(2);
  }
  return child;
}

/// Kills the child after a random few milliseconds and reaps it.
void killSoon(pid_t child, std::mt19937 &random) {
  ::usleep(std::uniform_int_distribution<useconds_t>(1000, 30000)(random));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child stopped early";
}

/// The names of the stored files the case refers to.
std::set<std::string> referencedMedia(const EvidenceCase &evidenceCase) {
  std::set<std::string> names;
  for (const EvidenceItem &item : evidenceCase.evidence) {
    names.insert(item.original.id.lowercased() + "." + item.original.fileExtension);
    if (item.edited)
      names.insert(item.edited->id.lowercased() + "." + item.edited->fileExtension);
  }
  return names;
}

std::set<std::string> entrySet(const fs::path &folder) {
  std::vector<std::string> names = folderEntries(folder);
  return {names.begin(), names.end()};
}

/// The root holds case folders with manifests and nothing else.
void expectOnlyWholeCases(const EvidenceCaseStore &store) {
  for (const std::string &name : folderEntries(store.root())) {
    SCOPED_TRACE(name);
    std::optional<Uuid> id = Uuid::parse(name);
    ASSERT_TRUE(id && id->lowercased() == name);
    EXPECT_TRUE(fs::is_regular_file(store.manifestPath(*id)));
  }
}

} // namespace

TEST_F(StoreTest, ACaseFolderWithoutAManifestIsDamagedAndNeverRemovedByItself) {
  // A new case appears whole, so no kill leaves such a folder: one that is
  // there was made by someone else, and only a person may remove it.
  EvidenceCase kept = newCase("Kept");
  struct Leftover {
    std::string name;
    std::function<void(const fs::path &)> make;
    bool empty;
  };
  const Leftover leftovers[] = {
      {"empty folder", [](const fs::path &) {}, true},
      {"empty media folder", [](const fs::path &f) { fs::create_directory(f / "media"); }, false},
      {"a temporary manifest",
       [](const fs::path &f) { writeFile(f / ".kestrova-0123abcd.tmp", "{\"id\":"); }, false},
      {"stored media",
       [](const fs::path &f) {
         writeFile(f / "media" / (Uuid::random().lowercased() + ".mp4"), "x");
       },
       false},
      {"someone else's file", [](const fs::path &f) { writeFile(f / "notes.txt", "x"); }, false},
  };
  for (const Leftover &leftover : leftovers) {
    SCOPED_TRACE(leftover.name);
    const Uuid id = Uuid::random();
    fs::create_directories(store.caseFolder(id));
    leftover.make(store.caseFolder(id));
    const std::vector<std::string> inside = folderEntries(store.caseFolder(id));

    const EvidenceCaseListing listing = store.listing();
    EXPECT_EQ(listing.cases.size(), 1u);
    EXPECT_EQ(listing.unavailableCaseIDs, std::vector<Uuid>{id});
    EXPECT_TRUE(failsWith(Code::invalidManifest, [&] { store.evidenceCase(id); }));
    EXPECT_TRUE(failsWith(Code::invalidManifest, [&] {
      store.createCaseOrSuggest({.title = "t", .repository = "a/b", .branch = leftover.name});
    }));
    // Changes and creations around it leave it as it is.
    newCase("Beside it");
    store.recordAgentConnection("agent");
    store.returnToDraft(kept.id, store.evidenceCase(kept.id).revision);
    EXPECT_EQ(folderEntries(store.caseFolder(id)), inside);

    // A person may remove it when it is empty, and only then.
    if (leftover.empty) {
      store.removeEmptyCaseFolder(id);
      EXPECT_FALSE(fs::exists(store.caseFolder(id)));
    } else {
      EXPECT_TRUE(failsWith(Code::folderNotEmpty, [&] { store.removeEmptyCaseFolder(id); }));
      EXPECT_EQ(folderEntries(store.caseFolder(id)), inside);
      fs::remove_all(store.caseFolder(id));
    }
    for (const EvidenceCase &evidenceCase : store.listing().cases)
      if (evidenceCase.id != kept.id)
        fs::remove_all(store.caseFolder(evidenceCase.id));
  }
  EXPECT_NO_THROW(store.evidenceCase(kept.id));
}

TEST_F(StoreTest, RemovingAnEmptyCaseFolderRefusesEverythingElse) {
  const EvidenceCase readable = newCase("Readable");
  const Uuid file = Uuid::random(), link = Uuid::random();
  writeFile(store.caseFolder(file), "a file named like a case");
  fs::create_directories(folder.path() / "elsewhere");
  fs::create_directory_symlink(folder.path() / "elsewhere", store.caseFolder(link));
  struct Case {
    std::string name;
    Uuid id;
    Code refusal;
  };
  const Case cases[] = {
      {"a readable case", readable.id, Code::folderNotEmpty},
      {"a file", file, Code::folderNotEmpty},
      {"a link to an empty folder", link, Code::folderNotEmpty},
      {"nothing", Uuid::random(), Code::caseNotFound},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(failsWith(c.refusal, [&] { store.removeEmptyCaseFolder(c.id); }));
  }
  EXPECT_EQ(store.evidenceCase(readable.id), readable);
  EXPECT_TRUE(fs::is_regular_file(store.caseFolder(file)));
  EXPECT_TRUE(fs::is_directory(folder.path() / "elsewhere"));
}

TEST_F(StoreTest, RecordingTheAgentClearsWhatWritesCutShortLeftInTheRoot) {
  store.recordAgentConnection("first");
  // A record write killed before its rename, and a creation killed before
  // its own.
  writeFile(store.root() / ".kestrova-4d2c.tmp", "{\"client\":");
  fs::create_directories(store.root() / ".kestrova-case-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
  store.recordAgentConnection("second");
  EXPECT_EQ(folderEntries(store.root()), std::vector<std::string>{"agent-connection.json"});
  EXPECT_EQ(store.listing().agentConnection->client, "second");
}

TEST_F(StoreTest, ANewCaseAppearsWholeAndTheNextCreationClearsWhatACutOneLeft) {
  // A creation killed before its rename, and writes of other records killed
  // before theirs, leave hidden entries in the root.
  EvidenceCase cut = EvidenceCase::newCase("Cut short");
  fs::create_directories(store.root() / ".kestrova-case-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
  writeFile(store.root() / ".kestrova-case-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9" / "case.json",
            encodeManifest(cut));
  writeFile(store.root() / ".kestrova-4d2c.tmp", "{");
  EXPECT_TRUE(store.listing().cases.empty());
  EXPECT_TRUE(store.listing().unavailableCaseIDs.empty());

  EvidenceCase created = newCase("Created");
  EXPECT_EQ(folderEntries(store.root()), std::vector<std::string>{created.id.lowercased()});
  EXPECT_EQ(folderEntries(store.caseFolder(created.id)), std::vector<std::string>{"case.json"});
  EXPECT_EQ(store.evidenceCase(created.id), created);
}

TEST_F(StoreTest, AChangeRemovesMediaItsManifestDoesNotNameAndStaleTemporaryManifests) {
  EvidenceCase evidenceCase =
      store.addEvidence(newCase().id, EvidenceSlot::before, media("kept.mp4", 1), std::nullopt,
                        EvidenceOrigin::agent, std::nullopt);
  // What copies and manifest writes killed half-way leave behind.
  writeFile(mediaFolder(evidenceCase) / (Uuid::random().lowercased() + ".mp4"), "copied");
  writeFile(mediaFolder(evidenceCase) / (Uuid::random().lowercased() + ".png"), "");
  writeFile(mediaFolder(evidenceCase) / "stray.txt", "x");
  fs::create_symlink("/etc/hostname", mediaFolder(evidenceCase) / "link.png");
  writeFile(store.caseFolder(evidenceCase.id) / ".kestrova-0123abcd.tmp", "{\"id\":");
  // Reading changes nothing.
  store.evidenceCase(evidenceCase.id);
  EXPECT_EQ(folderEntries(mediaFolder(evidenceCase)).size(), 5u);

  evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::after, media("added.mp4", 2),
                                   std::nullopt, EvidenceOrigin::agent, std::nullopt);
  EXPECT_EQ(entrySet(mediaFolder(evidenceCase)), referencedMedia(evidenceCase));
  EXPECT_EQ(referencedMedia(evidenceCase).size(), 2u);
  EXPECT_EQ(folderEntries(store.caseFolder(evidenceCase.id)),
            (std::vector<std::string>{"case.json", "media"}));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  for (const EvidenceItem &item : evidenceCase.evidence)
    EXPECT_NO_THROW(store.checkedMediaURL(item.original, evidenceCase.id));
}

TEST_F(StoreTest, AManifestOverTheLimitIsDamagedWithoutBeingRead) {
  struct Case {
    std::string name;
    std::uintmax_t size;
    bool readable;
  };
  const std::uintmax_t limit = EvidenceCaseStore::maxManifestBytes;
  const Case cases[] = {
      {"at the limit", limit, true},
      {"one byte over", limit + 1, false},
      {"a gibibyte", std::uintmax_t{1} << 30, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceCase evidenceCase = newCase(c.name);
    // A valid manifest followed by white space up to the size; the gibibyte
    // is a sparse file, so the test writes almost nothing.
    const std::string manifest = manifestBytes(evidenceCase);
    writeFile(store.manifestPath(evidenceCase.id), manifest);
    const int file = ::open(store.manifestPath(evidenceCase.id).c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    if (c.size <= limit + 1) {
      const std::string padding(c.size - manifest.size(), ' ');
      ASSERT_EQ(::pwrite(file, padding.data(), padding.size(), static_cast<off_t>(manifest.size())),
                static_cast<ssize_t>(padding.size()));
    } else {
      ASSERT_EQ(::ftruncate(file, static_cast<off_t>(c.size)), 0);
    }
    ::close(file);
    ASSERT_EQ(fs::file_size(store.manifestPath(evidenceCase.id)), c.size);

    if (c.readable) {
      EXPECT_EQ(store.evidenceCase(evidenceCase.id), evidenceCase);
    } else {
      EXPECT_TRUE(failsWith(Code::invalidManifest, [&] { store.evidenceCase(evidenceCase.id); }));
      const EvidenceCaseListing listing = store.listing();
      EXPECT_EQ(listing.unavailableCaseIDs, std::vector<Uuid>{evidenceCase.id});
    }
    fs::remove_all(store.caseFolder(evidenceCase.id));
  }
}

// Real processes killed while they create or add, again and again.

TEST_F(StoreTest, ACreatorKilledAtAnyMomentLeavesTheFolderUsable) {
  std::mt19937 random(1414);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    pid_t child = loopInChild([&] {
      EvidenceCaseStore own(store.folder());
      own.createCase({.title = "Loop", .repository = "acme/shop", .branch = "main"});
    });
    killSoon(child, random);

    // No half-made case is damaged, and creating on a branch still works.
    const EvidenceCaseListing listing = store.listing();
    EXPECT_TRUE(listing.unavailableCaseIDs.empty());
    EvidenceCaseCreation creation =
        store.createCaseOrSuggest({.title = "After", .repository = "acme/web", .branch = "main"});
    EXPECT_TRUE(creation.createdCase() || creation.existingCases());
    newCase("Next");
    expectOnlyWholeCases(store);
  }
}

TEST_F(StoreTest, AnAdderKilledAtAnyMomentLeavesNoStrayFilesAfterTheNextChange) {
  EvidenceCase target = newCase("Target");
  std::vector<fs::path> movies;
  for (int i = 0; i < 6; ++i)
    movies.push_back(media("movie-" + std::to_string(i) + ".mp4", static_cast<unsigned>(i + 1)));
  std::mt19937 random(2121);
  std::size_t next = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    pid_t child = loopInChild([&] {
      EvidenceCaseStore own(store.folder());
      const std::size_t i = next++;
      EvidenceCase current =
          own.addEvidence(target.id, EvidenceSlot::before, movies[i % movies.size()],
                          "caption " + std::to_string(i), EvidenceOrigin::agent, std::nullopt);
      if (current.evidence.size() > 3)
        own.removeEvidence(current.evidence.front().id, target.id, current.revision);
    });
    killSoon(child, random);

    EvidenceCase changed = store.returnToDraft(target.id, store.evidenceCase(target.id).revision);
    EXPECT_EQ(entrySet(mediaFolder(changed)), referencedMedia(changed));
    // Nothing else: no temporary manifest, no copy the killed adder made
    // before it took the claim.
    for (const std::string &name : folderEntries(store.caseFolder(target.id)))
      EXPECT_TRUE(name == "case.json" || name == "media") << name;
    EXPECT_TRUE(store.listing().unavailableCaseIDs.empty());
  }
}

} // namespace kestrova::test
