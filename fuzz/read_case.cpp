// Any bytes as a case's manifest: reading never crashes and fails only with
// invalidManifest; a case that reads has the id of its folder, survives the
// store's own write unchanged, and the listing reports it either as a case
// or as unavailable, never failing.

#include "kit/store/EvidenceCaseStore.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The seeds carry this id, so mutations of them mostly keep it.
const kestrova::Uuid caseID = *kestrova::Uuid::parse("6f1d7a52-3c1b-4e2a-9d0e-5b7c8a9f0e12");

const std::filesystem::path &selectedFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrova-fuzz-case-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      std::abort();
    std::filesystem::path selected(pattern);
    std::filesystem::create_directories(selected / "KestrovaCases" / caseID.lowercased());
    return selected;
  }();
  return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  EvidenceCaseStore store(selectedFolder());
  {
    std::ofstream stream(store.manifestPath(caseID), std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  std::optional<EvidenceCase> read;
  try {
    read = store.evidenceCase(caseID);
  } catch (const EvidenceCaseStoreError &error) {
    if (error.code() != EvidenceCaseStoreError::Code::invalidManifest)
      std::abort();
  }
  EvidenceCaseListing listing = store.listing();
  if (read) {
    if (read->id != caseID || listing.cases.size() != 1 || listing.cases[0] != *read ||
        !listing.unavailableCaseIDs.empty())
      std::abort();
    // Written back as every change writes it, the case reads the same.
    store.coordinate(EvidenceCaseStore::writing,
                     [&](EvidenceCaseStore::ClaimedCases &cases) { cases.write(*read); });
    if (store.evidenceCase(caseID) != *read)
      std::abort();
  } else if (!listing.cases.empty() || listing.unavailableCaseIDs != std::vector<Uuid>{caseID}) {
    std::abort();
  }
  return 0;
}
