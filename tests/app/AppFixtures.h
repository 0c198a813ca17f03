#pragma once

#include "kit/store/EvidenceCaseStore.h"
#include "kit/store/StoreFixtures.h"
#include "kit/support/JSONValue.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrova::test {

/// Rewrites a file in place with other bytes of the same size (the second
/// half inverted) and puts its modification time back, as a careless writer
/// might.
inline void rewriteKeepingSizeAndTime(const std::filesystem::path &file) {
  std::filesystem::file_time_type modified = std::filesystem::last_write_time(file);
  std::string bytes = readFile(file);
  for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(~bytes[i]);
  int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(::pwrite(descriptor, bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  ::close(descriptor);
  std::filesystem::last_write_time(file, modified);
}

/// A real cases folder, a settings folder of its own, and media sources,
/// for tests of the app through its store.
class AppTest : public ::testing::Test {
protected:
  AppTest() : store(folder.path() / "cases") { std::filesystem::create_directory(store.folder()); }

  ScopedTemporaryFolder folder{"kestrova-app"};
  EvidenceCaseStore store;

  std::filesystem::path configHome() const { return folder.path() / "config"; }
  std::filesystem::path settingsFile() const { return configHome() / "kestrova" / "settings.json"; }
  std::filesystem::path media(std::string_view name, unsigned seed = 1) const {
    return writeMedia(folder.path() / "sources", name, seed);
  }
  EvidenceCase newCase(std::string title = "Checkout button") const {
    return store.createCase({.title = std::move(title),
                             .repository = std::string("acme/shop"),
                             .branch = std::string("feature/checkout")});
  }
  /// A draft with one before and one after image, paired by position.
  EvidenceCase pairedCase(std::string title = "Checkout button") const {
    EvidenceCase evidenceCase = newCase(std::move(title));
    store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("before.png", 1), std::nullopt,
                      EvidenceOrigin::agent, std::nullopt);
    return store.addEvidence(evidenceCase.id, EvidenceSlot::after, media("after.png", 2),
                             std::nullopt, EvidenceOrigin::agent, std::nullopt);
  }
  std::string manifestBytes(const EvidenceCase &evidenceCase) const {
    return readFile(store.manifestPath(evidenceCase.id));
  }
  std::filesystem::path storedFile(const EvidenceCase &evidenceCase,
                                   const EvidenceFile &file) const {
    return store.storedFilePath(file, evidenceCase.id);
  }

  /// Runs the built `kestrova` with this test's settings folder and home.
  ProcessResult kestrova(std::vector<std::string> arguments) const {
    return runProcess(KESTROVA_APP_EXECUTABLE, arguments, {},
                      {"XDG_CONFIG_HOME=" + configHome().string(), "HOME=" + folder.path().string(),
                       "XDG_CACHE_HOME=" + (folder.path() / "cache").string(), "DISPLAY",
                       "WAYLAND_DISPLAY"});
  }
};

} // namespace kestrova::test
