#include "kit/store/EvidenceCaseStoreError.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::test {
namespace {

using Code = EvidenceCaseStoreError::Code;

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
  };
  for (const Case &c : cases) {
    EvidenceCaseStoreError error(c.code);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(std::string(error.what()), c.name);
  }
}

TEST(EvidenceCaseStoreErrorTest, IsCaughtAsAStandardException) {
  try {
    throw EvidenceCaseStoreError(Code::staleRevision);
  } catch (const std::exception &error) {
    EXPECT_EQ(std::string(error.what()), "staleRevision");
  }
  EXPECT_EQ(EvidenceCaseStoreError(Code::readOnly), EvidenceCaseStoreError(Code::readOnly));
  EXPECT_FALSE(EvidenceCaseStoreError(Code::readOnly) == EvidenceCaseStoreError(Code::invalidPair));
}

} // namespace
} // namespace kestrova::test
