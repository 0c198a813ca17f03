/*
 * Tests how the evidence case store keeps, refuses, answers and settles change requests on a case.
 * Each test builds a case through the StoreTest fixture. It then calls requestChanges,
 * addEvidence, approve or resolveChangeRequest with the case's current revision and compares the
 * returned case with what the store reads back. A request starts open, becomes answered when the
 * agent adds matching evidence, and becomes resolved through approval or by the reviewer. Each
 * successful write yields a new revision, which the next call must pass or it fails as stale.
 */
#include "kit/store/EvidenceCaseStore.h"

#include <gtest/gtest.h>

#include "StoreFixtures.h"

namespace kestrova::test {

namespace {

using Code = EvidenceCaseStoreError::Code;
using State = EvidenceChangeRequestState;

class StoreChangeRequestsTest : public StoreTest {
protected:
  // Adds an after item to the case as the agent by default, which is the origin that answers
  // requests. The seed names the file and is passed on to media, so seed 4 gives "after4.png".
  EvidenceCase addAfter(const EvidenceCase &evidenceCase, unsigned seed,
                        EvidenceOrigin origin = EvidenceOrigin::agent) const {
    return store.addEvidence(evidenceCase.id, EvidenceSlot::after,
                             media("after" + std::to_string(seed) + ".png", seed), std::nullopt,
                             origin, std::nullopt);
  }
  // Collects the request states in the order the case stores them, so one comparison checks every
  // request at once.
  static std::vector<State> states(const EvidenceCase &evidenceCase) {
    std::vector<State> result;
    for (const EvidenceChangeRequest &request : evidenceCase.changeRequests)
      result.push_back(request.state);
    return result;
  }
};

TEST_F(StoreChangeRequestsTest, ARequestIsKeptWithTheCaseAndRenewsItsRevision) {
  const EvidenceCase paired = pairedCase();
  const Uuid afterID = paired.evidence[1].id;
  const EvidenceRegion box{.x = 4, .y = 5, .width = 20, .height = 10};
  // The note is given with leading spaces and a trailing newline, and the check below expects it
  // stored trimmed.
  const EvidenceCase requested =
      store.requestChanges("  The button is cut off \n", paired.id, paired.revision, afterID, box);
  // A request is a write of its own, so a caller still holding paired.revision would now be stale.
  EXPECT_NE(requested.revision, paired.revision);
  ASSERT_EQ(requested.changeRequests.size(), 1u);
  const EvidenceChangeRequest &request = requested.changeRequests[0];
  EXPECT_EQ(request.note, "The button is cut off");
  EXPECT_EQ(request.state, State::open);
  EXPECT_EQ(request.evidenceID, afterID);
  EXPECT_EQ(request.region, box);
  // The returned case is also what the store reads back, so the request was persisted and not only
  // returned.
  EXPECT_EQ(store.evidenceCase(paired.id), requested);
  // The evidence is left as it was.
  EXPECT_EQ(requested.evidence, paired.evidence);

  // Every later write of ours keeps the requests.
  const EvidenceCase captioned =
      store.setCaption("Checkout", paired.evidence[0].id, paired.id, requested.revision);
  // setCaption is given the revision from the request, not from paired, because the request
  // renewed it.
  EXPECT_EQ(captioned.changeRequests, requested.changeRequests);
  EXPECT_EQ(store.evidenceCase(paired.id).changeRequests, requested.changeRequests);
}

TEST_F(StoreChangeRequestsTest, RefusesWhatCannotBeARequest) {
  const EvidenceCase paired = pairedCase();
  // A note of only whitespace is empty once trimmed, so it is refused rather than stored as blank.
  EXPECT_TRUE(failsWith(Code::noteRequired,
                        [&] { store.requestChanges(" \n ", paired.id, paired.revision); }));
  // A random revision cannot match the stored one, so the write is stale.
  EXPECT_TRUE(failsWith(Code::staleRevision,
                        [&] { store.requestChanges("Fix it", paired.id, Uuid::random()); }));
  EXPECT_TRUE(failsWith(Code::evidenceNotFound, [&] {
    store.requestChanges("Fix it", paired.id, paired.revision, Uuid::random());
  }));
  // A region given without an evidence ID is refused as evidenceNotFound, because there is no item
  // for the region to lie on.
  EXPECT_TRUE(failsWith(Code::evidenceNotFound, [&] {
    store.requestChanges("Fix it", paired.id, paired.revision, std::nullopt,
                         EvidenceRegion{.x = 1, .y = 1});
  }));
  EXPECT_TRUE(failsWith(Code::changeRequestNotFound, [&] {
    store.resolveChangeRequest(Uuid::random(), paired.id, paired.revision);
  }));
  // Archiving renews the revision, so the refused request below passes archived.revision and fails
  // only on readOnly, not on staleness.
  const EvidenceCase archived = store.setArchived(true, paired.id, paired.revision);
  EXPECT_TRUE(failsWith(Code::readOnly,
                        [&] { store.requestChanges("Fix it", paired.id, archived.revision); }));
  // The refused request wrote nothing: the stored case still equals the archived one.
  EXPECT_EQ(store.evidenceCase(paired.id), archived);
}

TEST_F(StoreChangeRequestsTest, TheAgentAnswersRequestsOnItsRowAndOnTheWholeCase) {
  EvidenceCase evidenceCase = newCase();
  store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("b1.png", 1), std::nullopt,
                    EvidenceOrigin::agent, std::nullopt);
  evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("b2.png", 2),
                                   std::nullopt, EvidenceOrigin::agent, std::nullopt);
  // The single after fills the first row, because items pair by position.
  evidenceCase = addAfter(evidenceCase, 3);
  // Rows: (b1, a3), (b2, -). A request on row 2's before, one on row 1 and
  // one on the whole case.
  const Uuid firstBefore = evidenceCase.evidence[0].id;
  const Uuid secondBefore = evidenceCase.evidence[1].id;
  evidenceCase =
      store.requestChanges("Row 2", evidenceCase.id, evidenceCase.revision, secondBefore);
  evidenceCase = store.requestChanges("Row 1", evidenceCase.id, evidenceCase.revision, firstBefore);
  evidenceCase = store.requestChanges("All", evidenceCase.id, evidenceCase.revision);
  // Requests are kept in creation order: Row 2, Row 1, All.
  EXPECT_EQ(states(evidenceCase), (std::vector{State::open, State::open, State::open}));

