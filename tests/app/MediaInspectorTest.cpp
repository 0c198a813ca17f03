/*
 * Tests stored-file checking, media type mapping and the rendition cache, mostly on the store,
 * temporary folder and paired evidence case from the app fixture. The inspector must report a
 * stored file as changed and refuse to open it or make a rendition from it once its bytes differ
 * from what was recorded, even partway through a read. The cache makes each keyed rendition once
 * and keeps it as a file. It evicts least recently used files past a byte limit, ignores planted
 * links and invalid keys, and picks or creates a per-user folder.
 */
#include "app/MediaInspector.h"

#include "app/RenditionCache.h"
#include "support/TestImages.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

#include "AppFixtures.h"

namespace kestrova::test {
namespace {

using MediaInspectorTest = AppTest;

// The rewrite keeps size and modification time, so the intact-then-changed result shows the check
// cannot rest on those two alone.
TEST_F(MediaInspectorTest, ASameSizeRewriteWithAnOldModificationTimeIsAChange) {
  EvidenceCase evidenceCase = pairedCase();
  const EvidenceFile &file = evidenceCase.evidence[0].original;
  MediaInspector inspector;
  // Establishing intact and openable first shows that the later refusals come from the rewrite and
  // not from the case itself.
  ASSERT_EQ(inspector.state(store, file, evidenceCase.id), StoredFileState::intact);
  ASSERT_TRUE(inspector.openVerified(store, file, evidenceCase.id));

  rewriteKeepingSizeAndTime(storedFile(evidenceCase, file));
  EXPECT_EQ(inspector.state(store, file, evidenceCase.id), StoredFileState::changed);
  EXPECT_FALSE(inspector.openVerified(store, file, evidenceCase.id));
  EXPECT_FALSE(inspector.rendition(store, file, evidenceCase.id, 800));
}

// Matching is case-sensitive: "PNG" falls through like "exe" to a generic content type and
// conversion. "mov" is sent as "video/mp4".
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
    // Labels any failure inside the loop with the extension being checked.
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
    // The offset is the count already received, so each read resumes where the last ended; after
    // one full chunk the next read asks from offset 64.
    std::size_t count = file.read(sent.size(), buffer, sizeof buffer);
    // A zero count ends the loop, both at end of file and when the file stops handing out bytes.
    if (count == 0)
      return sent;
    sent.append(buffer, count);
    // `midway` runs once, after the first chunk and before any later read, so it can disturb the
    // file mid-send.
    if (first)
      midway();
  }
}

TEST_F(MediaInspectorTest, AFileThatChangesWhileItIsSentIsNeverSentWhole) {
  EvidenceCase evidenceCase = pairedCase();
  const EvidenceFile &file = evidenceCase.evidence[1].original;
  std::filesystem::path stored = storedFile(evidenceCase, file);
  std::string recorded = readFile(stored);
  // More than 128 bytes means at least two chunks of 64 remain after the first, so the rewrite
  // happens with bytes still unsent.
  ASSERT_GT(recorded.size(), 128u);
  MediaInspector inspector;

  std::shared_ptr<VerifiedMediaFile> untouched =
      inspector.openVerified(store, file, evidenceCase.id);
  ASSERT_TRUE(untouched);
  // A no-op midway reads back exactly the recorded bytes, so a shorter result below can only come
  // from the rewrite.
  EXPECT_EQ(readAll(*untouched, [] {}), recorded);

  std::shared_ptr<VerifiedMediaFile> sending = inspector.openVerified(store, file, evidenceCase.id);
  ASSERT_TRUE(sending);
  std::string sent = readAll(*sending, [&] { rewriteKeepingSizeAndTime(stored); });
  // Reads stop before the end once the bytes differ, so the changed file is never sent whole.
  EXPECT_LT(sent.size(), recorded.size());
}

