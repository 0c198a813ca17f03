/*
 * Checks MediaPreparer::prepared, which turns input files into one PreparedMediaFile per input, in
 * input order: the source, the file to use, and both byte counts. Images that need re-encoding are
 * written as JPEGs into Settings::directory, named by their one-based position padded to at least
 * two digits plus the input's stem. A JPEG is kept only when the format must be converted or the
 * result is smaller, and animations and videos pass through untouched. The fixture puts inputs
 * under in/ and output under out/media. The folder helpers let tests check exactly which files a
 * call left behind. Later tests require that worker and thread counts change no result, that the
 * first failure ends a run, and that cancellation prepares nothing.
 */
#include "server/MediaPreparer.h"

#include "kit/support/Cancellation.h"
#include "server/MediaToolError.h"
#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;

// fs::file_size returns an unsigned count, and the cast gives the signed type the byte counts are
// compared with.
std::int64_t sizeOf(const fs::path &file) { return static_cast<std::int64_t>(fs::file_size(file)); }

// A set makes the comparison independent of directory iteration order. fs::directory_iterator
// throws if the folder does not exist, so callers use this only where output is expected.
std::set<std::string> namesIn(const fs::path &folder) {
  std::set<std::string> names;
  for (const fs::directory_entry &entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

/// Every file in a folder with its bytes; empty when there is no folder.
std::map<std::string, std::string> contentsOf(const fs::path &folder) {
  std::map<std::string, std::string> contents;
  if (fs::is_directory(folder))
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
      contents[entry.path().filename().string()] = readFile(entry.path());
  return contents;
}

/// The message of the MediaToolError that `prepare` throws, or "" if none.
template <typename Body> std::string failure(Body prepare) {
  try {
    prepare();
  } catch (const MediaToolError &error) {
    return error.message();
  }
  return "";
}

class MediaPreparerTest : public ::testing::Test {
protected:
  ScopedTemporaryFolder folder_;
  fs::path input(const std::string &name) const { return folder_.path() / "in" / name; }
  fs::path output() const { return folder_.path() / "out" / "media"; }
  // Each call gets quality 0.8 and writes into out/media, which no test creates beforehand except
  // to plant stale files.
  MediaPreparer::Settings settings(bool compress = true, int maxWidth = 1200) const {
    return {.compress = compress, .maxWidth = maxWidth, .quality = 0.8, .directory = output()};
  }
};

// Width 2400 is over the 1200 limit, so the image is scaled by half: 2400x1600 becomes 1200x800.
// The name keeps the stem, space included, behind the position "01_" and takes a .jpg extension.
TEST_F(MediaPreparerTest, ScalesAWideScreenshotDownAndNamesItByPosition) {
  writeTestImage(input("Login Screen.png"), TestImage::noise(2400, 1600));
  const std::vector<PreparedMediaFile> prepared =
      MediaPreparer().prepared({input("Login Screen.png")}, settings());
  ASSERT_EQ(prepared.size(), 1u);
  const fs::path jpeg = output() / "01_Login Screen.jpg";
  EXPECT_EQ(prepared[0], (PreparedMediaFile{input("Login Screen.png"), jpeg,
                                            sizeOf(input("Login Screen.png")), sizeOf(jpeg)}));
  std::optional<TestImage> image = readTestImage(jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1200);
  EXPECT_EQ(image->height, 800);
  // Nothing else is left in the folder: no temporary files.
  EXPECT_EQ(namesIn(output()), std::set<std::string>{"01_Login Screen.jpg"});
}

// For a file whose JPEG would not be smaller, the entry points back at the input with both counts
// equal to the input's size. Nothing is written for it, so position 02 leaves no file.
TEST_F(MediaPreparerTest, KeepsTheJPEGOnlyWhenItIsSmallerThanAnAcceptableInput) {
  // Noise compresses badly as PNG, so the JPEG is much smaller; a flat
  // picture is tiny as PNG, so its JPEG does not help.
  writeTestImage(input("busy.png"), TestImage::noise(1000, 200));
  writeTestImage(input("plain.png"), TestImage::filled(1000, 200, {200, 30, 30}));
  const std::vector<PreparedMediaFile> prepared =
      MediaPreparer().prepared({input("busy.png"), input("plain.png")}, settings());
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_EQ(prepared[0].url, output() / "01_busy.jpg");
  EXPECT_LT(prepared[0].byteCount, prepared[0].originalByteCount);
  std::optional<TestImage> busy = readTestImage(prepared[0].url);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->width, 1000); // never enlarged, re-encoded at its own size
  EXPECT_EQ(prepared[1],
            (PreparedMediaFile{input("plain.png"), input("plain.png"), sizeOf(input("plain.png")),
                               sizeOf(input("plain.png"))}));
  EXPECT_EQ(namesIn(output()), std::set<std::string>{"01_busy.jpg"});
}

// HEIC, TIFF and BMP are re-encoded even with compress off and at quality 1. The HEIC check below
// shows this happens even when the JPEG is bigger.
TEST_F(MediaPreparerTest, ConvertsFormatsGitHubRefusesEvenWhenNotCompressingOrLarger) {
  writeTestImage(input("phone.HEIC"), TestImage::noise(64, 64));
  writeTestImage(input("scan.tif"), TestImage::noise(40, 30));
  writeTestImage(input("paint.bmp"), TestImage::noise(40, 30));
  MediaPreparer::Settings best = settings(/*compress=*/false);
  best.quality = 1;
  const std::vector<PreparedMediaFile> prepared =
      MediaPreparer().prepared({input("phone.HEIC"), input("scan.tif"), input("paint.bmp")}, best);
  ASSERT_EQ(prepared.size(), 3u);
  EXPECT_EQ(prepared[0].url, output() / "01_phone.jpg");
  EXPECT_EQ(prepared[1].url, output() / "02_scan.jpg");
  EXPECT_EQ(prepared[2].url, output() / "03_paint.jpg");
  // HEVC packs noise far tighter than a best-quality JPEG; the HEIC is
  // converted anyway.
  EXPECT_GT(prepared[0].byteCount, prepared[0].originalByteCount);
  for (const PreparedMediaFile &file : prepared) {
    SCOPED_TRACE(file.source.string());
    EXPECT_EQ(file.byteCount, sizeOf(file.url));
    EXPECT_TRUE(readTestImage(file.url));
  }
}

// Two passes cover this. With compress on, the GIF, WebP and video files pass through, though
// maxWidth 16 would shrink any image that was processed. With compress off, PNG and JPEG pass
// through as well. The inputs' bytes are compared before and after to show they were not
// rewritten.
TEST_F(MediaPreparerTest, PassesAnimationsVideosAndUncompressedImagesThroughUntouched) {
  writeTestImage(input("anim.gif"), TestImage::noise(20, 40), {.frames = 2});
  writeTestImage(input("still.webp"), TestImage::noise(2000, 20));
  writeFile(input("clip.mp4"), "not decoded at all");
  writeFile(input("clip.MOV"), "nor is this");
  writeFile(input("clip.webm"), "or this");
  writeTestImage(input("shot.png"), TestImage::noise(2000, 20));
  writeTestImage(input("photo.jpeg"), TestImage::noise(2000, 20));
  const std::vector<fs::path> animations = {input("anim.gif"), input("still.webp"),
                                            input("clip.mp4"), input("clip.MOV"),
                                            input("clip.webm")};
  std::vector<fs::path> all = animations;
  all.push_back(input("shot.png"));
  all.push_back(input("photo.jpeg"));

  struct Case {
    std::vector<fs::path> files;
    MediaPreparer::Settings settings;
  };
  const Case cases[] = {
      {animations, settings(/*compress=*/true, /*maxWidth=*/16)},
      {all, settings(/*compress=*/false, /*maxWidth=*/16)},
  };
  for (const Case &c : cases) {
    std::vector<std::string> before;
    for (const fs::path &file : c.files)
      before.push_back(readFile(file));
    const std::vector<PreparedMediaFile> prepared = MediaPreparer().prepared(c.files, c.settings);
    ASSERT_EQ(prepared.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
      SCOPED_TRACE(c.files[i].string());
      const std::int64_t size = sizeOf(c.files[i]);
      EXPECT_EQ(prepared[i], (PreparedMediaFile{c.files[i], c.files[i], size, size}));
      EXPECT_EQ(readFile(c.files[i]), before[i]);
    }
  }
  // Since every file passed through, neither pass created the output folder.
  EXPECT_FALSE(fs::exists(output()));
}

// The cases show the order of checks. The empty .txt reports "not found or empty" while the
// non-empty one reports the unsupported type, so existence and size are checked before the
// extension. A folder given as the input also counts as not found. The blocked path lies under a
// regular file, so its directory cannot be created.
TEST_F(MediaPreparerTest, EachFailureHasItsSentence) {
  writeFile(input("notes.txt"), "hello");
  writeFile(input("empty.txt"), "");
  writeFile(input("empty.png"), "");
  writeFile(input("words.png"), "this is not a picture");
  writeTestImage(input("shot.tiff"), TestImage::noise(20, 20));
  fs::create_directories(folder_.path() / "blocked");
  writeFile(folder_.path() / "blocked" / "file", "a file where a folder should be");
  const fs::path blocked = folder_.path() / "blocked" / "file" / "media";

  struct Case {
    fs::path file;
    fs::path directory;
    std::string message;
  };
  const Case cases[] = {
      {input("notes.txt"), output(),
       "Unsupported media type: notes.txt. Use PNG, JPEG, HEIC, GIF, WebP, MP4, MOV, or WebM."},
      {input("empty.txt"), output(), "File not found or empty: " + input("empty.txt").string()},
      {input("empty.png"), output(), "File not found or empty: " + input("empty.png").string()},
      {input("missing.png"), output(), "File not found or empty: " + input("missing.png").string()},
      {folder_.path() / "in", output(),
       "File not found or empty: " + (folder_.path() / "in").string()},
      {input("words.png"), output(), "Could not read image: " + input("words.png").string()},
      {input("shot.tiff"), blocked, "Could not write to " + blocked.string()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file.string());
    MediaPreparer::Settings s = settings();
    s.directory = c.directory;
    EXPECT_EQ(failure([&] { MediaPreparer().prepared({c.file}, s); }), c.message);
  }
  // None of the failing calls, including the write to the blocked path, left the default output
  // folder behind.
  EXPECT_FALSE(fs::exists(output()));
}

// The TIFF before the unsupported file is written, and the one after it is never reached.
TEST_F(MediaPreparerTest, TheFirstFailureEndsTheRunAndKeepsEarlierJPEGs) {
  writeTestImage(input("first.tiff"), TestImage::noise(20, 20));
  writeFile(input("notes.txt"), "hello");
  writeTestImage(input("never.tiff"), TestImage::noise(20, 20));
  EXPECT_EQ(
      failure([&] {
        MediaPreparer().prepared({input("first.tiff"), input("notes.txt"), input("never.tiff")},
                                 settings());
      }),
      "Unsupported media type: notes.txt. Use PNG, JPEG, HEIC, GIF, WebP, MP4, MOV, or WebM.");
  EXPECT_EQ(namesIn(output()), std::set<std::string>{"01_first.jpg"});
}

// The same input repeated 99 times still gets a file per position, 01 to 99. Position 100 takes
// three digits, and the planted "stale" file there is overwritten with a real JPEG.
TEST_F(MediaPreparerTest, PositionsGetTwoDigitsOrMoreAndOldFilesAreReplaced) {
  writeTestImage(input("a.tiff"), TestImage::noise(8, 8));
  writeTestImage(input("Login Screen.tiff"), TestImage::noise(8, 8));
  writeFile(output() / "100_Login Screen.jpg", "stale");
  std::vector<fs::path> files(99, input("a.tiff"));
  files.push_back(input("Login Screen.tiff"));
  const std::vector<PreparedMediaFile> prepared = MediaPreparer().prepared(files, settings());
  ASSERT_EQ(prepared.size(), 100u);
  EXPECT_EQ(prepared[0].url, output() / "01_a.jpg");
  EXPECT_EQ(prepared[8].url, output() / "09_a.jpg");
  EXPECT_EQ(prepared[98].url, output() / "99_a.jpg");
  EXPECT_EQ(prepared[99].url, output() / "100_Login Screen.jpg");
  EXPECT_TRUE(readTestImage(output() / "100_Login Screen.jpg"));
  EXPECT_EQ(namesIn(output()).size(), 100u);
}

// The input is stored as 60x30 with orientation 6. Left as stored, it scales to 16x8. With
// preservesOrientation the width and height swap to 30x60 first, so it scales to 16x32.
TEST_F(MediaPreparerTest, AppliesOrientationOnlyWhenAskedTo) {
  writeTestImage(input("turned.jpg"), TestImage::noise(60, 30), {.orientation = 6});
  for (bool preserves : {false, true}) {
    SCOPED_TRACE(preserves);
    MediaPreparer::Settings s = settings(true, 16);
    s.preservesOrientation = preserves;
    const std::vector<PreparedMediaFile> prepared =
        MediaPreparer().prepared({input("turned.jpg")}, s);
    std::optional<TestImage> image = readTestImage(prepared.at(0).url);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 16);
    EXPECT_EQ(image->height, preserves ? 32 : 8);
  }
}