  // The human adding an item answers nothing.
  const EvidenceCase byHuman =
      store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("b9.png", 9), std::nullopt,
                        EvidenceOrigin::app, std::nullopt);
  // EvidenceOrigin::app marks a human-added item, and it answers no request.
  EXPECT_EQ(states(byHuman), (std::vector{State::open, State::open, State::open}));

  // The agent's new after pairs with b2 by position: row 2 and the whole
  // case are answered, row 1 still waits.
  const EvidenceCase answered = addAfter(byHuman, 4);
  // States follow creation order, so this reads Row 2 answered, Row 1 still open, All answered.
  EXPECT_EQ(states(answered), (std::vector{State::answered, State::open, State::answered}));
  // The answered states are written to the store, not only set on the returned case.
  EXPECT_EQ(store.evidenceCase(answered.id).changeRequests, answered.changeRequests);
}

// A complete row takes no further item: the agent's new capture of one of
// its sides gets a row of its own, and answers the requests on that side.
TEST_F(StoreChangeRequestsTest, ANewCaptureOfACompleteRowsSideAnswersItsRequests) {
  EvidenceCase evidenceCase = pairedCase();
  const Uuid before = evidenceCase.evidence[0].id;
  const Uuid after = evidenceCase.evidence[1].id;
  evidenceCase = store.requestChanges("After", evidenceCase.id, evidenceCase.revision, after);
  evidenceCase = store.requestChanges("Before", evidenceCase.id, evidenceCase.revision, before);
  // A video on the after side, added by the agent.
  const EvidenceCase video =
      store.addEvidence(evidenceCase.id, EvidenceSlot::after, media("after.mp4"), std::nullopt,
                        EvidenceOrigin::agent, std::nullopt);
  // A video answers no request on an image.
  EXPECT_EQ(states(video), (std::vector{State::open, State::open}));
  // The agent's new image after answers the request on the after item, the first one, while the
  // request on the before side stays open.
  EXPECT_EQ(states(addAfter(video, 5)), (std::vector{State::answered, State::open}));
}

TEST_F(StoreChangeRequestsTest, ApprovalWaitsForOpenRequestsAndSettlesAnsweredOnes) {
  const EvidenceCase paired = pairedCase();
  // The approval yields a new revision, which the request below must pass.
  const EvidenceCase approved = store.approve(paired.id, paired.revision);
  ASSERT_EQ(approved.status, EvidenceCaseStatus::approved);

  // A request takes the approval back: the case is no longer what was
  // accepted.
  EvidenceCase requested = store.requestChanges("Wrong colour", paired.id, approved.revision);
  // Any new request drops an approved case back to draft.
  EXPECT_EQ(requested.status, EvidenceCaseStatus::draft);
  EXPECT_TRUE(
      failsWith(Code::changeRequestsOpen, [&] { store.approve(paired.id, requested.revision); }));
  EXPECT_EQ(store.evidenceCase(paired.id), requested);

  // Answered by the agent: approving accepts the answer.
  const EvidenceCase answered = addAfter(requested, 7);
  ASSERT_EQ(states(answered), std::vector{State::answered});
  // Approving with answered requests succeeds and turns each of them into resolved.
  const EvidenceCase approvedAgain = store.approve(paired.id, answered.revision);
  EXPECT_EQ(approvedAgain.status, EvidenceCaseStatus::approved);
  EXPECT_EQ(states(approvedAgain), std::vector{State::resolved});
}

TEST_F(StoreChangeRequestsTest, TheReviewerResolvesARequestOnce) {
  const EvidenceCase paired = pairedCase();
  const EvidenceCase requested = store.requestChanges("Wrong colour", paired.id, paired.revision);
  const Uuid requestID = requested.changeRequests[0].id;
  const EvidenceCase resolved =
      store.resolveChangeRequest(requestID, paired.id, requested.revision);
  EXPECT_EQ(states(resolved), std::vector{State::resolved});
  EXPECT_NE(resolved.revision, requested.revision);
  // Resolving the same request again with the new revision returns the case unchanged, without a
  // further revision.
  EXPECT_EQ(store.resolveChangeRequest(requestID, paired.id, resolved.revision), resolved);
  // Resolved, it no longer holds the approval up, nor does new evidence
  // reopen or answer it.
  EXPECT_EQ(states(addAfter(resolved, 8)), std::vector{State::resolved});
  // The case is re-read because addAfter's result was only inspected, and approve needs the latest
  // revision.
  const EvidenceCase current = store.evidenceCase(paired.id);
  EXPECT_EQ(store.approve(paired.id, current.revision).status, EvidenceCaseStatus::approved);
}

} // namespace

} // namespace kestrova::test
