/*
 * Tests how far CasePublication::publish goes before it touches the workspace or gh, and the names
 * it gives staged media. StoppingWorkspace throws Stopped from folder(), so any request that
 * passes every check ends there. Its counters and the fake runner's command list show whether a
 * refused request got that far. The busy test uses the folder hook to publish again while a first
 * publication is still inside the workspace. The stagedName table fixes how a position, a slot and
 * a file name become a staged file name.
 */
#include "kit/publication/CasePublication.h"

#include "kit/github/GitHubPullRequestTarget.h"
#include "kit/model/EvidenceItem.h"
#include "kit/publication/CasePublicationError.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/store/StoreFixtures.h"
#include "support/FakeGitHubCommandRunner.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using StoreCode = EvidenceCaseStoreError::Code;
using PublicationCode = CasePublicationError::Code;

/// A workspace that counts what it is asked and, when asked for its folder,
/// runs `onFolder` (once) and then stops the publication there.
class StoppingWorkspace final : public PublicationWorkspace {
public:
  // A distinct type, so a request that reached the folder can be told apart from a store or
  // publication refusal.
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped by the test") {}
  };

  // Mutable because the overrides are const.
  mutable std::function<void()> onFolder;
  mutable int foldersAsked = 0;
  mutable int preparations = 0;

  fs::path folder() const override {
    ++foldersAsked;
    // std::exchange clears the hook before it runs. Publishes made inside the hook then reach
    // folder(), count, and throw Stopped without running the hook again, so the nesting ends after
    // one level.
    if (const std::function<void()> hook = std::exchange(onFolder, nullptr))
      hook();
    // Thrown on every call, so folder() never returns and no publication gets past it.
    throw Stopped();
  }
  std::vector<fs::path> prepared(const std::vector<fs::path> &staged,
                                 const PublicationMediaSettings &) const override {
    ++preparations;
    // Hands the staged paths back unchanged; only the call count matters to these tests.
    return staged;
  }
};

/// Approved cases in a real cases folder, published through a workspace and
/// a gh that must never be reached.
class CasePublicationTest : public StoreTest {
protected:
  const CasePublication publication{store};
  FakeGitHubCommandRunner runner;
  StoppingWorkspace workspace;

  // Each call makes a new paired case and approves it at its current revision.
  EvidenceCase approvedCase() const {
    const EvidenceCase evidenceCase = pairedCase();
    return store.approve(evidenceCase.id, evidenceCase.revision);
  }
  CasePublication::Published publish(const CasePublication::Request &request) const {
    return publication.publish(request, runner, workspace);
  }
};

TEST_F(CasePublicationTest, RefusedRequestsAskNothingOfTheWorkspaceOrGitHub) {
  const EvidenceCase draft = pairedCase();
  const EvidenceCase approved = approvedCase();
  // Approved, then archived, with nothing pending.
  const EvidenceCase archived = [&] {
    const EvidenceCase fresh = approvedCase();
    return store.setArchived(true, fresh.id, fresh.revision);
  }();
  // Reserved for acme/shop#9, ended with needsRecovery, reread for the new revision, and then
  // archived. The result is an archived case that still holds a pending pull request.
  const EvidenceCase archivedPending = [&] {
    const EvidenceCase fresh = approvedCase();
    const EvidenceCase reserved = store.reservePublication(
        fresh.id, fresh.revision, GitHubPullRequestTarget::parse("acme/shop#9"), false);
    store.endPublication(reserved.id, reserved.revision, /*needsRecovery=*/true);
    const EvidenceCase interrupted = store.evidenceCase(fresh.id);
    return store.setArchived(true, interrupted.id, interrupted.revision);
  }();
  // Written straight into the manifest as published to #7 and archived, without going through the
  // store's own transitions.
  EvidenceCase published = approvedCase();
  published.status = EvidenceCaseStatus::published;
  published.isArchived = true;
  published.pullRequest = "https://github.com/acme/shop/pull/7";
  writeManifest(published);

  struct Refusal {
    std::string name;
    CasePublication::Request request;
    std::optional<StoreCode> storeCode;
    std::optional<PublicationCode> publicationCode;
  };
  // A set storeCode expects an EvidenceCaseStoreError; otherwise the publication code is expected.
  const Refusal refusals[] = {
      {"draft",
       {.caseID = draft.id, .pullRequest = "acme/shop#7"},
       StoreCode::requiresApproval,
       std::nullopt},
      {"archived without a pending publication",
       {.caseID = archived.id, .pullRequest = "acme/shop#7"},
       StoreCode::requiresApproval,
       std::nullopt},
      {"published to another pull request",
       {.caseID = published.id, .pullRequest = "acme/shop#8"},
       StoreCode::requiresApproval,
       std::nullopt},
      {"unknown case", {.caseID = Uuid::random()}, StoreCode::caseNotFound, std::nullopt},
      {"no pull request",
       {.caseID = approved.id},
       std::nullopt,
       PublicationCode::pullRequestMissing},
      {"resume_only without a pending publication",
       {.caseID = approved.id, .pullRequest = "acme/shop#7", .resumeOnly = true},
       std::nullopt,
       PublicationCode::nothingToResume},
      {"a fresh attempt on an archived case",
       {.caseID = archivedPending.id, .pullRequest = "acme/shop#9", .resumeOnly = false},
       std::nullopt,
       PublicationCode::archivedCaseCannotStartAfresh},
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    if (refusal.storeCode)
      EXPECT_TRUE(failsWith(*refusal.storeCode, [&] { publish(refusal.request); }));
    else
      EXPECT_TRUE(failsWithError<CasePublicationError>(*refusal.publicationCode,
                                                       [&] { publish(refusal.request); }));
  }

  // Published to that very pull request, the case is answered as it is.
  const CasePublication::Published again =
      publish({.caseID = published.id, .pullRequest = "https://github.com/ACME/shop/pull/7"});
  // The full URL form with the owner in another case matches the stored acme/shop #7 URL, so the
  // stored case comes back and no upload is made.
  EXPECT_EQ(again.evidenceCase, published);
  EXPECT_FALSE(again.upload);

  // Neither the refusals nor the repeat asked for a folder, prepared media or ran gh, and the
  // approved case was not rewritten.
  EXPECT_EQ(workspace.foldersAsked, 0);
  EXPECT_EQ(workspace.preparations, 0);
  EXPECT_TRUE(runner.commands().empty());
  EXPECT_EQ(store.evidenceCase(approved.id), approved);
}

