/*
 * Tests PublicationJournal, which notes on disk whether a reserved publication has reached its
 * first edit. neverEdited is true only between reserved and editing, and only for the same case
 * and the same attempt, meaning process id and start. The journal folder is created with mode
 * 0700, and forget empties it again. Failing to note a reservation is not reported, but failing to
 * note an edit throws.
 */
#include "kit/publication/PublicationJournal.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrova;

namespace {

TEST(PublicationJournalTest, TellsAReservationThatNeverReachedAnEdit) {
  test::ScopedTemporaryFolder folder;
  const PublicationJournal journal(folder.path() / "publications");
  const Uuid caseID = Uuid::random(), otherCase = Uuid::random();
  const EvidencePublicationAttempt holder{.processIdentifier = 4242, .processStart = 17};
  const EvidencePublicationAttempt sameIdLaterRun{.processIdentifier = 4242, .processStart = 18};

  // Nothing noted says nothing: the pull request may have changed.
  EXPECT_FALSE(journal.neverEdited(caseID, holder));
  journal.reserved(caseID, holder);
  EXPECT_TRUE(journal.neverEdited(caseID, holder));
  EXPECT_FALSE(journal.neverEdited(otherCase, holder));
  // Same process id but a different start counts as another run, so it is not the holder.
  EXPECT_FALSE(journal.neverEdited(caseID, sameIdLaterRun));
  struct stat status {};
  ASSERT_EQ(::stat((folder.path() / "publications").c_str(), &status), 0);
  // Only the owner may read, write or enter the journal folder.
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  journal.editing(caseID, holder);
  EXPECT_FALSE(journal.neverEdited(caseID, holder));
  journal.editing(caseID, holder); // later edits note nothing new
  EXPECT_FALSE(journal.neverEdited(caseID, holder));

  journal.forget(caseID, holder);
  EXPECT_FALSE(journal.neverEdited(caseID, holder));
  // Forgetting removes the notes the journal kept for that case and holder.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "publications"));
}

TEST(PublicationJournalTest, AnEditThatCannotBeNotedMustNotStart) {
  test::ScopedTemporaryFolder folder;
  // A regular file where the folder belongs makes every note fail.
  test::writeFile(folder.path() / "publications", "a file where the folder belongs");
  const PublicationJournal journal(folder.path() / "publications");
  const EvidencePublicationAttempt holder{.processIdentifier = 4242, .processStart = 17};
  journal.reserved(Uuid::random(), holder); // not reported
  // The error reaches the caller, so an edit cannot begin unrecorded.
  EXPECT_THROW(journal.editing(Uuid::random(), holder), std::filesystem::filesystem_error);
}

} // namespace