TEST_F(MediaInspectorTest, RenditionsAreMadeOnceFromRecordedBytesAndNeverEnlarged) {
  EvidenceCase evidenceCase = pairedCase();
  const EvidenceFile &file = evidenceCase.evidence[0].original;
  std::filesystem::path kept = folder.path() / "renditions";
  // Giving the inspector a cache folder lets the test see which rendition files it keeps.
  MediaInspector inspector{RenditionCache(kept)};
  std::optional<std::string> jpeg = inspector.rendition(store, file, evidenceCase.id, 800);
  ASSERT_TRUE(jpeg);
  writeFile(folder.path() / "rendition.jpg", *jpeg);
  std::optional<TestImage> image = readTestImage(folder.path() / "rendition.jpg");
  std::optional<TestImage> source = readTestImage(storedFile(evidenceCase, file));
  ASSERT_TRUE(image && source);
  // The rendition keeps the source width instead of being scaled up to the requested 800.
  EXPECT_EQ(image->width, source->width);
  // The kept name joins a prefix, the recorded SHA-256 and the requested width.
  EXPECT_EQ(folderEntries(kept), std::vector<std::string>{"r1-" + file.sha256 + "-800.jpg"});

  // Once made, the kept rendition answers even after the stored file is
  // gone: it was made from the recorded bytes and is named by their digest.
  std::filesystem::remove(storedFile(evidenceCase, file));
  EXPECT_EQ(inspector.rendition(store, file, evidenceCase.id, 800), jpeg);
  // Other widths have no kept file and the stored file is gone, so there is nothing to answer
  // with.
  EXPECT_FALSE(inspector.rendition(store, file, evidenceCase.id, 1600));
  EXPECT_FALSE(inspector.rendition(store, file, evidenceCase.id, 640));
}

TEST(RenditionCacheTest, MakesOnceKeepsWholeFilesAndIgnoresPlantedLinks) {
  ScopedTemporaryFolder folder("kestrova-renditions");
  RenditionCache cache(folder.path() / "kept");
  int made = 0;
  // Each call bumps `made`, so the returned text shows which call produced the bytes.
  auto maker = [&]() -> std::optional<std::string> {
    ++made;
    return "bytes " + std::to_string(made);
  };
  EXPECT_EQ(cache.obtain("a-1.jpg", maker), "bytes 1");
  EXPECT_EQ(cache.obtain("a-1.jpg", maker), "bytes 1");
  // The second obtain is answered from the kept file without calling the maker.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(readFile(folder.path() / "kept" / "a-1.jpg"), "bytes 1");

  // A failing maker yields nothing and leaves no file behind.
  EXPECT_FALSE(cache.obtain("failed.jpg", [] { return std::optional<std::string>(); }));
  EXPECT_FALSE(cache.kept("failed.jpg"));

  writeFile(folder.path() / "elsewhere", "planted");
  // A link at the key's path is neither counted as kept nor returned; the maker runs again and
  // yields "bytes 2".
  std::filesystem::create_symlink(folder.path() / "elsewhere", folder.path() / "kept" / "b.jpg");
  EXPECT_FALSE(cache.kept("b.jpg"));
  EXPECT_EQ(cache.obtain("b.jpg", maker), "bytes 2");

  // With no folder nothing is kept, so each obtain calls the maker: "bytes 3", then "bytes 4".
  RenditionCache nowhere(std::nullopt);
  EXPECT_EQ(nowhere.obtain("a-1.jpg", maker), "bytes 3");
  EXPECT_EQ(nowhere.obtain("a-1.jpg", maker), "bytes 4");

  struct Case {
    std::string_view key;
    bool valid;
  };
  // Only the first key passes; empty, leading dot, slashes, uppercase, an embedded NUL and a space
  // are each rejected.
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

TEST(RenditionCacheTest, StaysWithinItsLimitLeastRecentlyUsedFirst) {
  ScopedTemporaryFolder folder("kestrova-renditions");
  const std::filesystem::path kept = folder.path() / "kept";
  // Ten thousand bytes; each file takes two thousand.
  RenditionCache cache(kept, 10'000);
  auto file = [](char fill) { return [fill] { return std::optional(std::string(2000, fill)); }; };
  // Four files, used in this order: a, b, c, d (times set apart, as uses on
  // a busy machine may fall in one clock tick).
  for (char name : {'a', 'b', 'c', 'd'})
    ASSERT_TRUE(cache.obtain(std::string(1, name), file(name)));
  // Modification times 1000 to 1003 make a the oldest use and d the newest.
  for (int i = 0; i < 4; ++i) {
    const timespec times[2] = {{.tv_sec = 1000 + i, .tv_nsec = 0},
                               {.tv_sec = 1000 + i, .tv_nsec = 0}};
    ::utimensat(AT_FDCWD, (kept / std::string(1, "abcd"[i])).c_str(), times, 0);
  }
  // Seeing a again makes it the most recent.
  EXPECT_EQ(cache.obtain("a", file('x')), std::string(2000, 'a'));
  // Copies share the count. With e and f the files pass the limit (12,000
  // bytes), and the least recently used go until nine tenths are left: b
  // and c.
  RenditionCache copy = cache;
  // With e the five files total 10,000 bytes, which is not past the limit.
  ASSERT_TRUE(copy.obtain("e", file('e')));
  // f makes 12,000. Evicting b (times 1001) leaves 10,000, still above 9,000. Evicting c (1002)
  // leaves 8,000, so a, d, e and f remain.
  ASSERT_TRUE(cache.obtain("f", file('f')));
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(kept))
    left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"a", "d", "e", "f"}));

  // Files another process kept are counted when the limit is checked.
  RenditionCache other(kept, 10'000);
  ASSERT_TRUE(other.obtain("g", file('g')));
  ASSERT_TRUE(other.obtain("h", file('h')));
  std::uint64_t total = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kept))
    total += entry.file_size();
  EXPECT_LE(total, 10'000u);
}

