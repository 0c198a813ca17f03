/*
 * Checks how the evidence store changes a case on disk: adding, pairing, captioning, replacing and
 * removing evidence, approving, returning to draft, archiving, creating with suggestions, locating
 * stored media and taking snapshots. Every test starts from a case made by the shared fixture and
 * calls the store directly. It then compares the returned case with what the store reads back, and
 * the manifest bytes and media folder with what the case refers to. Refused changes are checked to
 * leave the manifest bytes and the media folder exactly as they were, including when the failure
 * comes from a file size limit or a cancellation.
 */
#include "kit/store/EvidenceCaseStore.h"
#include "kit/store/ProcessLiveness.h"
#include "kit/support/Cancellation.h"
#include "support/TestImages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "StoreFixtures.h"

namespace kestrova::test {

namespace {

using Code = EvidenceCaseStoreError::Code;

// Fixture helpers that keep the tests short and turn "the folder holds exactly the referenced
// files" into one comparison of two name lists.
class StoreChangesTest : public StoreTest {
protected:
  // Only the case's id reaches the store, so passing an outdated case object still adds to
  // whatever the store holds now. The origin is always agent.
  EvidenceCase add(const EvidenceCase &evidenceCase, EvidenceSlot slot,
                   const std::filesystem::path &source,
                   std::optional<std::string> caption = std::nullopt,
                   std::optional<Uuid> matching = std::nullopt) const {
    return store.addEvidence(evidenceCase.id, slot, source, std::move(caption),
                             EvidenceOrigin::agent, matching);
  }
  /// Every stored file name of the case's media folder.
  std::vector<std::string> storedFiles(const EvidenceCase &evidenceCase) const {
    return folderEntries(mediaFolder(evidenceCase));
  }
  // Rebuilds the name a stored file is expected to have: the file id lowercased, a dot, then the
  // recorded extension.
  static std::string storedName(const EvidenceFile &file) {
    return file.id.lowercased() + "." + file.fileExtension;
  }
  /// The names the case's manifest refers to, sorted.
  static std::vector<std::string> referencedFiles(const EvidenceCase &evidenceCase) {
    // Collects one name for each original plus one for each edited file, so an item with an edit
    // contributes two names.
    std::vector<std::string> names;
    for (const EvidenceItem &item : evidenceCase.evidence) {
      names.push_back(storedName(item.original));
      if (item.edited)
        names.push_back(storedName(*item.edited));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  /// Rewrites the stored manifest with some fields changed, as the desktop
  /// application or a publication would leave it.
  EvidenceCase rewrite(EvidenceCase evidenceCase,
                       const std::function<void(EvidenceCase &)> &change) const {
    // The change is applied to a copy taken by value and then written as the manifest, bypassing
    // the store's own checks and revision handling.
    change(evidenceCase);
    writeManifest(evidenceCase);
    return evidenceCase;
  }
};

} // namespace

TEST_F(StoreChangesTest, AddingEvidenceCopiesAndRecordsTheFile) {
  EvidenceCase created = newCase();
  std::filesystem::path source = media("Login Screen.PNG");
  // The caption has surrounding spaces and a newline, which must be trimmed away before it is
  // stored.
  EvidenceCase changed =
      store.addEvidence(created.id, EvidenceSlot::before, source, "  Before the fix \n",
                        EvidenceOrigin::agent, std::nullopt);
  ASSERT_EQ(changed.evidence.size(), 1u);
  const EvidenceItem &item = changed.evidence[0];
  EXPECT_EQ(item.slot, EvidenceSlot::before);
  EXPECT_EQ(item.kind, EvidenceKind::image);
  EXPECT_EQ(item.origin, EvidenceOrigin::agent);
  EXPECT_EQ(item.caption, "Before the fix");
  EXPECT_EQ(item.matchingEvidenceID, std::nullopt);
  EXPECT_EQ(item.edited, std::nullopt);
  EXPECT_EQ(item.keepsEmptyCounterpart, std::nullopt);
  // The recorded extension is lowercased from ".PNG", while the original name keeps its case and
  // spaces.
  EXPECT_EQ(item.original.fileExtension, "png");
  EXPECT_EQ(item.original.originalName, "Login Screen.PNG");
  EXPECT_EQ(item.original.byteCount, static_cast<std::int64_t>(std::filesystem::file_size(source)));
  std::filesystem::path stored = mediaFolder(changed) / storedName(item.original);
  EXPECT_EQ(readFile(stored), readFile(source));
  EXPECT_EQ(item.original.sha256, EvidenceCaseStore::digest(source));
  EXPECT_EQ(store.mediaURL(item.original, changed.id), stored);
  // Any stored change must produce a new revision and an update time no earlier than before.
  EXPECT_NE(changed.revision, created.revision);
  EXPECT_GE(changed.updatedAt, created.updatedAt);
  EXPECT_EQ(store.evidenceCase(created.id), changed);

  // An mp4 source is classified as video by the same call that classifies the png as an image.
  EvidenceCase withMovie = add(changed, EvidenceSlot::after, media("capture.mp4"));
  EXPECT_EQ(withMovie.evidence.back().kind, EvidenceKind::video);
  EXPECT_EQ(storedFiles(withMovie), referencedFiles(withMovie));
}

TEST_F(StoreChangesTest, AddingTheSameFileTwiceIsHarmless) {
  EvidenceCase created = newCase();
  std::filesystem::path shot = media("shot.png");
  EvidenceCase once = add(created, EvidenceSlot::before, shot, "Caption");
  // " Caption " trims to "Caption", so this call matches the existing item in slot, caption and
  // file and returns the case unchanged.
  EvidenceCase twice = add(created, EvidenceSlot::before, shot, " Caption ");
  EXPECT_EQ(twice, once);
  EXPECT_EQ(storedFiles(twice).size(), 1u);

  // A different caption or slot makes it another item with its own copy.
  EvidenceCase otherCaption = add(created, EvidenceSlot::before, shot, "Other caption");
  // The case now holds three items: the first addition, the one with the other caption, and this
  // one in the after slot. Each has its own stored copy.
  EvidenceCase otherSlot = add(created, EvidenceSlot::after, shot, "Caption");
  EXPECT_EQ(otherSlot.evidence.size(), 3u);
  EXPECT_EQ(storedFiles(otherSlot), referencedFiles(otherSlot));
  EXPECT_EQ(storedFiles(otherSlot).size(), 3u);
}

TEST_F(StoreChangesTest, UnusableSourcesAreRefusedAndLeaveNoFileBehind) {
  EvidenceCase created = newCase();
  // Each source below fails for a different reason: empty, not decodable, unsupported extension,
  // malformed movie, animated, a directory, absent, a dangling link, a relative path, or no
  // extension at all.
  writeFile(sources() / "empty.png", "");
  writeFile(sources() / "text.png", "just text");
  writeFile(sources() / "notes.txt", "text");
  writeFile(sources() / "clip.webm", "webm");
  writeFile(sources() / "movie.mp4", movieBox({"moov", "x"}));
  writeTestImage(sources() / "animation.gif", TestImage::noise(4, 8), {.frames = 2});
  // This file holds PNG data under a jpg name and is kept to show that a mismatch within one kind
  // is accepted.
  writeTestImage(sources() / "really-a-png.jpg", TestImage::noise(4, 4));
  std::filesystem::create_directories(sources() / "folder.png");
  std::filesystem::create_symlink(sources() / "nowhere.png", sources() / "broken.png");
  const std::filesystem::path refused[] = {
      sources() / "empty.png",  sources() / "text.png",     sources() / "notes.txt",
      sources() / "clip.webm",  sources() / "movie.mp4",    sources() / "animation.gif",
      sources() / "folder.png", sources() / "missing.png",  sources() / "broken.png",
      "relative/shot.png",      sources() / "no-extension",
  };
  for (const std::filesystem::path &source : refused) {
    SCOPED_TRACE(source);
    EXPECT_TRUE(failsWith(Code::invalidMedia, [&] { add(created, EvidenceSlot::before, source); }));
    // Checked after every refusal, so no partial copy may survive even a failure late in
    // validation.
    EXPECT_TRUE(storedFiles(created).empty());
  }
  EXPECT_EQ(store.evidenceCase(created.id), created);
  // The extension and the content only have to agree on the kind.
  EXPECT_EQ(add(created, EvidenceSlot::before, sources() / "really-a-png.jpg").evidence.size(), 1u);
}

TEST_F(StoreChangesTest, ASymbolicLinkSourceIsStoredUnderItsTarget) {
  EvidenceCase created = newCase();
  std::filesystem::path target = media("real-name.jpg");
  // The link's own name says png, but the target's extension and name are what get recorded.
  std::filesystem::create_symlink(target, sources() / "alias.png");
  EvidenceCase changed = add(created, EvidenceSlot::before, sources() / "alias.png");
  EXPECT_EQ(changed.evidence[0].original.fileExtension, "jpg");
  EXPECT_EQ(changed.evidence[0].original.originalName, "real-name.jpg");
  EXPECT_TRUE(
      EvidenceCaseStore::isRegularFile(store.mediaURL(changed.evidence[0].original, changed.id)));
}

TEST_F(StoreChangesTest, PairingMustNameAFreeItemOfTheOtherSlotAndKind) {
  EvidenceCase created = newCase();
  // The second argument to media varies the content, so files with equal names can still differ.
  EvidenceCase withBefore = add(created, EvidenceSlot::before, media("before.png", 1));
  Uuid beforeImage = withBefore.evidence[0].id;
  // Added to the same stored case, so the movie becomes the second item.
  EvidenceCase withMovie = add(created, EvidenceSlot::before, media("before.mp4", 1));
  Uuid beforeMovie = withMovie.evidence[1].id;
  struct Case {
    std::string_view name;
    EvidenceSlot slot;
    std::string source;
    std::optional<Uuid> matching;
  };
  // One failure for each pairing rule: the named item must exist, lie in the other slot, and be of
  // the same kind.
  const Case cases[] = {
      {"unknown item", EvidenceSlot::after, "after.png", Uuid::random()},
      {"same slot", EvidenceSlot::before, "other.png", beforeImage},
      {"other kind", EvidenceSlot::after, "after.png", beforeMovie},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(failsWith(Code::invalidPair, [&] {
      add(created, c.slot, media(c.source, 9), std::nullopt, c.matching);
    }));
    // The count stays at two, the image and the movie, so a refused pairing copies nothing into
    // the media folder.
    EXPECT_EQ(storedFiles(created).size(), 2u);
  }
  EvidenceCase paired =
      add(created, EvidenceSlot::after, media("after.png", 3), std::nullopt, beforeImage);
  EXPECT_EQ(paired.evidence.back().matchingEvidenceID, beforeImage);
  // Both sides of that row are taken now.
  Uuid afterImage = paired.evidence.back().id;
  for (Uuid taken : {beforeImage, afterImage}) {
    // Each taken item is approached from its opposite slot, so the only rule broken is that it
    // already has a partner.
    EvidenceSlot slot = taken == beforeImage ? EvidenceSlot::after : EvidenceSlot::before;
    EXPECT_TRUE(failsWith(Code::invalidPair,
                          [&] { add(created, slot, media("late.png", 4), std::nullopt, taken); }));
  }
  EXPECT_EQ(storedFiles(created), referencedFiles(store.evidenceCase(created.id)));
  EXPECT_EQ(store.evidenceCase(created.id), paired);
}

TEST_F(StoreChangesTest, EvidenceChangesMakeAnApprovedCaseADraftAgain) {
  EvidenceCase paired = pairedCase();
  // Approval needs the current revision and a complete image pair, which the fixture's paired case
  // provides.
  EvidenceCase approved = store.approve(paired.id, paired.revision);
  EXPECT_EQ(approved.status, EvidenceCaseStatus::approved);
  EvidenceCase added = add(approved, EvidenceSlot::after, media("third.png", 7));
  EXPECT_EQ(added.status, EvidenceCaseStatus::draft);

  approved = store.approve(added.id, added.revision);
  EvidenceCase captioned =
      store.setCaption("New", approved.evidence[0].id, approved.id, approved.revision);
  EXPECT_EQ(captioned.status, EvidenceCaseStatus::draft);
}

TEST_F(StoreChangesTest, ReadOnlyCasesRefuseEveryEvidenceChange) {
  EvidenceCase paired = pairedCase();
  std::filesystem::path extra = media("extra.png", 5);
  struct State {
    std::string_view name;
    std::function<void(EvidenceCase &)> make;
  };
  // Three states that each make a case read-only: archived, published, and approved with a
  // publication still pending.
  const State states[] = {
      {"archived", [](EvidenceCase &c) { c.isArchived = true; }},
      {"published", [](EvidenceCase &c) { c.status = EvidenceCaseStatus::published; }},
      {"publication pending",
       [](EvidenceCase &c) {
         c.status = EvidenceCaseStatus::approved;
         c.pendingPullRequest = "https://github.com/acme/shop/pull/1";
       }},
  };
  for (const State &state : states) {
    SCOPED_TRACE(state.name);
    EvidenceCase stored = rewrite(paired, state.make);
    std::string bytes = manifestBytes(stored);
    // The values are captured before the loop so every attempted change uses the revision of the
    // rewritten manifest, and only the read-only rule can refuse it.
    const Uuid item = stored.evidence[0].id, revision = stored.revision, id = stored.id;
    const std::function<void()> changes[] = {
        [&] { add(stored, EvidenceSlot::before, extra); },
        [&] { store.setCaption("x", item, id, revision); },
        [&] { store.setEditedFile(extra, item, id, revision); },
        [&] { store.removeEvidence(item, id, revision); },
        [&] { store.approve(id, revision); },
        [&] { store.returnToDraft(id, revision); },
    };
    for (const auto &change : changes)
      EXPECT_TRUE(failsWith(Code::readOnly, change));
    // Byte equality shows that no refused call rewrote the manifest, not even with identical
    // content.
    EXPECT_EQ(manifestBytes(stored), bytes);
    EXPECT_EQ(storedFiles(stored), referencedFiles(stored));
  }
}

TEST_F(StoreChangesTest, EveryChangeWithAnOldRevisionIsStaleAndWritesNothing) {
  EvidenceCase old = pairedCase();
  // Any successful change moves the revision past the one in old, making old.revision stale for
  // every call below.
  EvidenceCase current = store.setCaption("Newer", old.evidence[0].id, old.id, old.revision);
  std::string bytes = manifestBytes(current);
  std::vector<std::string> files = storedFiles(current);
  const Uuid item = old.evidence[0].id, id = old.id, stale = old.revision;
  std::filesystem::path replacement = media("replacement.png", 8);
  const std::function<void()> changes[] = {
      [&] { store.setCaption("x", item, id, stale); },
      [&] { store.setEditedFile(replacement, item, id, stale); },
      [&] { store.setEditedFile(std::nullopt, item, id, stale); },
      [&] { store.removeEvidence(item, id, stale); },
      [&] { store.approve(id, stale); },
      [&] { store.returnToDraft(id, stale); },
      [&] { store.setArchived(true, id, stale); },
      // An item as the caller last saw it guards like a revision.
      [&] { store.setCaption("x", item, id, std::nullopt, old.evidence[0]); },
      [&] { store.setEditedFile(replacement, item, id, current.revision, old.evidence[0]); },
  };
  for (const auto &change : changes)
    EXPECT_TRUE(failsWith(Code::staleRevision, change));
  EXPECT_EQ(manifestBytes(current), bytes);
  EXPECT_EQ(storedFiles(current), files);
}

TEST_F(StoreChangesTest, CaptionsAreTrimmedAndAnUnchangedCaptionWritesNothing) {
  EvidenceCase paired = pairedCase();
  Uuid item = paired.evidence[0].id;
  EvidenceCase captioned = store.setCaption("  Hello \n", item, paired.id, paired.revision);
  EXPECT_EQ(captioned.evidence[0].caption, "Hello");
  EvidenceCase same =
      store.setCaption("Hello", item, paired.id, captioned.revision, captioned.evidence[0]);
  EXPECT_EQ(same.revision, captioned.revision);
  // A blank caption clears the caption, and a missing revision skips the revision guard.
  EvidenceCase cleared = store.setCaption(" ", item, paired.id, std::nullopt);
  EXPECT_EQ(cleared.evidence[0].caption, std::nullopt);
  EXPECT_TRUE(failsWith(Code::evidenceNotFound,
                        [&] { store.setCaption("x", Uuid::random(), paired.id, std::nullopt); }));
}

TEST_F(StoreChangesTest, EditedFilesReplaceAndAreDeletedOnceNoLongerReferenced) {
  EvidenceCase paired = pairedCase();
  Uuid item = paired.evidence[0].id;
  // Clearing an edit the item never had leaves the revision untouched.
  EvidenceCase unchanged = store.setEditedFile(std::nullopt, item, paired.id, paired.revision);
  EXPECT_EQ(unchanged.revision, paired.revision);

  EvidenceCase edited =
      store.setEditedFile(media("edit-1.png", 11), item, paired.id, paired.revision);
  ASSERT_TRUE(edited.evidence[0].edited);
  EXPECT_EQ(edited.evidence[0].effectiveFile(), *edited.evidence[0].edited);
  EXPECT_EQ(edited.evidence[0].original, paired.evidence[0].original);
  EXPECT_EQ(storedFiles(edited), referencedFiles(edited));
  // Three files remain: the paired case's two originals and the new edit.
  EXPECT_EQ(storedFiles(edited).size(), 3u);

  EvidenceCase reedited =
      store.setEditedFile(media("edit-2.jpg", 12), item, paired.id, edited.revision);
  EXPECT_EQ(storedFiles(reedited), referencedFiles(reedited));
  // Still three files, because the first edit is deleted once the second replaces it.
  EXPECT_EQ(storedFiles(reedited).size(), 3u);

  EvidenceCase cleared = store.setEditedFile(std::nullopt, item, paired.id, reedited.revision);
  EXPECT_EQ(cleared.evidence[0].edited, std::nullopt);
  EXPECT_EQ(storedFiles(cleared), referencedFiles(cleared));
  // Clearing the edit deletes its file, leaving only the two originals.
  EXPECT_EQ(storedFiles(cleared).size(), 2u);

  // A movie cannot replace an image.
  EXPECT_TRUE(failsWith(Code::invalidMedia, [&] {
    store.setEditedFile(media("edit.mp4"), item, paired.id, cleared.revision);
  }));
  EXPECT_TRUE(failsWith(Code::invalidMedia, [&] {
    // A relative path is refused before any copy is made.
    store.setEditedFile(std::filesystem::path("edit.png"), item, paired.id, cleared.revision);
  }));
  EXPECT_EQ(storedFiles(cleared).size(), 2u);
}

TEST_F(StoreChangesTest, RemovingOneSideOfAPairLeavesTheOtherAlone) {
  EvidenceCase created = newCase();
  add(created, EvidenceSlot::before, media("b1.png", 1));
  add(created, EvidenceSlot::before, media("b2.png", 2));
  add(created, EvidenceSlot::after, media("a1.png", 3));
  EvidenceCase full = add(created, EvidenceSlot::after, media("a2.png", 4));
  const EvidenceItem b1 = full.evidence[0], b2 = full.evidence[1], a1 = full.evidence[2],
                     a2 = full.evidence[3];

  // Removing b1 leaves [b2, a1, a2]. The item that shared b1's row, a1, is flagged to keep an
  // empty counterpart instead of b2 sliding into its row.
  EvidenceCase removed = store.removeEvidence(b1.id, full.id, full.revision);
  ASSERT_EQ(removed.evidence.size(), 3u);
  EXPECT_EQ(removed.evidence[1].id, a1.id);
  EXPECT_EQ(removed.evidence[1].keepsEmptyCounterpart, true);
  EXPECT_EQ(removed.evidence[0].keepsEmptyCounterpart, std::nullopt);
  // B2 stays with A2 instead of moving up to A1.
  std::vector<EvidenceComparisonRow> rows = removed.comparisonRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].before->id, b2.id);
  EXPECT_EQ(rows[0].after->id, a2.id);
  EXPECT_FALSE(rows[1].before);
  EXPECT_EQ(rows[1].after->id, a1.id);
  EXPECT_EQ(storedFiles(removed), referencedFiles(removed));
  EXPECT_EQ(removed.status, EvidenceCaseStatus::draft);

