/*
 * Checks that the store's error type and its names map one-to-one. A hand-written table fixes the
 * exact text `what()` gives for each code. A loop over the generated `allCodes` requires each name
 * to be non-empty, distinct, parsed back to the same code by `codeNamed`, and equal to the error's
 * own `what()`. Near-miss strings must parse to nothing. A last test shows the error can be caught
 * as `std::exception` and that two errors compare equal exactly when their codes match.
 */
#include "kit/store/EvidenceCaseStoreError.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestrova::test {
namespace {

using Code = EvidenceCaseStoreError::Code;

// The table spells out every name by hand, so renaming a code's text fails here even though the
// round trip below would still hold.
TEST(EvidenceCaseStoreErrorTest, DescribesItselfByItsCaseName) {
  struct Case {
    Code code;
    std::string_view name;
  };
  const Case cases[] = {
      {Code::folderUnavailable, "folderUnavailable"},
      {Code::coordinationFailed, "coordinationFailed"},
      {Code::invalidManifest, "invalidManifest"},
      {Code::invalidTitle, "invalidTitle"},
      {Code::invalidMedia, "invalidMedia"},
      {Code::caseNotFound, "caseNotFound"},
      {Code::evidenceNotFound, "evidenceNotFound"},
      {Code::invalidPair, "invalidPair"},
      {Code::mediaChanged, "mediaChanged"},
      {Code::staleRevision, "staleRevision"},
      {Code::readOnly, "readOnly"},
      {Code::comparisonRequired, "comparisonRequired"},
      {Code::requiresApproval, "requiresApproval"},
      {Code::wrongRepository, "wrongRepository"},
      {Code::publicationBusy, "publicationBusy"},
      {Code::differentPublicationTarget, "differentPublicationTarget"},
      {Code::folderNotEmpty, "folderNotEmpty"},
      {Code::noteRequired, "noteRequired"},
      {Code::changeRequestNotFound, "changeRequestNotFound"},
      {Code::changeRequestsOpen, "changeRequestsOpen"},
  };
  for (const Case &c : cases) {
    EvidenceCaseStoreError error(c.code);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(std::string(error.what()), c.name);
  }
}

// Walks the generated list, so a code added to it is covered without a word
// here: its name is its own and reads back as the same code.
TEST(EvidenceCaseStoreErrorTest, EveryCodeIsReadBackFromItsNameAlone) {
  std::set<std::string_view> names;
  // Iterating `allCodes` instead of a fixed table means a newly added code is checked for a
  // unique, parseable name automatically.
  for (Code code : EvidenceCaseStoreError::allCodes) {
    const std::string_view name = EvidenceCaseStoreError::name(code);
    SCOPED_TRACE(name);
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(names.insert(name).second) << "two codes share a name";
    EXPECT_EQ(EvidenceCaseStoreError::codeNamed(name), code);
    EXPECT_EQ(EvidenceCaseStoreError(code).what(), name);
  }
  // Each text differs from a real name only by case, a leading or trailing space, one letter too
  // few or too many, a prefix, the type's name, or a newline. So `codeNamed` must match whole
  // names exactly, with no trimming or case folding, and the empty string must match nothing.
  for (std::string_view text :
       {"", "StaleRevision", "staleRevision ", " staleRevision", "staleRevisio", "staleRevisions",
        "EvidenceCaseStoreError", "refused=readOnly", "readOnly\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EvidenceCaseStoreError::codeNamed(text), std::nullopt);
  }
}

TEST(EvidenceCaseStoreErrorTest, IsCaughtAsAStandardException) {
  try {
    throw EvidenceCaseStoreError(Code::staleRevision);
  } catch (const std::exception &error) {
    EXPECT_EQ(std::string(error.what()), "staleRevision");
  }
  // Equality goes by code: errors built from the same code are equal, and errors from different
  // codes are not.
  EXPECT_EQ(EvidenceCaseStoreError(Code::readOnly), EvidenceCaseStoreError(Code::readOnly));
  EXPECT_FALSE(EvidenceCaseStoreError(Code::readOnly) == EvidenceCaseStoreError(Code::invalidPair));
}

} // namespace
} // namespace kestrova::test
