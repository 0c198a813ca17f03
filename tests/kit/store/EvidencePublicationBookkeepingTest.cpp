/*
 * Tests the store's bookkeeping around publishing a case to a GitHub pull request.
 * reservePublication marks an approved case with the pending pull request URL and this process's
 * publication attempt, and freezes its content. endPublication either clears that mark or keeps
 * the URL for recovery. recordPublication marks the case published and archived. Earlier states
 * are staged by writing the manifest directly, and refused calls are checked to leave the manifest
 * bytes unchanged. Tests also check that a holder is taken over only once its process has stopped,
 * and that forked processes racing for one pull request reserve it once.
 */
#include "kit/store/EvidenceCaseStore.h"
#include "kit/store/ProcessLiveness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "StoreFixtures.h"

namespace kestrova::test {

namespace {

using Code = EvidenceCaseStoreError::Code;

// Two pull requests in the same repository, parsed from the owner/repo#number form.
const GitHubPullRequestTarget shopPullRequest = GitHubPullRequestTarget::parse("acme/shop#7");
const GitHubPullRequestTarget otherShopPullRequest = GitHubPullRequestTarget::parse("acme/shop#8");

class PublicationBookkeepingTest : public StoreTest {
protected:
  /// An approved case with a before/after pair, on acme/shop unless told.
  EvidenceCase approvedCase(std::optional<std::string> repository = "acme/shop") const {
    EvidenceCase evidenceCase =
        store.createCase({.title = "Checkout", .repository = std::move(repository)});
    // The first add's result is discarded, because the second add returns the case with both items
    // and the latest revision.
    store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("before.png", 1), std::nullopt,
                      EvidenceOrigin::agent, std::nullopt);
    evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::after, media("after.png", 2),
                                     std::nullopt, EvidenceOrigin::agent, std::nullopt);
    // Approving with the revision from the last add gives an approved case ready to reserve.
    return store.approve(evidenceCase.id, evidenceCase.revision);
  }
  /// Rewrites the stored manifest with some fields changed, as an earlier
  /// publication or the desktop application would have left it.
  EvidenceCase rewrite(EvidenceCase evidenceCase,
                       const std::function<void(EvidenceCase &)> &change) const {
    // The change is applied to a copy and written straight to the manifest, bypassing the store's
    // write methods. Callers use the returned copy as the current case, revision included.
    change(evidenceCase);
    writeManifest(evidenceCase);
    return evidenceCase;
  }
  EvidenceCase reserve(const EvidenceCase &evidenceCase,
                       const GitHubPullRequestTarget &target = shopPullRequest,
                       bool replacesOwn = false) const {
    // Uses the case's own revision, so a case from rewrite or a previous call is passed through
    // unchanged.
    return store.reservePublication(evidenceCase.id, evidenceCase.revision, target, replacesOwn);
  }
  /// Whether reserving fails with `code` and leaves the manifest as it was.
  ::testing::AssertionResult reservationFails(Code code, const EvidenceCase &evidenceCase,
                                              const GitHubPullRequestTarget &target,
                                              bool replacesOwn = false) const {
    // A snapshot of the manifest bytes, so the refused reservation can be shown to have written
    // nothing.
    const std::string before = manifestBytes(evidenceCase);
    ::testing::AssertionResult failed =
        failsWith(code, [&] { reserve(evidenceCase, target, replacesOwn); });
    // A refusal that still changed the bytes counts as a failure. A failed failsWith result is
    // returned as is, with its own message.
    if (failed && manifestBytes(evidenceCase) != before)
      return ::testing::AssertionFailure() << "the refused reservation wrote the manifest";
    return failed;
  }
};

} // namespace

