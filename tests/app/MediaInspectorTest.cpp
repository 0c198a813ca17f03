#include "app/MediaInspector.h"

#include "app/RenditionCache.h"
#include "support/TestImages.h"

#include <gmock/gmock.h>

#include <functional>

#include "AppFixtures.h"

namespace kestrova::test {
namespace {

using MediaInspectorTest = AppTest;

TEST_F(MediaInspectorTest, ASameSizeRewriteWithAnOldModificationTimeIsAChange) {
  EvidenceCase evidenceCase = pairedCase();
  const EvidenceFile &file = evidenceCase.evidence[0].original;
  MediaInspector inspector;
  ASSERT_EQ(inspector.state(store, file, evidenceCase.id), StoredFileState::intact);
  ASSERT_TRUE(inspector.openVerified(store, file, evidenceCase.id));

  rewriteKeepingSizeAndTime(storedFile(evidenceCase, file));
  EXPECT_EQ(inspector.state(store, file, evidenceCase.id), StoredFileState::changed);
  EXPECT_FALSE(inspector.openVerified(store, file, evidenceCase.id));
  EXPECT_FALSE(inspector.rendition(store, file, evidenceCase.id, 800));
}

TEST(MediaDisplayTest, EachStoredFormatIsSentAsABrowserPlaysItAndShownOrConverted) {
  struct Case {
    std::string_view extension, contentType;
    MediaDisplay display;
  };
  const Case cases[] = {
      {"png", "image/png", MediaDisplay::image},
      {"jpeg", "image/jpeg", MediaDisplay::image},
      {"webp", "image/webp", MediaDisplay::image},
      {"heif", "image/heic", MediaDisplay::convertedImage},
      {"tif", "image/tiff", MediaDisplay::convertedImage},
      {"bmp", "image/bmp", MediaDisplay::convertedImage},
      {"mp4", "video/mp4", MediaDisplay::video},
      {"mov", "video/mp4", MediaDisplay::video},
      {"PNG", "application/octet-stream", MediaDisplay::convertedImage},
      {"exe", "application/octet-stream", MediaDisplay::convertedImage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extension);
    EvidenceFile file;
    file.fileExtension = c.extension;
    EXPECT_EQ(contentType(file), c.contentType);
    EXPECT_EQ(mediaDisplay(file), c.display);
  }
}

/// Reads the whole file in chunks as the web server does, calling
/// `midway` after the first chunk; what was handed out.
std::string readAll(VerifiedMediaFile &file, const std::function<void()> &midway) {
  std::string sent;
  char buffer[64];
  for (bool first = true;; first = false) {
    std::size_t count = file.read(sent.size(), buffer, sizeof buffer);
    if (count == 0)
      return sent;
    sent.append(buffer, count);
    if (first)
      midway();
  }
}

TEST_F(MediaInspectorTest, AFileThatChangesWhileItIsSentIsNeverSentWhole) {
  EvidenceCase evidenceCase = pairedCase();
  const EvidenceFile &file = evidenceCase.evidence[1].original;
  std::filesystem::path stored = storedFile(evidenceCase, file);
  std::string recorded = readFile(stored);
  ASSERT_GT(recorded.size(), 128u);
  MediaInspector inspector;

  std::shared_ptr<VerifiedMediaFile> untouched =
      inspector.openVerified(store, file, evidenceCase.id);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(readAll(*untouched, [] {}), recorded);

  std::shared_ptr<VerifiedMediaFile> sending = inspector.openVerified(store, file, evidenceCase.id);
  ASSERT_TRUE(sending);
  std::string sent = readAll(*sending, [&] { rewriteKeepingSizeAndTime(stored); });
  EXPECT_LT(sent.size(), recorded.size());
}

TEST_F(MediaInspectorTest, RenditionsAreMadeOnceFromRecordedBytesAndNeverEnlarged) {
  EvidenceCase evidenceCase = pairedCase();
  const EvidenceFile &file = evidenceCase.evidence[0].original;
  std::filesystem::path kept = folder.path() / "renditions";
  MediaInspector inspector{RenditionCache(kept)};
  std::optional<std::string> jpeg = inspector.rendition(store, file, evidenceCase.id, 800);
  ASSERT_TRUE(jpeg);
  writeFile(folder.path() / "rendition.jpg", *jpeg);
  std::optional<TestImage> image = readTestImage(folder.path() / "rendition.jpg");
  std::optional<TestImage> source = readTestImage(storedFile(evidenceCase, file));
  ASSERT_TRUE(image && source);
  EXPECT_EQ(image->width, source->width);
  EXPECT_EQ(folderEntries(kept), std::vector<std::string>{"r1-" + file.sha256 + "-800.jpg"});

  // Once made, the kept rendition answers even after the stored file is
  // gone: it was made from the recorded bytes and is named by their digest.
  std::filesystem::remove(storedFile(evidenceCase, file));
  EXPECT_EQ(inspector.rendition(store, file, evidenceCase.id, 800), jpeg);
  EXPECT_FALSE(inspector.rendition(store, file, evidenceCase.id, 1600));
  EXPECT_FALSE(inspector.rendition(store, file, evidenceCase.id, 640));
}

TEST(RenditionCacheTest, MakesOnceKeepsWholeFilesAndIgnoresPlantedLinks) {
  ScopedTemporaryFolder folder("kestrova-renditions");
  RenditionCache cache(folder.path() / "kept");
  int made = 0;
  auto maker = [&]() -> std::optional<std::string> {
    ++made;
    return "bytes " + std::to_string(made);
  };
  EXPECT_EQ(cache.obtain("a-1.jpg", maker), "bytes 1");
  EXPECT_EQ(cache.obtain("a-1.jpg", maker), "bytes 1");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(readFile(folder.path() / "kept" / "a-1.jpg"), "bytes 1");

  EXPECT_FALSE(cache.obtain("failed.jpg", [] { return std::optional<std::string>(); }));
  EXPECT_FALSE(cache.kept("failed.jpg"));

  writeFile(folder.path() / "elsewhere", "planted");
  std::filesystem::create_symlink(folder.path() / "elsewhere", folder.path() / "kept" / "b.jpg");
  EXPECT_FALSE(cache.kept("b.jpg"));
  EXPECT_EQ(cache.obtain("b.jpg", maker), "bytes 2");

  RenditionCache nowhere(std::nullopt);
  EXPECT_EQ(nowhere.obtain("a-1.jpg", maker), "bytes 3");
  EXPECT_EQ(nowhere.obtain("a-1.jpg", maker), "bytes 4");

  struct Case {
    std::string_view key;
    bool valid;
  };
  const Case keys[] = {{"r1-00ff-800.jpg", true},
                       {"", false},
                       {".hidden", false},
                       {"../up", false},
                       {"a/b", false},
                       {"UPPER", false},
                       {std::string_view("a\0b", 3), false},
                       {"a b", false}};
  for (const Case &c : keys)
    EXPECT_EQ(RenditionCache::isKey(c.key), c.valid) << c.key;
}

} // namespace
} // namespace kestrova::test
