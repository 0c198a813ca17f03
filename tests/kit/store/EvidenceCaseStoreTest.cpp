/*
 * Runs `EvidenceCaseStore` against a real temporary folder through the `StoreTest` fixture.
 * `coordinate` runs a body under a claim whose lock on the selected folder blocks an outside
 * exclusive `flock` until the body returns, and a nested claim fails instead of deadlocking.
 * Unusable selected folders and non-directory roots fail every operation with `folderUnavailable`.
 * Created cases land in a lower-case id folder as a pretty manifest and read back equal. Listing
 * tolerates damaged cases and reports their ids, while `evidenceCase`, `cases` and
 * `createCaseOrSuggest` refuse them. Further tests pin listing order, the agent connection record,
 * the link-refusing file-type checks and the digest.
 */
#include "kit/store/EvidenceCaseStore.h"

#include "kit/support/JSONValue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <unistd.h>

#include "StoreFixtures.h"

namespace kestrova::test {

namespace {

using Code = EvidenceCaseStoreError::Code;

// Keeps the cases' order, so comparing these vectors also checks the order a listing returns.
std::vector<Uuid> ids(const std::vector<EvidenceCase> &cases) {
  std::vector<Uuid> result;
  for (const EvidenceCase &evidenceCase : cases)
    result.push_back(evidenceCase.id);
  return result;
}

/// Whether another descriptor could lock the folder exclusively right now.
bool folderIsFree(const std::filesystem::path &folder) {
  // Opens the folder itself and asks for a non-blocking exclusive `flock` on a fresh descriptor:
  // any lock the store holds on that folder, shared or exclusive, makes this fail, and if the open
  // fails the folder counts as not free. Closing the descriptor drops the probe's own lock, so
  // probing never leaves the folder claimed.
  int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool free = descriptor >= 0 && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
  if (descriptor >= 0)
    ::close(descriptor);
  return free;
}

} // namespace

// An operation of its own is a body run under a claim. Only the claimed cases
// it is handed can read and change cases, and under a reading claim they are
// const, so neither of these compiles:
//   store.coordinate(EvidenceCaseStore::reading,
//                    [&](const EvidenceCaseStore::ClaimedCases &cases) { cases.write(c); });
//   store.mutate(id, std::nullopt, change);  // no building block outside a claim
TEST_F(StoreTest, OperationsOfTheirOwnWorkOnTheClaimedCasesWhileTheClaimIsHeld) {
  const EvidenceCase created = newCase();
  using ClaimedCases = EvidenceCaseStore::ClaimedCases;

  // `coordinate` returns whatever the body returns, so a value read under the reading claim is
  // carried out after the claim is released.
  const std::string title =
      store.coordinate(EvidenceCaseStore::reading, [&](const ClaimedCases &cases) {
        EXPECT_FALSE(folderIsFree(store.folder()));
        return cases.readCase(created.id).title;
      });
  // `newCase()` without a title makes a case titled "Checkout button", so this confirms the read
  // inside the claim saw the stored manifest.
  EXPECT_EQ(title, "Checkout button");

  const EvidenceCase changed =
      store.coordinate(EvidenceCaseStore::writing, [&](ClaimedCases &cases) {
        EXPECT_FALSE(folderIsFree(store.folder()));
        // The change goes through the claimed cases with the revision known since creation, and
        // the case `mutate` returns is what the store reads back afterwards.
        return cases.mutate(created.id, created.revision,
                            [](EvidenceCase &evidenceCase) { evidenceCase.isArchived = true; });
      });
  // Once `coordinate` returns, the folder can be locked exclusively again, so the claim ends with
  // the body.
  EXPECT_TRUE(folderIsFree(store.folder()));
  EXPECT_EQ(store.evidenceCase(created.id), changed);
  EXPECT_TRUE(changed.isArchived);
}

// The nested `evidenceCase` call tries to take its own claim on a folder this same store already
// holds. It must fail with `EDEADLK` rather than block forever on its own lock.
TEST_F(StoreTest, AClaimedOperationCalledInsideAClaimFailsInsteadOfWaitingForItself) {
  const EvidenceCase created = newCase();
  try {
    store.coordinate(EvidenceCaseStore::writing, [&](EvidenceCaseStore::ClaimedCases &) {
      return store.evidenceCase(created.id);
    });
    ADD_FAILURE() << "the nested claim was granted";
  } catch (const std::filesystem::filesystem_error &error) {
    // The refusal arrives as a `std::filesystem::filesystem_error` whose error code is `EDEADLK`,
    // not as an `EvidenceCaseStoreError`.
    EXPECT_EQ(error.code().value(), EDEADLK);
  }
  // Nothing is left claimed.
  EXPECT_TRUE(folderIsFree(store.folder()));
  // The failed nested read changed nothing, and the case still reads back as created.
  EXPECT_EQ(store.evidenceCase(created.id), created);
}

// Reading an empty selected folder must not create anything, not even the root, so listing has no
// side effects on disk.
TEST_F(StoreTest, AFolderWithoutCasesListsAsEmptyAndStaysUntouched) {
  EvidenceCaseListing listing = store.listing();
  EXPECT_TRUE(listing.cases.empty());
  EXPECT_TRUE(listing.unavailableCaseIDs.empty());
  EXPECT_FALSE(listing.agentConnection);
  EXPECT_TRUE(store.cases().empty());
  EXPECT_TRUE(folderEntries(store.folder()).empty());
}

// Each path is unusable for a different reason: it does not exist, it is a regular file, it is
// relative, or it is empty. Every read and write, including creation and adding evidence, must
// refuse with `folderUnavailable`.
TEST_F(StoreTest, AnUnusableSelectedFolderFailsEveryOperation) {
  writeFile(folder.path() / "plain-file", "x");
  std::filesystem::create_directory(folder.path() / "real");
  std::filesystem::create_directory_symlink(folder.path() / "real", folder.path() / "link");
  const std::filesystem::path unusable[] = {folder.path() / "missing", folder.path() / "plain-file",
                                            "relative/cases", ""};
  std::filesystem::path image = media("shot.png");
  for (const std::filesystem::path &path : unusable) {
    SCOPED_TRACE(path);
    EvidenceCaseStore bad(path);
    Uuid id = Uuid::random();
    EXPECT_TRUE(failsWith(Code::folderUnavailable, [&] { bad.listing(); }));
    EXPECT_TRUE(failsWith(Code::folderUnavailable, [&] { bad.cases(); }));
    EXPECT_TRUE(failsWith(Code::folderUnavailable, [&] { bad.evidenceCase(id); }));
    EXPECT_TRUE(failsWith(Code::folderUnavailable, [&] { bad.recordAgentConnection("client"); }));
    EXPECT_TRUE(failsWith(Code::folderUnavailable, [&] { bad.createCase({.title = "t"}); }));
    EXPECT_TRUE(failsWith(Code::folderUnavailable, [&] {
      bad.addEvidence(id, EvidenceSlot::before, image, std::nullopt, EvidenceOrigin::agent,
                      std::nullopt);
    }));
    EXPECT_TRUE(failsWith(Code::folderUnavailable, [&] { bad.approve(id, id); }));
  }
  // None of the refused writes created the missing folder, so a store never makes its selected
  // folder.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
  // A selected folder reached through a symbolic link is usable.
  EvidenceCaseStore linked(folder.path() / "link");
  EvidenceCase created = linked.createCase({.title = "Through a link"});
  EXPECT_EQ(linked.evidenceCase(created.id), created);
}

// The root is checked without following links: a link to a real, empty directory is refused just
// like a regular file.
TEST_F(StoreTest, ARootThatIsNotAPlainDirectoryIsUnavailable) {
  std::filesystem::create_directory(folder.path() / "elsewhere");
  struct Case {
    std::string_view name;
    std::function<void()> makeRoot;
  };
  const Case cases[] = {
      {"symbolic link to a directory",
       [&] {
         std::filesystem::create_directory_symlink(folder.path() / "elsewhere", store.root());
       }},
      {"regular file", [&] { writeFile(store.root(), "not a folder"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // On the first pass the root does not exist yet, and `remove` only returns false. On the
    // second pass it removes just the link, never its target.
    std::filesystem::remove(store.root());
    c.makeRoot();
    EXPECT_TRUE(failsWith(Code::folderUnavailable, [&] { store.listing(); }));
    EXPECT_TRUE(failsWith(Code::folderUnavailable, [&] { store.createCase({.title = "t"}); }));
    EXPECT_TRUE(failsWith(Code::folderUnavailable, [&] { store.recordAgentConnection("client"); }));
  }
  // Nothing was written through the link into its target.
  EXPECT_TRUE(folderEntries(folder.path() / "elsewhere").empty());
}

// Surrounding white space, including newlines, is trimmed from every field, and a ticket that is
// only white space becomes no ticket.
TEST_F(StoreTest, CreatedCasesAreStoredInTheirOwnFolderAndReadBack) {
  EvidenceCase created = store.createCase({.title = "  Checkout button\n",
                                           .ticket = " \t",
                                           .repository = " Acme/Shop ",
                                           .branch = "feature/x\n"});
  EXPECT_EQ(created.title, "Checkout button");
  EXPECT_EQ(created.ticket, std::nullopt);
  EXPECT_EQ(created.repository, "Acme/Shop");
  EXPECT_EQ(created.branch, "feature/x");
  EXPECT_EQ(created.status, EvidenceCaseStatus::draft);
  EXPECT_FALSE(created.isArchived);
  EXPECT_TRUE(created.evidence.empty());
  // The case folder is named by the lower-case id and holds only the manifest, with no media
  // folder until evidence is added.
  EXPECT_EQ(folderEntries(store.root()), std::vector<std::string>{created.id.lowercased()});
  EXPECT_EQ(folderEntries(store.caseFolder(created.id)), std::vector<std::string>{"case.json"});
  std::string manifest = manifestBytes(created);
  EXPECT_EQ(decodeManifest(manifest), created);
  // Pretty, with sorted keys and the id in upper case.
  EXPECT_TRUE(manifest.starts_with("{\n"));
  // Inside the manifest the id is written in upper case, while the folder name uses lower case.
  EXPECT_NE(manifest.find("\"id\" : \"" + created.id.uppercased() + "\""), std::string::npos);
  // Keys are sorted, so "branch" comes before "evidence".
  EXPECT_LT(manifest.find("\"branch\""), manifest.find("\"evidence\""));
  EXPECT_EQ(store.evidenceCase(created.id), created);
  EXPECT_EQ(store.cases(), std::vector<EvidenceCase>{created});
}

// Titles that are empty or only white space are refused with `invalidTitle`. Nothing is created,
// not even the root.
TEST_F(StoreTest, ABlankTitleCreatesNothing) {
  for (std::string title : {"", "   ", "\n\t "}) {
    EXPECT_TRUE(failsWith(Code::invalidTitle, [&] { store.createCase({.title = title}); }));
  }
  EXPECT_TRUE(folderEntries(store.folder()).empty());
}

// The listing skips an upper-case id folder even though it holds a valid manifest. It also skips a
// folder whose name is not an id, hidden and temporary files, a plain file, and the agent record.
TEST_F(StoreTest, TheListingIgnoresEverythingThatIsNotALowerCaseCaseFolder) {
  EvidenceCase kept = newCase("Kept");
  EvidenceCase upper = EvidenceCase::newCase("Upper-case folder");
  std::filesystem::create_directories(store.root() / upper.id.uppercased());
  writeFile(store.root() / upper.id.uppercased() / "case.json", encodeManifest(upper));
  std::filesystem::create_directories(store.root() / "not-a-uuid");
  writeFile(store.root() / "not-a-uuid" / "case.json", encodeManifest(upper));
  writeFile(store.root() / ".hidden", "x");
  writeFile(store.root() / ("." + Uuid::random().lowercased()), "x");
  writeFile(store.root() / ".kestrova-1234.tmp", "{");
  writeFile(store.root() / "notes.txt", "x");
  store.recordAgentConnection("client");
  EvidenceCaseListing listing = store.listing();
  EXPECT_EQ(ids(listing.cases), std::vector<Uuid>{kept.id});
  EXPECT_TRUE(listing.unavailableCaseIDs.empty());
  EXPECT_EQ(ids(store.cases()), std::vector<Uuid>{kept.id});
  // Lookup goes by the lower-case folder name alone, so the case stored under the upper-case
  // folder is not found.
  EXPECT_TRUE(failsWith(Code::caseNotFound, [&] { store.evidenceCase(upper.id); }));
}

// Each damage is made under a fresh random id. The strict reads must throw `invalidManifest` while
// it is present, and afterwards the tolerant listing must report every damaged id and still return
// both healthy cases.
TEST_F(StoreTest, DamagedCasesAreReportedByTolerantReadsAndFailStrictOnes) {
  EvidenceCase healthy = newCase("Healthy");
  EvidenceCase other = newCase("Other");
  std::filesystem::create_directory(folder.path() / "outside");
  struct Damage {
    std::string_view name;
    std::function<void(const Uuid &)> make;
  };
  auto folderOf = [&](const Uuid &id) { return store.caseFolder(id); };
  auto manifestOf = [&](const Uuid &id) { return store.manifestPath(id); };
  const Damage damages[] = {
      {"folder with stored media but no manifest",
       [&](const Uuid &id) {
         writeFile(folderOf(id) / "media" / (Uuid::random().lowercased() + ".png"), "png");
       }},
      {"folder with no manifest and a file of someone else's",
       [&](const Uuid &id) { writeFile(folderOf(id) / "notes.txt", "x"); }},
      {"regular file named like a case", [&](const Uuid &id) { writeFile(folderOf(id), "x"); }},
      {"manifest that is not JSON", [&](const Uuid &id) { writeFile(manifestOf(id), "{\"id\":"); }},
      {"manifest without status",
       [&](const Uuid &id) {
         EvidenceCase c = EvidenceCase::newCase("t");
         c.id = id;
         std::optional<JSONValue> json = JSONValue::decode(encodeManifest(c));
         JSONValue trimmedJSON = JSONValue::object();
         // Copies every key of a valid manifest except "status", so the only fault is the missing
         // field.
         for (const char *key : {"id", "title", "evidence", "isArchived", "revision", "updatedAt"})
           trimmedJSON.set(key, *(*json)[key]);
         writeFile(manifestOf(id), trimmedJSON.serialized(true));
       }},
      {"manifest copied from another case",
       [&](const Uuid &id) { writeFile(manifestOf(id), manifestBytes(healthy)); }},
      {"manifest that is a symbolic link to a good one",
       [&](const Uuid &id) {
         EvidenceCase c = EvidenceCase::newCase("t");
         c.id = id;
         writeFile(folder.path() / "outside" / "case.json", encodeManifest(c));
         std::filesystem::create_directories(folderOf(id));
         // The manifest is a link to a well-formed manifest with the matching id: it is damaged
         // only because it is a link.
         std::filesystem::create_symlink(folder.path() / "outside" / "case.json", manifestOf(id));
       }},
      {"case folder that is a symbolic link",
       [&](const Uuid &id) {
         EvidenceCase c = EvidenceCase::newCase("t");
         c.id = id;
         std::filesystem::create_directories(folder.path() / "outside" / "case");
         writeFile(folder.path() / "outside" / "case" / "case.json", encodeManifest(c));
         std::filesystem::create_directory_symlink(folder.path() / "outside" / "case",
                                                   folderOf(id));
       }},
      {"manifest that is a directory",
       [&](const Uuid &id) { std::filesystem::create_directories(manifestOf(id)); }},
  };
  std::vector<Uuid> damagedIDs;
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.name);
    Uuid id = Uuid::random();
    std::filesystem::create_directories(store.root());
    damage.make(id);
    damagedIDs.push_back(id);
    // The strict calls fail on the damage as soon as it exists, even though earlier damaged cases
    // are also still present.
    EXPECT_TRUE(failsWith(Code::invalidManifest, [&] { store.evidenceCase(id); }));
    EXPECT_TRUE(failsWith(Code::invalidManifest, [&] { store.cases(); }));
    EXPECT_TRUE(failsWith(Code::invalidManifest, [&] {
      store.createCaseOrSuggest({.title = "t", .repository = "a/b", .branch = "main"});
    }));
  }
  EvidenceCaseListing listing = store.listing();
  // The listing reports unavailable ids in the order of their upper-case text, so the expected ids
  // are sorted the same way.
  std::sort(damagedIDs.begin(), damagedIDs.end(),
            [](const Uuid &a, const Uuid &b) { return a.uppercased() < b.uppercased(); });
  EXPECT_EQ(listing.unavailableCaseIDs, damagedIDs);
  EXPECT_EQ(listing.unavailableCount(), damagedIDs.size());
  std::vector<Uuid> readable = ids(listing.cases);
  // The readable cases' order is tested elsewhere, so both sides are sorted and compared only as
  // sets.
  std::sort(readable.begin(), readable.end());
  std::vector<Uuid> expected = {healthy.id, other.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(readable, expected);
}

TEST_F(StoreTest, UnknownCasesAreNotFound) {
  EXPECT_TRUE(failsWith(Code::caseNotFound, [&] { store.evidenceCase(Uuid::random()); }));
  newCase();
  EXPECT_TRUE(failsWith(Code::caseNotFound, [&] { store.evidenceCase(Uuid::random()); }));
  // A random id is not found by a change either.
  EXPECT_TRUE(
      failsWith(Code::caseNotFound, [&] { store.returnToDraft(Uuid::random(), Uuid::random()); }));
}

// Five manifests share one timestamp, one is 100 seconds older and one is 100 seconds newer. The
// expected listing is the newer case first, then the five in the order `directory_iterator` yields
// them, then the older one. Sorting by time is therefore stable over the directory's own order.
TEST_F(StoreTest, TheListingPutsLaterChangesFirstAndKeepsDirectoryOrderForEqualTimes) {
  std::filesystem::create_directories(store.root());
  Date same = Date::now();
  std::vector<EvidenceCase> sameTime;
  for (int i = 0; i < 5; ++i) {
    EvidenceCase c = EvidenceCase::newCase("Same " + std::to_string(i));
    c.updatedAt = same;
    writeManifest(c);
    sameTime.push_back(c);
  }
  EvidenceCase older = EvidenceCase::newCase("Older");
  older.updatedAt = Date{same.secondsSinceReferenceDate - 100};
  writeManifest(older);
  EvidenceCase newer = EvidenceCase::newCase("Newer");
  newer.updatedAt = Date{same.secondsSinceReferenceDate + 100};
  writeManifest(newer);

  std::vector<Uuid> directoryOrder;
  // Collects the five same-time ids in the order the directory yields them, leaving out the older
  // and newer cases.
  for (const auto &entry : std::filesystem::directory_iterator(store.root()))
    if (std::optional<Uuid> id = Uuid::parse(entry.path().filename().string());
        id && id != older.id && id != newer.id)
      directoryOrder.push_back(*id);
  std::vector<Uuid> expected = {newer.id};
  expected.insert(expected.end(), directoryOrder.begin(), directoryOrder.end());
  expected.push_back(older.id);
  EXPECT_EQ(ids(store.listing().cases), expected);
  EXPECT_EQ(ids(store.cases()), expected);
}

// Surrounding white space is trimmed from a client name, but a name of only spaces is stored
// unchanged, and the empty string is stored as empty. Each call replaces the previous record and
// sets a time no earlier than the call.
TEST_F(StoreTest, TheAgentConnectionIsRecordedTrimmedAndReplaced) {
  struct Case {
    std::string given, stored;
  };
  const Case cases[] = {
      {"  Claude Code \n", "Claude Code"}, {"   ", "   "}, {"", ""}, {"cursor", "cursor"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    Date before = Date::now();
    store.recordAgentConnection(c.given);
    std::optional<EvidenceAgentConnection> connection = store.listing().agentConnection;
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->client, c.stored);
    EXPECT_GE(connection->connectedAt, before);
    std::string text = readFile(store.root() / "agent-connection.json");
    // The record is written compactly with no newline, unlike the pretty manifests.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
  // After four records the root holds one record file and no temporaries.
  EXPECT_EQ(folderEntries(store.root()), std::vector<std::string>{"agent-connection.json"});
}

// An empty file, cut-off JSON, a record missing either field, and an array all read as no
// connection. None of them keeps the readable case out of the listing.
TEST_F(StoreTest, AnUnreadableAgentRecordIsNoConnection) {
  EvidenceCase kept = newCase();
  for (std::string text : {"", "{", R"({"client":"x"})", R"({"connectedAt":1})", "[]"}) {
    SCOPED_TRACE(text);
    writeFile(store.root() / "agent-connection.json", text);
    EvidenceCaseListing listing = store.listing();
    EXPECT_FALSE(listing.agentConnection);
    EXPECT_EQ(ids(listing.cases), std::vector<Uuid>{kept.id});
  }
  std::filesystem::remove(store.root() / "agent-connection.json");
  // A directory in the record's place is also no connection rather than an error.
  std::filesystem::create_directory(store.root() / "agent-connection.json");
  EXPECT_FALSE(store.listing().agentConnection);
}

// Both checks look at the entry itself without following links. Links to a directory or file count
// as neither, and a broken link, a missing path or a path below a regular file give false instead
// of throwing.
TEST_F(StoreTest, FileTypePredicatesRefuseSymbolicLinks) {
  std::filesystem::path base = folder.path();
  std::filesystem::create_directory(base / "dir");
  writeFile(base / "file", "x");
  std::filesystem::create_directory_symlink(base / "dir", base / "dir-link");
  std::filesystem::create_symlink(base / "file", base / "file-link");
  std::filesystem::create_symlink(base / "nowhere", base / "broken-link");
  struct Case {
    std::string_view name;
    bool directory, regularFile;
  };
  const Case cases[] = {
      {"dir", true, false},
      {"file", false, true},
      {"dir-link", false, false},
      {"file-link", false, false},
      {"broken-link", false, false},
      {"missing", false, false},
      {"file/below-a-file", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EvidenceCaseStore::isDirectory(base / c.name), c.directory);
    EXPECT_EQ(EvidenceCaseStore::isRegularFile(base / c.name), c.regularFile);
  }
}

TEST_F(StoreTest, TheDigestOfALargeFileIsTheSha256OfItsWholeContent) {
  // One million bytes of 'a'. The expected value is the SHA-256 of all of them, so a digest that
  // stopped early would not match.
  writeFile(folder.path() / "large", std::string(1000000, 'a'));
  EXPECT_EQ(EvidenceCaseStore::digest(folder.path() / "large"),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  try {
    EvidenceCaseStore::digest(folder.path() / "missing");
    ADD_FAILURE() << "no failure";
  } catch (const std::filesystem::filesystem_error &error) {
    // A missing file fails with a `filesystem_error` carrying `ENOENT`, not with a store error.
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

} // namespace kestrova::test

namespace kestrova::test {

// All 300 cases share one time, so the listing order must equal the directory order exactly.
// Damaged manifests must drop out of that order into `unavailableCaseIDs`.
TEST_F(StoreTest, ALargeFolderListsLikeASmallOne) {
  // Enough cases that several threads read them.
  std::filesystem::create_directories(store.root());
  Date same = Date::now();
  std::set<Uuid> damaged;
  for (int i = 0; i < 300; ++i) {
    EvidenceCase c = EvidenceCase::newCase("Case " + std::to_string(i));
    c.updatedAt = same;
    writeManifest(c);
    // `i % 97 == 5` holds for i = 5, 102, 199 and 296, so four cases are damaged and 296 stay
    // readable.
    if (i % 97 == 5) {
      writeFile(store.manifestPath(c.id), "{ damaged");
      damaged.insert(c.id);
    }
  }
  std::vector<Uuid> directoryOrder;
  for (const auto &entry : std::filesystem::directory_iterator(store.root()))
    if (std::optional<Uuid> id = Uuid::parse(entry.path().filename().string());
        id && !damaged.contains(*id))
      directoryOrder.push_back(*id);
  EvidenceCaseListing listing = store.listing();
  std::vector<Uuid> listed;
  for (const EvidenceCase &c : listing.cases)
    listed.push_back(c.id);
  // However the reading is divided, each result must come back in its entry's directory position.
  EXPECT_EQ(listed, directoryOrder);
  std::vector<Uuid> unavailable(damaged.begin(), damaged.end());
  // Damaged ids are expected in the order of their upper-case text, as in the small damage test.
  std::sort(unavailable.begin(), unavailable.end(),
            [](const Uuid &a, const Uuid &b) { return a.uppercased() < b.uppercased(); });
  EXPECT_EQ(listing.unavailableCaseIDs, unavailable);
  // One damaged manifest among hundreds is enough for the strict `cases` read to fail.
  EXPECT_TRUE(failsWith(EvidenceCaseStoreError::Code::invalidManifest, [&] { store.cases(); }));
}

} // namespace kestrova::test