TEST_F(CasePublicationTest, ASecondPublicationOfACaseInOneProcessIsRefusedWhileTheFirstRuns) {
  const EvidenceCase approved = approvedCase();
  const EvidenceCase other = approvedCase();
  const CasePublication::Request request{.caseID = approved.id, .pullRequest = "acme/shop#7"};
  // While the first publication of the case asks for its folder, a second
  // one of the same case is refused, and one of another case gets as far.
  workspace.onFolder = [&] {
    // The outer publish of this case is still inside folder(), so the same case is refused.
    EXPECT_TRUE(failsWith(StoreCode::publicationBusy, [&] { publish(request); }));
    // A different case is not blocked by the first one's hold and gets as far as the folder.
    EXPECT_THROW(publish({.caseID = other.id, .pullRequest = "acme/shop#8"}),
                 StoppingWorkspace::Stopped);
    // The other case's failed publication does not release this case.
    EXPECT_TRUE(failsWith(StoreCode::publicationBusy, [&] { publish(request); }));
  };
  EXPECT_THROW(publish(request), StoppingWorkspace::Stopped);
  // Two folders were asked for: the outer call and the other case. The busy refusals never reached
  // the workspace.
  EXPECT_EQ(workspace.foldersAsked, 2);

  // The first one's way out, a failure here, frees the case again.
  EXPECT_THROW(publish(request), StoppingWorkspace::Stopped);
  // The hook has already been cleared, so this third call simply stops. Reaching folder() again
  // shows the thrown Stopped released the case.
  EXPECT_EQ(workspace.foldersAsked, 3);
  // Attempts stopped at the folder leave the stored case unchanged.
  EXPECT_EQ(store.evidenceCase(approved.id), approved);
}

TEST(CasePublicationStagedNameTest, NamesFollowPositionSlotAndTheOriginalName) {
  struct Case {
    std::size_t position;
    EvidenceSlot slot;
    std::string originalName;
    std::optional<std::string> editedExtension;
    std::string staged;
  };
  // Names read position-slot-stem.extension, with each disallowed character turned into '-'.
  // "Login screen (final)" becomes "Login-screen--final-". As the expected names show, e with a
  // combining accent and CRLF each give a single '-', and the stem is cut to 60 characters. For
  // example, 70 'a's keep 60, and '-' plus 60 'b's keeps 59 'b's.
  const Case cases[] = {
      {1, EvidenceSlot::before, "Screen Shot 2024.png", std::nullopt,
       "1-before-Screen-Shot-2024.png"},
      {1, EvidenceSlot::before, "Screen Shot 2024.png", "jpg", "1-before-Screen-Shot-2024.jpg"},
      {1, EvidenceSlot::before, "Login screen (final).png", std::nullopt,
       "1-before-Login-screen--final-.png"},
      {12, EvidenceSlot::after, "caf\u00e9\u0301 \U0001F600.png", std::nullopt,
       "12-after-caf---.png"},
      {3, EvidenceSlot::after, std::string(70, 'a') + ".png", std::nullopt,
       "3-after-" + std::string(60, 'a') + ".png"},
      {4, EvidenceSlot::before, "e\u0301" + std::string(60, 'b') + ".png", std::nullopt,
       "4-before--" + std::string(59, 'b') + ".png"},
      {5, EvidenceSlot::before, "line\r\nbreak.png", std::nullopt, "5-before-line-break.png"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.staged);
    EvidenceItem item = EvidenceItem::newItem(
        c.slot, EvidenceKind::image, EvidenceOrigin::agent,
        EvidenceFile{Uuid::random(), "png", c.originalName, 1, std::string(64, 'a')});
    // With an edited file present, its extension replaces the original's "png", while the stem
    // still comes from the original name.
    if (c.editedExtension)
      item.edited =
          EvidenceFile{Uuid::random(), *c.editedExtension, "edited", 1, std::string(64, 'b')};
    EXPECT_EQ(CasePublication::stagedName(c.position, item), c.staged);
  }
}

} // namespace
} // namespace kestrova::test