/// What one call came to: its results or its failure, and the files it left.
struct CallOutcome {
  std::vector<PreparedMediaFile> results;
  std::string failure;
  std::map<std::string, std::string> written;
  friend bool operator==(const CallOutcome &, const CallOutcome &) = default;
};

// Each case runs with 1, 4 and 3 workers, clearing the output first, and every run must equal the
// single-worker one. The damaged file is a PNG cut to half its bytes, inserted fifth, just after
// clip.mp4.
TEST_F(MediaPreparerTest, SeveralWorkersGiveExactlyWhatOneGives) {
  // The slowest image comes first, so later ones are done before it.
  writeTestImage(input("shadow.png"), TestImage::noise(1600, 1000, /*bands=*/4));
  writeTestImage(input("turned.jpg"), TestImage::noise(600, 300), {.orientation = 6});
  writeTestImage(input("anim.gif"), TestImage::noise(20, 40), {.frames = 2});
  writeFile(input("clip.mp4"), "not decoded at all");
  writeTestImage(input("scan.tiff"), TestImage::noise(300, 200));
  writeTestImage(input("paint.bmp"), TestImage::noise(90, 60));
  writeTestImage(input("plain.png"), TestImage::filled(400, 300, {200, 30, 30}));
  writeTestImage(input("whole.png"), TestImage::noise(700, 500, /*bands=*/4));
  const std::string whole = readFile(input("whole.png"));
  writeFile(input("damaged.png"), whole.substr(0, whole.size() / 2));

  const std::vector<fs::path> batch = {input("shadow.png"), input("turned.jpg"), input("anim.gif"),
                                       input("clip.mp4"),   input("scan.tiff"),  input("paint.bmp"),
                                       input("plain.png")};
  std::vector<fs::path> damagedBatch = batch;
  damagedBatch.insert(damagedBatch.begin() + 4, input("damaged.png"));
  MediaPreparer::Settings upright = settings(/*compress=*/true, /*maxWidth=*/500);
  upright.preservesOrientation = true;

  struct Case {
    std::string name;
    std::vector<fs::path> files;
    MediaPreparer::Settings settings;
  };
  const Case cases[] = {
      {"the batch", batch, upright},
      {"the batch as stored, not compressing", batch, settings(/*compress=*/false, 500)},
      {"a damaged file in the middle", damagedBatch, upright},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CallOutcome> runs;
    for (unsigned workers : {1u, 4u, 3u}) {
      fs::remove_all(output());
      CallOutcome run;
      run.failure =
          failure([&] { run.results = MediaPreparer(workers).prepared(c.files, c.settings); });
      run.written = contentsOf(output());
      runs.push_back(run);
    }
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
  }
  // What the damaged batch came to, one file at a time: the JPEGs before the
  // damaged file, none after it.
  fs::remove_all(output());
  // The GIF and the MP4 before the damaged file write nothing, so only shadow and turned remain.
  // The files after it produce no JPEG even if a worker had already reached them.
  EXPECT_EQ(failure([&] { MediaPreparer(4).prepared(damagedBatch, upright); }),
            "Could not read image: " + input("damaged.png").string());
  EXPECT_EQ(namesIn(output()), (std::set<std::string>{"01_shadow.jpg", "02_turned.jpg"}));
}

