/*
 * Tests CasePublication::abandon, which clears a pending publication whose holder no longer runs.
 * Abandoning frees the case for editing and another target, and frees the pull request for another
 * case. A holder that is still running, this process included, is refused with no change to the
 * manifest. An archived case stays archived, a stale revision changes nothing, and a case with
 * nothing pending comes back unchanged. interrupted() builds the stuck state the first and last
 * tests start from.
 */
#include "kit/github/GitHubPullRequestTarget.h"
#include "kit/publication/CasePublication.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/store/ProcessLiveness.h"
#include "kit/store/StoreFixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrova::test {

namespace {

using Code = EvidenceCaseStoreError::Code;

const GitHubPullRequestTarget shopPullRequest = GitHubPullRequestTarget::parse("acme/shop#7");

class PublicationAbandonmentTest : public StoreTest {
protected:
  const CasePublication publication{store};

  EvidenceCase approvedCase() const {
    EvidenceCase evidenceCase = pairedCase();
    return store.approve(evidenceCase.id, evidenceCase.revision);
  }
};

/// The case after this process started its publication to acme/shop#7 and
/// ended it uncertainly, as an interrupted `publish_case` leaves it.
EvidenceCase interrupted(const EvidenceCaseStore &store, const EvidenceCase &approved) {
  // Reserved by this process, then ended needing recovery. The asserts below show this keeps the
  // pending pull request but drops the attempt, so no holder is left.
  EvidenceCase reserved =
      store.reservePublication(approved.id, approved.revision, shopPullRequest, false);
  store.endPublication(reserved.id, reserved.revision, /*needsRecovery=*/true);
  return store.evidenceCase(approved.id);
}

} // namespace

TEST_F(PublicationAbandonmentTest, ForgettingFreesTheCaseAndItsPullRequest) {
  const EvidenceCase stuck = interrupted(store, approvedCase());
  ASSERT_EQ(stuck.pendingPullRequest, shopPullRequest.url());
  ASSERT_FALSE(stuck.publicationAttempt);
  const EvidenceCase other = approvedCase();
  // While the stuck case holds the pull request, another case cannot reserve it.
  EXPECT_TRUE(failsWith(Code::publicationBusy, [&] {
    store.reservePublication(other.id, other.revision, shopPullRequest, false);
  }));
  // A case with a pending publication is read-only, so it cannot return to draft.
  EXPECT_TRUE(failsWith(Code::readOnly, [&] { store.returnToDraft(stuck.id, stuck.revision); }));

  const EvidenceCase freed = publication.abandon(stuck.id, stuck.revision);
  EXPECT_FALSE(freed.pendingPullRequest);
  EXPECT_FALSE(freed.publicationAttempt);
  EXPECT_EQ(freed.status, EvidenceCaseStatus::approved);
  EXPECT_FALSE(freed.isArchived);
  // Abandoning writes the case, so it gets a fresh revision.
  EXPECT_NE(freed.revision, stuck.revision);
  EXPECT_EQ(store.evidenceCase(stuck.id), freed);

  // The pull request is free for another case, and the case itself may be
  // published elsewhere or edited again.
  EXPECT_EQ(
      store.reservePublication(other.id, other.revision, shopPullRequest, false).pendingPullRequest,
      shopPullRequest.url());
  const GitHubPullRequestTarget elsewhere = GitHubPullRequestTarget::parse("acme/shop#9");
  EXPECT_EQ(store.reservePublication(freed.id, freed.revision, elsewhere, false).pendingPullRequest,
            elsewhere.url());
}

TEST_F(PublicationAbandonmentTest, ARunningHolderIsNeverForgotten) {
  const EvidenceCase approved = approvedCase();
  RunningProcess live;
  EvidenceCase held = approved;
  held.pendingPullRequest = shopPullRequest.url();
  // The holder is a process that is still running, written straight into the manifest.
  held.publicationAttempt = live.attempt();
  writeManifest(held);
  // A byte-for-byte compare afterwards proves the refused abandon wrote nothing.
  std::string manifest = manifestBytes(held);
  EXPECT_TRUE(
      failsWith(Code::publicationBusy, [&] { publication.abandon(held.id, held.revision); }));
  EXPECT_EQ(manifestBytes(held), manifest);

  // This very process holding it counts as running too.
  const EvidenceCase fresh = approvedCase();
  // A reservation made here names this process as its holder.
  const EvidenceCase own = store.reservePublication(
      fresh.id, fresh.revision, GitHubPullRequestTarget::parse("acme/shop#8"), false);
  EXPECT_TRUE(failsWith(Code::publicationBusy, [&] { publication.abandon(own.id, own.revision); }));
}

TEST_F(PublicationAbandonmentTest, ADeadHolderIsForgottenAndTheArchiveKept) {
  EvidenceCase held = approvedCase();
  held.pendingPullRequest = shopPullRequest.url();
  // A holder whose process has already ended, on an archived case.
  held.publicationAttempt = endedProcess();
  held.isArchived = true;
  writeManifest(held);

  const EvidenceCase freed = publication.abandon(held.id, held.revision);
  EXPECT_FALSE(freed.pendingPullRequest);
  EXPECT_FALSE(freed.publicationAttempt);
  EXPECT_TRUE(freed.isArchived);
  EXPECT_EQ(freed.status, EvidenceCaseStatus::approved);
}

TEST_F(PublicationAbandonmentTest, AStaleRevisionOrNothingPendingChangesNothing) {
  const EvidenceCase stuck = interrupted(store, approvedCase());
  std::string manifest = manifestBytes(stuck);
  EXPECT_TRUE(
      failsWith(Code::staleRevision, [&] { publication.abandon(stuck.id, Uuid::random()); }));
  EXPECT_EQ(manifestBytes(stuck), manifest);

  const EvidenceCase idle = approvedCase();
  // With nothing pending, abandon returns the case unchanged.
  EXPECT_EQ(publication.abandon(idle.id, idle.revision), idle);
}

} // namespace kestrova::test