TEST_F(PublicationBookkeepingTest, AReservationNamesThisProcessAndFreezesTheCase) {
  const EvidenceCase approved = approvedCase();
  const EvidenceCase reserved = reserve(approved);
  // Reserving keeps the status approved and only adds the publication mark.
  EXPECT_EQ(reserved.status, EvidenceCaseStatus::approved);
  // The pending URL is built from the target in the full https form.
  EXPECT_EQ(reserved.pendingPullRequest, "https://github.com/acme/shop/pull/7");
  // The attempt identifies this running process, which is what later calls check a holder against.
  EXPECT_EQ(reserved.publicationAttempt, currentPublicationAttempt());
  EXPECT_NE(reserved.revision, approved.revision);
  EXPECT_EQ(store.evidenceCase(approved.id), reserved);

  // Nobody may change what is being published.
  const Uuid itemID = reserved.evidence[0].id;
  EXPECT_TRUE(failsWith(Code::readOnly, [&] {
    store.addEvidence(reserved.id, EvidenceSlot::after, media("more.png", 3), std::nullopt,
                      EvidenceOrigin::agent, std::nullopt);
  }));
  EXPECT_TRUE(failsWith(Code::readOnly,
                        [&] { store.setCaption("New", itemID, reserved.id, reserved.revision); }));
  EXPECT_TRUE(failsWith(Code::readOnly,
                        [&] { store.removeEvidence(itemID, reserved.id, reserved.revision); }));
  EXPECT_TRUE(
      failsWith(Code::readOnly, [&] { store.returnToDraft(reserved.id, reserved.revision); }));
  // Archiving a reserved case fails as publicationBusy rather than readOnly.
  EXPECT_TRUE(failsWith(Code::publicationBusy,
                        [&] { store.setArchived(true, reserved.id, reserved.revision); }));
  EXPECT_EQ(store.evidenceCase(approved.id), reserved);
}

TEST_F(PublicationBookkeepingTest, OnlyApprovedCasesInTheTargetsRepositoryAreReserved) {
  // The case names its repository in letter case different from the target's.
  const EvidenceCase approved = approvedCase("Acme/Shop");
  const EvidenceCase draft =
      rewrite(approved, [](EvidenceCase &c) { c.status = EvidenceCaseStatus::draft; });
  EXPECT_TRUE(reservationFails(Code::requiresApproval, draft, shopPullRequest));
  // An archived case is refused as unapproved even though its status is still approved.
  const EvidenceCase archived = rewrite(approved, [](EvidenceCase &c) { c.isArchived = true; });
  EXPECT_TRUE(reservationFails(Code::requiresApproval, archived, shopPullRequest));
  const EvidenceCase restored = rewrite(approved, [](EvidenceCase &c) { c.isArchived = false; });
  // A pull request in a repository the case does not name is refused as wrongRepository.
  EXPECT_TRUE(reservationFails(Code::wrongRepository, restored,
                               GitHubPullRequestTarget::parse("acme/storefront#7")));
  // The repository matches ignoring letter case.
  EXPECT_TRUE(reserve(restored).pendingPullRequest);

  // A case that names no repository accepts any.
  const EvidenceCase anywhere = approvedCase(std::nullopt);
  // The URL follows the target, with no repository of the case to check against.
  EXPECT_EQ(reserve(anywhere, GitHubPullRequestTarget::parse("someone/else#1")).pendingPullRequest,
            "https://github.com/someone/else/pull/1");
}

TEST_F(PublicationBookkeepingTest, APullRequestPendingOnAnotherCaseIsBusyUntilThatOneEnds) {
  const EvidenceCase first = approvedCase();
  const EvidenceCase second = approvedCase();
  EvidenceCase reserved = reserve(first);
  // The same pull request pending on another case makes the second reservation busy.
  EXPECT_TRUE(reservationFails(Code::publicationBusy, second, shopPullRequest));

  // Even when the first holder has died the pull request stays taken: its
  // publication must be resumed or ended first.
  reserved = rewrite(reserved, [](EvidenceCase &c) { c.publicationAttempt = endedProcess(); });
  EXPECT_TRUE(reservationFails(Code::publicationBusy, second, shopPullRequest));
  // Another pull request is free.
  EXPECT_TRUE(reserve(second, otherShopPullRequest).pendingPullRequest);

  const EvidenceCase third = approvedCase();
  // Reserving the first case again takes over the ended holder, which clears the way for its
  // publication to end.
  reserved = reserve(reserved, shopPullRequest); // takes over the dead holder
  // Ending without recovery removes the pending URL, so pull request 7 becomes free for another
  // case.
  store.endPublication(reserved.id, reserved.revision, /*needsRecovery=*/false);
  EXPECT_EQ(reserve(third).pendingPullRequest, "https://github.com/acme/shop/pull/7");
}