TEST_F(MediaPreparerTest, AnImagePreparedAloneGetsTheBytesItGetsInABatch) {
  // Alone, an image is prepared on the calling thread with every thread
  // inside it; in a batch, by one of the workers with a share of them.
  writeTestImage(input("shadow.png"), TestImage::noise(1600, 1000, /*bands=*/4));
  writeTestImage(input("wide.png"), TestImage::noise(2000, 700));
  writeTestImage(input("photo.jpg"), TestImage::noise(1500, 1000));
  writeTestImage(input("scan.tiff"), TestImage::noise(1300, 900, /*bands=*/4));
  const std::vector<fs::path> files = {input("shadow.png"), input("wide.png"), input("photo.jpg"),
                                       input("scan.tiff")};

  // Each file is prepared alone with one worker and 8 threads. The ASSERT_NE ensures the bytes
  // kept are a JPEG this preparer wrote, not the input itself.
  std::vector<std::string> alone;
  for (const fs::path &file : files) {
    fs::remove_all(output());
    const std::vector<PreparedMediaFile> results =
        MediaPreparer(/*workers=*/1, /*threads=*/8).prepared({file}, settings());
    ASSERT_EQ(results.size(), 1u);
    ASSERT_NE(results[0].url, file) << "converted";
    alone.push_back(readFile(results[0].url));
  }
  struct Shares {
    unsigned workers, threads;
  };
  for (const Shares shares : {Shares{4, 8}, Shares{3, 3}, Shares{2, 5}}) {
    SCOPED_TRACE(std::to_string(shares.workers) + " workers, " + std::to_string(shares.threads) +
                 " threads");
    fs::remove_all(output());
    const std::vector<PreparedMediaFile> results =
        MediaPreparer(shares.workers, shares.threads).prepared(files, settings());
    ASSERT_EQ(results.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].filename().string());
      // Comparing inside EXPECT_TRUE keeps a failure from printing whole JPEG bodies.
      EXPECT_TRUE(readFile(results[i].url) == alone[i]) << "bytes differ";
    }
  }
}

