#pragma once

#include "kit/model/EvidenceCase.h"
#include "kit/store/EvidenceCaseStoreError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::test {

/// One top-level ISO base media box: a 32-bit size, a type and content. With
/// `largeSize` the size field is 1 and the real size follows as 64 bits.
struct MovieBox {
  std::string type;
  std::string content;
  bool largeSize = false;
};

/// The bytes of a box with its header written from its true size.
std::string movieBox(const MovieBox &box);
/// A box header with an explicit size field (for malformed sizes).
std::string movieBoxHeader(std::uint32_t size, std::string_view type);
std::string largeMovieBoxHeader(std::uint64_t size, std::string_view type);

/// A small movie the walk accepts: "ftyp", "moov" and "mdat" boxes.
std::string validMovie();

/// Small real media files, written by the test into `folder`:
/// `name` decides the format by its extension (png, jpg, gif, mp4).
std::filesystem::path writeMedia(const std::filesystem::path &folder, std::string_view name,
                                 unsigned seed = 1);

/// Runs `body` and reports whether it failed with an `Error` of `code`.
template <typename Error, typename Body>
::testing::AssertionResult failsWithError(typename Error::Code code, Body &&body) {
  try {
    body();
  } catch (const Error &error) {
    if (error.code() == code)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed with " << error.what();
  } catch (const std::exception &error) {
    return ::testing::AssertionFailure() << "failed with " << error.what();
  }
  return ::testing::AssertionFailure() << "did not fail";
}

/// Runs `body` and reports whether it failed with the store error `code`.
template <typename Body>
::testing::AssertionResult failsWith(EvidenceCaseStoreError::Code code, Body &&body) {
  return failsWithError<EvidenceCaseStoreError>(code, std::forward<Body>(body));
}

/// The holder record of a process run that has ended.
EvidencePublicationAttempt endedProcess();

/// A child process that runs until the object goes away: a live holder of a
/// publication that is not this process.
class RunningProcess {
public:
  RunningProcess();
  ~RunningProcess();
  RunningProcess(const RunningProcess &) = delete;
  RunningProcess &operator=(const RunningProcess &) = delete;
  EvidencePublicationAttempt attempt() const;

private:
  int pid_;
};

/// The names in a folder, sorted; empty when it does not exist.
std::vector<std::string> folderEntries(const std::filesystem::path &folder);

} // namespace kestrova::test

#include "kit/store/EvidenceCaseStore.h"
#include "support/TestSupport.h"

namespace kestrova::test {

/// A real temporary cases folder with a store on it, and sources of media
/// kept outside it.
class StoreTest : public ::testing::Test {
protected:
  StoreTest() : store(folder.path() / "selected") {
    std::filesystem::create_directory(store.folder());
  }

  ScopedTemporaryFolder folder;
  EvidenceCaseStore store;

  std::filesystem::path sources() const { return folder.path() / "sources"; }
  /// A small real image or movie among the sources; see `writeMedia`.
  std::filesystem::path media(std::string_view name, unsigned seed = 1) const {
    return writeMedia(sources(), name, seed);
  }
  EvidenceCase newCase(std::string title = "Checkout button") const {
    return store.createCase({.title = std::move(title)});
  }
  std::filesystem::path mediaFolder(const EvidenceCase &evidenceCase) const {
    return store.caseFolder(evidenceCase.id) / "media";
  }
  std::string manifestBytes(const EvidenceCase &evidenceCase) const {
    return readFile(store.manifestPath(evidenceCase.id));
  }
  /// A case with one before and one after image, paired by position.
  EvidenceCase pairedCase() const {
    EvidenceCase evidenceCase = newCase();
    store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("before.png", 1), std::nullopt,
                      EvidenceOrigin::agent, std::nullopt);
    return store.addEvidence(evidenceCase.id, EvidenceSlot::after, media("after.png", 2),
                             std::nullopt, EvidenceOrigin::agent, std::nullopt);
  }
  /// Writes a manifest as the desktop application (or damage) might.
  void writeManifest(const EvidenceCase &evidenceCase) const {
    std::filesystem::create_directories(store.caseFolder(evidenceCase.id));
    writeFile(store.manifestPath(evidenceCase.id), encodeManifest(evidenceCase));
  }
};

} // namespace kestrova::test