  // An item alone in its row has no counterpart to mark.
  EvidenceCase again = store.removeEvidence(a1.id, removed.id, removed.revision);
  EXPECT_EQ(again.evidence[0].keepsEmptyCounterpart, std::nullopt);
  EXPECT_EQ(again.evidence[1].keepsEmptyCounterpart, std::nullopt);
  EXPECT_EQ(storedFiles(again), referencedFiles(again));
  // Removing the same item a second time is reported as not found.
  EXPECT_TRUE(failsWith(Code::evidenceNotFound,
                        [&] { store.removeEvidence(a1.id, again.id, again.revision); }));
}

TEST_F(StoreChangesTest, ApprovalNeedsACompletePairWithIntactFiles) {
  EvidenceCase created = newCase();
  EvidenceCase single = add(created, EvidenceSlot::before, media("before.png"));
  EXPECT_TRUE(
      failsWith(Code::comparisonRequired, [&] { store.approve(single.id, single.revision); }));
  // An image before and a movie after differ in kind, so the case still has no comparison and
  // cannot be approved.
  EvidenceCase mixed = add(created, EvidenceSlot::after, media("after.mp4"));
  EXPECT_TRUE(
      failsWith(Code::comparisonRequired, [&] { store.approve(mixed.id, mixed.revision); }));

  EvidenceCase paired = add(created, EvidenceSlot::after, media("after.png", 2));
  EvidenceCase approved = store.approve(paired.id, paired.revision);
  EXPECT_EQ(approved.status, EvidenceCaseStatus::approved);
  EXPECT_NE(approved.revision, paired.revision);
  // Approving an already approved case at its current revision writes nothing and returns an equal
  // case.
  EvidenceCase again = store.approve(approved.id, approved.revision);
  EXPECT_EQ(again, approved);

  EvidenceCase draft = store.returnToDraft(approved.id, approved.revision);
  std::filesystem::path stored = store.mediaURL(draft.evidence[0].original, draft.id);
  std::string bytes = readFile(stored);
  // Appending one byte changes the stored file's digest, so approval must verify each file's
  // content and not only that it exists.
  writeFile(stored, bytes + "x");
  std::string manifest = manifestBytes(draft);
  EXPECT_TRUE(failsWith(Code::mediaChanged, [&] { store.approve(draft.id, draft.revision); }));
  EXPECT_EQ(manifestBytes(draft), manifest);
  std::filesystem::remove(stored);
  // A deleted file is reported as invalid media rather than changed media, and the manifest still
  // stays untouched.
  EXPECT_TRUE(failsWith(Code::invalidMedia, [&] { store.approve(draft.id, draft.revision); }));
  EXPECT_EQ(manifestBytes(draft), manifest);
}

TEST_F(StoreChangesTest, ReturningToDraftAlwaysWrites) {
  EvidenceCase created = newCase();
  // The new case is already a draft, yet the call still produces a new revision and update time.
  EvidenceCase draft = store.returnToDraft(created.id, created.revision);
  EXPECT_EQ(draft.status, EvidenceCaseStatus::draft);
  EXPECT_NE(draft.revision, created.revision);
  EXPECT_GE(draft.updatedAt, created.updatedAt);
  EXPECT_EQ(store.evidenceCase(created.id), draft);
}

TEST_F(StoreChangesTest, ArchivingFollowsStatusAndPublicationHolder) {
  EvidenceCase paired = pairedCase();
  // The child exits at once and is reaped, so its process id refers to no running process when the
  // pending publication below names it as holder.
  pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string pullRequest = "https://github.com/acme/shop/pull/7";
  // Each row holds a starting state, the requested archive flag, the expected error if any, and
  // whether a write happens. It also holds the status expected afterwards.
  struct Case {
    std::string_view name;
    std::function<void(EvidenceCase &)> state;
    bool archive;
    std::optional<Code> error;
    bool changes;
    EvidenceCaseStatus statusAfter;
  };
  const Case cases[] = {
      {"approved case archived", [](EvidenceCase &c) { c.status = EvidenceCaseStatus::approved; },
       true, std::nullopt, true, EvidenceCaseStatus::draft},
      {"archived case restored",
       [](EvidenceCase &c) {
         c.isArchived = true;
         c.status = EvidenceCaseStatus::approved;
       },
       false, std::nullopt, true, EvidenceCaseStatus::draft},
      {"already archived", [](EvidenceCase &c) { c.isArchived = true; }, true, std::nullopt, false,
       EvidenceCaseStatus::draft},
      {"published and archived, archived again",
       [](EvidenceCase &c) {
         c.isArchived = true;
         c.status = EvidenceCaseStatus::published;
       },
       true, std::nullopt, false, EvidenceCaseStatus::published},
      {"published and archived, restored",
       [](EvidenceCase &c) {
         c.isArchived = true;
         c.status = EvidenceCaseStatus::published;
       },
       false, Code::readOnly, false, EvidenceCaseStatus::published},
      {"published, not archived", [](EvidenceCase &c) { c.status = EvidenceCaseStatus::published; },
       true, Code::readOnly, false, EvidenceCaseStatus::published},
      {"pending, held by this running process",
       [&](EvidenceCase &c) {
         c.status = EvidenceCaseStatus::approved;
         c.pendingPullRequest = pullRequest;
         c.publicationAttempt = currentPublicationAttempt();
       },
       true, Code::publicationBusy, false, EvidenceCaseStatus::approved},
      {"pending, holder gone",
       [&](EvidenceCase &c) {
         c.status = EvidenceCaseStatus::approved;
         c.pendingPullRequest = pullRequest;
         c.publicationAttempt =
             EvidencePublicationAttempt{.processIdentifier = gone, .processStart = 1};
       },
       true, std::nullopt, true, EvidenceCaseStatus::approved},
      {"interrupted, no holder",
       [&](EvidenceCase &c) {
         c.status = EvidenceCaseStatus::approved;
         c.pendingPullRequest = pullRequest;
       },
       true, std::nullopt, true, EvidenceCaseStatus::approved},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceCase stored = rewrite(paired, c.state);
    if (c.error) {
      std::string bytes = manifestBytes(stored);
      EXPECT_TRUE(
          failsWith(*c.error, [&] { store.setArchived(c.archive, stored.id, stored.revision); }));
      EXPECT_EQ(manifestBytes(stored), bytes);
      continue;
    }
    EvidenceCase result = store.setArchived(c.archive, stored.id, stored.revision);
    EXPECT_EQ(result.isArchived, c.archive);
    EXPECT_EQ(result.status, c.statusAfter);
    EXPECT_EQ(result.revision != stored.revision, c.changes);
    // No case may drop or alter the pending publication while archiving.
    EXPECT_EQ(result.pendingPullRequest, stored.pendingPullRequest);
    EXPECT_EQ(store.evidenceCase(stored.id), result);
  }
}

TEST_F(StoreChangesTest, CreatingWithSuggestionsOffersActiveCasesOnTheSameRepositoryAndBranch) {
  // Repository names differ in letter case here on purpose, since matching ignores case for
  // repositories.
  EvidenceCase match =
      store.createCase({.title = "Match", .repository = "Acme/Shop", .branch = "feature/x"});
  EvidenceCase later =
      store.createCase({.title = "Later", .repository = "acme/shop", .branch = "feature/x"});
  store.createCase(
      {.title = "Other branch case", .repository = "acme/shop", .branch = "Feature/X"});
  store.createCase({.title = "No repository", .branch = "feature/x"});
  EvidenceCase archived =
      store.createCase({.title = "Archived", .repository = "acme/shop", .branch = "feature/x"});
  store.setArchived(true, archived.id, archived.revision);
  // Returning to draft touches this case last, which is why it is expected first in the
  // suggestions.
  later = store.returnToDraft(later.id, later.revision); // updated last

  EvidenceCaseCreation suggested = store.createCaseOrSuggest(
      {.title = "  ", .repository = " ACME/SHOP ", .branch = "feature/x "});
  ASSERT_TRUE(suggested.existingCases());
  std::vector<EvidenceCase> expected = {later, match};
  EXPECT_EQ(*suggested.existingCases(), expected);

  std::size_t before = store.cases().size();
  struct Case {
    std::string_view name;
    EvidenceCaseStore::NewCase newCase;
  };
  // Each entry misses a match in a different way: branch letter case, no branch, a blank branch,
  // or another repository. Each one must create a new case instead of suggesting.
  const Case created[] = {
      {"branch differs in case", {.title = "A", .repository = "acme/shop", .branch = "FEATURE/X"}},
      {"without branch", {.title = "B", .repository = "acme/shop"}},
      {"blank branch", {.title = "C", .repository = "acme/shop", .branch = "  "}},
      {"other repository", {.title = "D", .repository = "acme/other", .branch = "feature/x"}},
  };
  for (const Case &c : created) {
    SCOPED_TRACE(c.name);
    EvidenceCaseCreation result = store.createCaseOrSuggest(c.newCase);
    ASSERT_TRUE(result.createdCase());
    EXPECT_EQ(result.createdCase()->title, c.newCase.title);
    EXPECT_EQ(store.evidenceCase(result.createdCase()->id), *result.createdCase());
  }
  EXPECT_EQ(store.cases().size(), before + 4);
  // When nothing matches and a case must be created, a blank title is refused.
  EXPECT_TRUE(failsWith(Code::invalidTitle,
                        [&] { store.createCaseOrSuggest({.title = " ", .repository = "x/y"}); }));
}

TEST_F(StoreChangesTest, StoredFilesAreLocatedOnlyWhenEverythingOnTheWayIsPlain) {
  EvidenceCase paired = pairedCase();
  const EvidenceFile file = paired.evidence[0].original;
  std::filesystem::path stored = store.mediaURL(file, paired.id);
  EXPECT_EQ(store.checkedMediaURL(file, paired.id), stored);

  EvidenceFile unknownExtension = file;
  unknownExtension.fileExtension = "txt";
  EvidenceFile escaping = file;
  // An extension holding path separators must not let the computed path leave the media folder.
  escaping.fileExtension = "png/../../../../x";
  EvidenceFile missing = file;
  missing.id = Uuid::random();
  for (const EvidenceFile &bad : {unknownExtension, escaping, missing}) {
    EXPECT_TRUE(failsWith(Code::invalidMedia, [&] { store.mediaURL(bad, paired.id); }));
    EXPECT_TRUE(failsWith(Code::invalidMedia, [&] { store.checkedMediaURL(bad, paired.id); }));
  }
  // An unknown case id is refused too, not only a bad file record.
  EXPECT_TRUE(failsWith(Code::invalidMedia, [&] { store.mediaURL(file, Uuid::random()); }));

  // A media folder replaced by a link to a copy of itself is refused.
  std::filesystem::rename(mediaFolder(paired), folder.path() / "moved-media");
  std::filesystem::create_directory_symlink(folder.path() / "moved-media", mediaFolder(paired));
  EXPECT_TRUE(failsWith(Code::invalidMedia, [&] { store.mediaURL(file, paired.id); }));
  // Undoes the swap so the next check starts from a plain folder.
  std::filesystem::remove(mediaFolder(paired));
  std::filesystem::rename(folder.path() / "moved-media", mediaFolder(paired));
  // So is a stored file replaced by a link.
  std::filesystem::rename(stored, folder.path() / "moved-file");
  // The file's content is unchanged behind the link, so only the link causes the refusal.
  std::filesystem::create_symlink(folder.path() / "moved-file", stored);
  EXPECT_TRUE(failsWith(Code::invalidMedia, [&] { store.mediaURL(file, paired.id); }));
  std::filesystem::remove(stored);
  std::filesystem::rename(folder.path() / "moved-file", stored);

  writeFile(stored, readFile(stored) + "changed");
  // checkedMediaURL verifies the recorded digest and reports the altered content as changed media.
  EXPECT_TRUE(failsWith(Code::mediaChanged, [&] { store.checkedMediaURL(file, paired.id); }));
}

TEST_F(StoreChangesTest, SnapshotsCopyTheFileAndCheckTheCopy) {
  EvidenceCase paired = pairedCase();
  const EvidenceFile file = paired.evidence[1].original;
  std::filesystem::path stored = store.mediaURL(file, paired.id);
  std::filesystem::create_directory(folder.path() / "staging");
  store.snapshot(file, paired.id, folder.path() / "staging" / "1.png");
  EXPECT_EQ(readFile(folder.path() / "staging" / "1.png"), readFile(stored));

  // An existing destination is never overwritten.
  try {
    store.snapshot(file, paired.id, folder.path() / "staging" / "1.png");
    ADD_FAILURE() << "no failure";
  } catch (const std::filesystem::filesystem_error &error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }

  std::string changed = readFile(stored) + "!";
  writeFile(stored, changed);
  EXPECT_TRUE(failsWith(Code::mediaChanged, [&] {
    // The destination is written before its digest is checked, so the refused snapshot still
    // leaves its copy at the destination, as the next line expects.
    store.snapshot(file, paired.id, folder.path() / "staging" / "2.png");
  }));
  EXPECT_EQ(readFile(folder.path() / "staging" / "2.png"), changed);
}

TEST_F(StoreChangesTest, AFailedManifestWriteDeletesTheCopyAndKeepsTheOldManifest) {
  EvidenceCase created = newCase();
  std::string manifest = manifestBytes(created);
  // A movie: image decoding runs worker threads, which a forked child of a
  // process that already decoded images does not have.
  std::filesystem::path source = media("capture.mp4");
  auto sourceSize = std::filesystem::file_size(source);
  // The limit set below has to let the movie copy through but stop the manifest write. That only
  // works if the movie is smaller than the manifest plus the bytes a new item adds.
  ASSERT_LT(sourceSize, manifest.size() + 200);
  // A child whose files may grow only a little past the movie: the copy
  // fits, the new manifest (the old one plus an item) does not.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is the larger of the movie size and the current manifest size, plus 50 bytes.
    rlim_t limit = static_cast<rlim_t>(std::max<std::uintmax_t>(sourceSize, manifest.size()) + 50);
    struct rlimit fileSize = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
    try {
      // Exit code 0 means the write failed with EFBIG, 1 means it succeeded, 2 means another
      // filesystem error and 3 means any other exception.
      add(created, EvidenceSlot::before, source);
      ::_exit(1);
    } catch (const std::filesystem::filesystem_error &error) {
      ::_exit(error.code().value() == EFBIG ? 0 : 2);
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(manifestBytes(created), manifest);
  EXPECT_TRUE(storedFiles(created).empty());
  // Only the manifest and the media folder remain, so no temporary file from the failed write was
  // left in the case folder.
  EXPECT_EQ(folderEntries(store.caseFolder(created.id)),
            (std::vector<std::string>{"case.json", "media"}));
}

} // namespace kestrova::test

namespace kestrova::test {

TEST_F(StoreChangesTest, ACancelledAdditionLeavesNoFileAndNoChange) {
  EvidenceCase created = newCase();
  std::string manifest = manifestBytes(created);
  std::stop_source stop;
  // The stop is requested before either call, so cancellation must be honoured before anything is
  // kept.
  stop.request_stop();
  for (const char *name : {"capture.mp4", "capture.mov"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(store.addEvidence(created.id, EvidenceSlot::before, media(name), std::nullopt,
                                   EvidenceOrigin::agent, std::nullopt, stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(storedFiles(created).empty());
    EXPECT_EQ(manifestBytes(created), manifest);
  }
}

} // namespace kestrova::test