// The second input is the very path where the first file's JPEG lands, preloaded with a stale
// 40x30 image. Its originalByteCount equals the first result's byteCount, so it was read after the
// JPEG replaced the stale file. The 4-worker run must give the same outcome.
TEST_F(MediaPreparerTest, AJPEGWrittenEarlierInTheCallIsReadAsWritten) {
  // The second file is where the first one's JPEG goes: one at a time, it is
  // read after that JPEG replaced the stale picture there.
  writeTestImage(input("a.tiff"), TestImage::noise(1600, 1000));
  const std::vector<fs::path> files = {input("a.tiff"), output() / "01_a.jpg"};
  std::vector<CallOutcome> runs;
  for (unsigned workers : {1u, 4u}) {
    fs::remove_all(output());
    writeTestImage(output() / "01_a.jpg", TestImage::noise(40, 30));
    CallOutcome run;
    run.results = MediaPreparer(workers).prepared(files, settings());
    run.written = contentsOf(output());
    runs.push_back(run);
  }
  EXPECT_EQ(runs[1], runs[0]);
  ASSERT_EQ(runs[0].results.size(), 2u);
  EXPECT_EQ(runs[0].results[1].originalByteCount, runs[0].results[0].byteCount);
}

// The stop is requested before the call. CancellationError escapes prepared for both worker
// counts, and no output folder is created.
TEST_F(MediaPreparerTest, ACancelledCallPreparesNothing) {
  writeTestImage(input("a.tiff"), TestImage::noise(40, 30));
  writeTestImage(input("b.tiff"), TestImage::noise(40, 30));
  std::stop_source cancelling;
  cancelling.request_stop();
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    EXPECT_THROW(MediaPreparer(workers).prepared({input("a.tiff"), input("b.tiff")}, settings(),
                                                 cancelling.get_token()),
                 CancellationError);
    EXPECT_FALSE(fs::exists(output()));
  }
}

} // namespace
} // namespace kestrova::test