TEST(RenditionCacheTest, AFileThatCannotBeKeptIsStillAnswered) {
  ScopedTemporaryFolder folder("kestrova-renditions");
  writeFile(folder.path() / "file", "not a folder");
  // The parent is a regular file, so the folder cannot be created.
  RenditionCache cache(folder.path() / "file" / "kept");
  // The made bytes are still returned even though nothing can be kept.
  EXPECT_EQ(cache.obtain("a", [] { return std::optional<std::string>("made"); }), "made");
  EXPECT_FALSE(cache.kept("a"));
}

TEST(RenditionCacheTest, LivesInTheUsersCacheFolderOrAFreshOneOfItsOwn) {
  ScopedTemporaryFolder folder("kestrova-renditions");
  const std::filesystem::path home = folder.path() / "home";
  // TMPDIR points into the test folder so a fresh private folder is created where the test can
  // find it.
  const ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
  const ScopedEnvironmentVariable temporary("TMPDIR", folder.path().string());

  RenditionCache fromHome = RenditionCache::forUser(nullptr, home.c_str(), nullptr);
  EXPECT_EQ(fromHome.folder(), home / ".cache" / "kestrova" / "renditions");
  EXPECT_EQ(fromHome.limitBytes(), RenditionCache::defaultLimitBytes);
  // The folder between the cache root and renditions is created owner-only.
  EXPECT_EQ(std::filesystem::status(home / ".cache" / "kestrova").permissions(),
            std::filesystem::perms::owner_all);
  const std::filesystem::path xdg = folder.path() / "xdg";
  // The first argument takes precedence over the home folder.
  EXPECT_EQ(RenditionCache::forUser(xdg.c_str(), home.c_str(), "64").folder(),
            xdg / "kestrova" / "renditions");
  // The limit text counts mebibytes: "64" becomes 64 << 20 = 67,108,864 bytes.
  EXPECT_EQ(RenditionCache::forUser(xdg.c_str(), nullptr, "64").limitBytes(), 64u << 20);
  // Zero, negative, fractional, non-numeric and empty limits fall back to the default.
  for (const char *limit : {"0", "-1", "1.5", "lots", ""})
    EXPECT_EQ(RenditionCache::forUser(xdg.c_str(), nullptr, limit).limitBytes(),
              RenditionCache::defaultLimitBytes)
        << limit;

  // A link planted under the cache's name is not followed: a fresh private
  // folder serves, and goes with the last copy of the cache.
  const std::filesystem::path elsewhere = folder.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const std::filesystem::path squatted = folder.path() / "squatted";
  std::filesystem::create_directories(squatted);
  // The cache's folder name is taken by a link pointing elsewhere.
  std::filesystem::create_directory_symlink(elsewhere, squatted / "kestrova");
  std::filesystem::path own;
  {
    RenditionCache fresh = RenditionCache::forUser(squatted.c_str(), nullptr, nullptr);
    ASSERT_TRUE(fresh.folder());
    // The renditions folder sits inside a fresh folder under TMPDIR, named with the
    // "kestrova-cache-" prefix.
    own = fresh.folder()->parent_path();
    EXPECT_EQ(own.parent_path(), folder.path());
    EXPECT_TRUE(own.filename().string().starts_with("kestrova-cache-"));
    RenditionCache copy = fresh;
    // Replacing `fresh` leaves `copy` holding the folder, so it must stay usable.
    fresh = RenditionCache(std::nullopt);
    ASSERT_TRUE(copy.obtain("a", [] { return std::optional<std::string>("made"); }));
    EXPECT_TRUE(std::filesystem::exists(own / "renditions" / "a"));
  }
  // Destroying the last copy at the end of the block removed the fresh folder.
  EXPECT_FALSE(std::filesystem::exists(own));
  // Nothing was written through the planted link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

} // namespace
} // namespace kestrova::test