TEST_F(PublicationBookkeepingTest, AHolderIsTakenOverOnlyWhenItNoLongerRuns) {
  const EvidenceCase approved = approvedCase();
  // A live process whose attempt stands in for a holder that still runs.
  RunningProcess running;
  struct Case {
    std::string_view name;
    std::optional<EvidencePublicationAttempt> holder;
    bool replacesOwn;
    std::optional<Code> error;
  };
  // Same process identifier but a start one tick later counts as a different, ended process, so
  // the holder is taken over. A running other process always blocks, even with takeover asked.
  // This process blocks unless replacesOwn is true.
  const Case cases[] = {
      {"no holder", std::nullopt, false, std::nullopt},
      {"ended process", endedProcess(), false, std::nullopt},
      {"id reused by a later process",
       EvidencePublicationAttempt{.processIdentifier = running.attempt().processIdentifier,
                                  .processStart = running.attempt().processStart + 1},
       false, std::nullopt},
      {"another running process", running.attempt(), false, Code::publicationBusy},
      {"another running process, takeover asked", running.attempt(), true, Code::publicationBusy},
      {"this process, no takeover", currentPublicationAttempt(), false, Code::publicationBusy},
      {"this process, takeover asked", currentPublicationAttempt(), true, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is rewritten from the same approved case, so rows do not depend on each other. The
    // pending URL is set only when the row has a holder.
    const EvidenceCase held = rewrite(approved, [&](EvidenceCase &e) {
      e.pendingPullRequest =
          c.holder ? std::optional<std::string>(shopPullRequest.url()) : std::nullopt;
      e.publicationAttempt = c.holder;
    });
    if (c.error) {
      EXPECT_TRUE(reservationFails(*c.error, held, shopPullRequest, c.replacesOwn));
      continue;
    }
    const EvidenceCase reserved = reserve(held, shopPullRequest, c.replacesOwn);
    EXPECT_EQ(reserved.publicationAttempt, currentPublicationAttempt());
    EXPECT_EQ(reserved.pendingPullRequest, shopPullRequest.url());
  }
}

TEST_F(PublicationBookkeepingTest, AnInterruptedPublicationResumesOnlyOnItsOwnPullRequest) {
  EvidenceCase reserved = reserve(approvedCase());
  // With recovery needed, the pending URL stays while the attempt is cleared.
  store.endPublication(reserved.id, reserved.revision, /*needsRecovery=*/true);
  EvidenceCase interrupted = store.evidenceCase(reserved.id);
  EXPECT_EQ(interrupted.pendingPullRequest, shopPullRequest.url());
  EXPECT_FALSE(interrupted.publicationAttempt);
  EXPECT_EQ(interrupted.status, EvidenceCaseStatus::approved);
  // The case remains frozen until the publication is resumed and ended.
  EXPECT_FALSE(interrupted.canEdit());

  // An interrupted publication can only be resumed on its own pull request.
  EXPECT_TRUE(
      reservationFails(Code::differentPublicationTarget, interrupted, otherShopPullRequest));
  // Archived meanwhile, it can still be finished, on a URL that differs only
  // in letter case.
  interrupted = store.setArchived(true, interrupted.id, interrupted.revision);
  EvidenceCase resumed =
      reserve(interrupted, GitHubPullRequestTarget::parse("https://github.com/ACME/Shop/pull/7"));
  EXPECT_TRUE(resumed.isArchived);
  EXPECT_EQ(resumed.publicationAttempt, currentPublicationAttempt());
}

TEST_F(PublicationBookkeepingTest, EndingWithoutRecoveryMakesTheCaseIdleAgain) {
  const EvidenceCase approved = approvedCase();
  const EvidenceCase reserved = reserve(approved);
  store.endPublication(reserved.id, reserved.revision, /*needsRecovery=*/false);
  const EvidenceCase ended = store.evidenceCase(reserved.id);
  EXPECT_FALSE(ended.pendingPullRequest);
  EXPECT_FALSE(ended.publicationAttempt);
  EXPECT_EQ(ended.status, EvidenceCaseStatus::approved);
  // Ending is a write, so it renews the revision.
  EXPECT_NE(ended.revision, reserved.revision);
  EXPECT_TRUE(ended.canEdit());
}

TEST_F(PublicationBookkeepingTest, OnlyTheHolderEndsOrRecordsAPublication) {
  // The holder is swapped for an ended process, so this process no longer holds the publication.
  const EvidenceCase reserved = rewrite(
      reserve(approvedCase()), [](EvidenceCase &c) { c.publicationAttempt = endedProcess(); });
  const std::string bytes = manifestBytes(reserved);
  // A caller that is not the holder is refused as staleRevision when ending.
  EXPECT_TRUE(failsWith(Code::staleRevision, [&] {
    store.endPublication(reserved.id, reserved.revision, /*needsRecovery=*/false);
  }));
  // Recording by a non-holder is refused as differentPublicationTarget.
  EXPECT_TRUE(failsWith(Code::differentPublicationTarget, [&] {
    store.recordPublication(reserved.id, reserved.revision, shopPullRequest);
  }));
  // Neither refusal wrote the manifest.
  EXPECT_EQ(manifestBytes(reserved), bytes);
}

TEST_F(PublicationBookkeepingTest, RecordingPublishesAndArchivesForGood) {
  const EvidenceCase reserved = reserve(approvedCase());
  EXPECT_TRUE(failsWith(Code::differentPublicationTarget, [&] {
    store.recordPublication(reserved.id, reserved.revision, otherShopPullRequest);
  }));
  // The target matches the pending URL ignoring case, and the recorded URL keeps the spelling
  // given here.
  const EvidenceCase published = store.recordPublication(
      reserved.id, reserved.revision, GitHubPullRequestTarget::parse("ACME/shop#7"));
  EXPECT_EQ(published.status, EvidenceCaseStatus::published);
  EXPECT_EQ(published.pullRequest, "https://github.com/ACME/shop/pull/7");
  EXPECT_FALSE(published.pendingPullRequest);
  EXPECT_FALSE(published.publicationAttempt);
  EXPECT_TRUE(published.isArchived);
  EXPECT_EQ(store.evidenceCase(reserved.id), published);

  // A published case has no pending pull request, so recording again is refused.
  EXPECT_TRUE(failsWith(Code::differentPublicationTarget, [&] {
    store.recordPublication(published.id, published.revision, shopPullRequest);
  }));
  // Publication archives for good, so unarchiving is refused.
  EXPECT_TRUE(failsWith(Code::readOnly,
                        [&] { store.setArchived(false, published.id, published.revision); }));
  // A published case is no longer approved, so it cannot be reserved again.
  EXPECT_TRUE(reservationFails(Code::requiresApproval, published, shopPullRequest));
}

TEST_F(PublicationBookkeepingTest, AnOutdatedRevisionIsStaleBeforeAnythingElse) {
  const EvidenceCase reserved = reserve(approvedCase());
  const Uuid outdated = Uuid::random();
  const std::string bytes = manifestBytes(reserved);
  // The revision is checked first: even with takeover asked and another target, only staleness is
  // reported.
  EXPECT_TRUE(failsWith(Code::staleRevision, [&] {
    store.reservePublication(reserved.id, outdated, otherShopPullRequest, true);
  }));
  EXPECT_TRUE(
      failsWith(Code::staleRevision, [&] { store.endPublication(reserved.id, outdated, false); }));
  EXPECT_TRUE(failsWith(Code::staleRevision, [&] {
    store.recordPublication(reserved.id, outdated, otherShopPullRequest);
  }));
  EXPECT_EQ(manifestBytes(reserved), bytes);
}

TEST_F(PublicationBookkeepingTest, ProcessesRacingForOnePullRequestReserveItOnce) {
  // Six forked children each try to reserve their own case on the same pull request at once.
  constexpr int processCount = 6;
  std::vector<EvidenceCase> cases;
  for (int i = 0; i < processCount; ++i)
    cases.push_back(approvedCase());
  std::vector<pid_t> children;
  for (const EvidenceCase &evidenceCase : cases) {
    pid_t child = ::fork();
    if (child == 0) {
      // Exit code 0 means reserved, 1 means busy and 2 means anything else, including an
      // unexpected exception.
      int status = 2;
      try {
        reserve(evidenceCase);
        status = 0;
      } catch (const EvidenceCaseStoreError &error) {
        status = error.code() == Code::publicationBusy ? 1 : 2;
      } catch (...) {
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  int reserved = 0, busy = 0;
  for (pid_t child : children) {
    int status = -1;
    ::waitpid(child, &status, 0);
    // A child killed by a signal fails the test instead of being counted.
    ASSERT_TRUE(WIFEXITED(status));
    reserved += WEXITSTATUS(status) == 0;
    busy += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(reserved, 1);
  // Each loser must have failed as publicationBusy, not with any other error.
  EXPECT_EQ(busy, processCount - 1);
  int pending = 0;
  for (const EvidenceCase &evidenceCase : store.cases())
    pending += evidenceCase.pendingPullRequest.has_value();
  // The store itself holds exactly one pending pull request after the race, so no two children
  // both wrote one.
  EXPECT_EQ(pending, 1);
}

} // namespace kestrova::test
