/*
 * Tests the evidence media validator. The kind function maps a file extension to image or video.
 * validate checks a file's bytes as the kind it is given, reading no further than a given byte
 * count, and throws EvidenceCaseStoreError with invalidMedia on rejection. Movies must contain
 * non-empty top-level moov and mdat boxes before any malformed box. Images must decode to exactly
 * one frame. A missing file surfaces the filesystem error, and a stopped cancellation token ends
 * the walk with CancellationError.
 */
#include "kit/store/EvidenceMediaValidator.h"

#include "kit/support/Cancellation.h"
#include "support/TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include "StoreFixtures.h"

namespace kestrova::test {

namespace {

using Code = EvidenceCaseStoreError::Code;

/// Whether the movie check accepts `bytes` written to a file, walking the
/// first `byteCount` bytes (all of them when negative).
bool movieAccepted(const std::string &bytes, std::int64_t byteCount = -1) {
  // Each call writes into its own temporary folder, so cases in one table never see each other's
  // files.
  ScopedTemporaryFolder folder;
  writeFile(folder.path() / "movie.mp4", bytes);
  // A negative count means the whole string, so a 60-byte string is walked over all 60 bytes.
  std::int64_t count = byteCount < 0 ? static_cast<std::int64_t>(bytes.size()) : byteCount;
  try {
    EvidenceMediaValidator::validate(folder.path() / "movie.mp4", EvidenceKind::video, count);
    return true;
  } catch (const EvidenceCaseStoreError &error) {
    // A rejection with any code other than invalidMedia fails the test, though the function still
    // returns false.
    EXPECT_EQ(error.code(), Code::invalidMedia);
    return false;
  }
}

// Minimal boxes for the walk tests. moov and mdat carry 40 content bytes each, so both count as
// non-empty.
std::string ftyp() { return movieBox({"ftyp", "isom0000"}); }
std::string moov() { return movieBox({"moov", std::string(40, 'm')}); }
std::string mdat() { return movieBox({"mdat", std::string(40, 'd')}); }

} // namespace

TEST(EvidenceMediaValidatorTest, ExtensionsDecideTheKind) {
  struct Case {
    std::string_view extension;
    std::optional<EvidenceKind> kind;
  };
  // Extensions are matched exactly and case-sensitively, with no dot or surrounding space, so
  // "Png", ".png" and "png " all give no kind.
  const Case cases[] = {
      {"png", EvidenceKind::image},  {"jpg", EvidenceKind::image},
      {"jpeg", EvidenceKind::image}, {"heic", EvidenceKind::image},
      {"heif", EvidenceKind::image}, {"gif", EvidenceKind::image},
      {"webp", EvidenceKind::image}, {"tif", EvidenceKind::image},
      {"tiff", EvidenceKind::image}, {"bmp", EvidenceKind::image},
      {"mp4", EvidenceKind::video},  {"mov", EvidenceKind::video},
      {"JPEG", std::nullopt},        {"Png", std::nullopt},
      {"MP4", std::nullopt},         {"webm", std::nullopt},
      {"avi", std::nullopt},         {"svg", std::nullopt},
      {"pdf", std::nullopt},         {"", std::nullopt},
      {".png", std::nullopt},        {"png ", std::nullopt},
      {"m4v", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extension);
    // kind returns an optional, and it is empty for any extension not listed as image or video.
    EXPECT_EQ(kind(c.extension), c.kind);
  }
}

TEST(EvidenceMediaValidatorTest, TheMovieWalkNeedsNonEmptyMoovAndMdatBeforeAnyMalformedBox) {
  struct Case {
    std::string_view name;
    std::string bytes;
    bool accepted;
  };
  // The order of moov and mdat does not matter, and neither does a missing ftyp. A size-0 box runs
  // to the end and must still hold content. Size 1 means a 64-bit size follows, which must be at
  // least 16, the long header's length, and must fit. Sizes 2 to 7 are smaller than a header and
  // are refused. Only top-level types are compared, case-sensitively. Bytes after both boxes are
  // ignored, but a short header before both have been found is refused.
  const Case cases[] = {
      {"ftyp, moov, mdat", ftyp() + moov() + mdat(), true},
      {"ftyp, mdat, moov", ftyp() + mdat() + moov(), true},
      {"moov and mdat without a file-type box", moov() + mdat(), true},
      {"other boxes between", moov() + movieBox({"free", "xxxx"}) + movieBox({"wide", ""}) + mdat(),
       true},
      {"moov without mdat", ftyp() + moov(), false},
      {"mdat without moov", ftyp() + mdat(), false},
      {"mdat of header only", ftyp() + moov() + movieBoxHeader(8, "mdat"), false},
      {"moov of header only", ftyp() + movieBoxHeader(8, "moov") + mdat(), false},
      {"final mdat of size 0 runs to the end", ftyp() + moov() + movieBoxHeader(0, "mdat") + "x",
       true},
      {"final mdat of size 0 without content", ftyp() + moov() + movieBoxHeader(0, "mdat"), false},
      {"64-bit mdat with content", moov() + movieBox({"mdat", "content", true}), true},
      {"64-bit mdat of header only", moov() + largeMovieBoxHeader(16, "mdat"), false},
      {"64-bit size below 16", moov() + largeMovieBoxHeader(15, "mdat") + std::string(20, 'd'),
       false},
      {"64-bit size of 8", moov() + largeMovieBoxHeader(8, "mdat") + std::string(20, 'd'), false},
      {"64-bit size past the end", moov() + largeMovieBoxHeader(1000, "mdat") + "data", false},
      {"64-bit size cut short", moov() + movieBoxHeader(1, "mdat") + "abc", false},
      {"size 2 after moov", moov() + movieBoxHeader(2, "mdat") + std::string(20, 'd'), false},
      {"size 7 after moov", moov() + movieBoxHeader(7, "mdat") + std::string(20, 'd'), false},
      {"size past the end after moov", moov() + movieBoxHeader(100, "mdat") + "short", false},
      {"fewer than 8 bytes", std::string("\0\0\0\x08moo", 7), false},
      {"an empty-looking file", std::string(8, '\0'), false},
      {"type case matters", movieBox({"MOOV", "x"}) + mdat(), false},
      {"types inside boxes are not looked at", movieBox({"free", moov() + mdat()}), false},
      {"trailing bytes after both boxes", moov() + mdat() + "\xff\xff", true},
      {"a short trailing header before both boxes", moov() + "\0\0", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is traced by name, so a failing row reports which byte layout broke.
    EXPECT_EQ(movieAccepted(c.bytes), c.accepted);
  }
}

TEST(EvidenceMediaValidatorTest, TheMovieWalkIsBoundedByTheGivenByteCount) {
  // A valid movie of exactly two boxes, used against counts shorter than its length.
  std::string movie = moov() + mdat();
  struct Case {
    std::string_view name;
    std::string bytes;
    std::int64_t byteCount;
    bool accepted;
  };
  // The walk stops at byteCount, not at the end of the file. At one byte short, mdat reaches past
  // the count. A count of 4000 on a shorter file makes the read fall short. A size-0 mdat spans up
  // to the count, so it counts as non-empty. A count below 8 cannot hold even one box header.
  const Case cases[] = {
      {"one byte short: mdat runs past the count", movie,
       static_cast<std::int64_t>(movie.size()) - 1, false},
      {"boxes beyond the count are never seen", movie, static_cast<std::int64_t>(moov().size()),
       false},
      {"a file shorter than the count ends with a short read", moov(), 4000, false},
      {"a size-0 box runs to the count, not to the end of the file",
       moov() + movieBoxHeader(0, "mdat"), 4000, true},
      {"a count below 8", movie, 7, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(movieAccepted(c.bytes, c.byteCount), c.accepted);
  }
}

TEST(EvidenceMediaValidatorTest, AMissingMovieFailsWithTheFileSystemError) {
  ScopedTemporaryFolder folder;
  try {
    // The file does not exist, and validate lets std::filesystem::filesystem_error through with
    // ENOENT instead of turning it into invalidMedia.
    EvidenceMediaValidator::validate(folder.path() / "missing.mp4", EvidenceKind::video, 100);
    // Reached only when validate returns without throwing.
    ADD_FAILURE() << "no failure";
  } catch (const std::filesystem::filesystem_error &error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

TEST(EvidenceMediaValidatorTest, ACancelledMovieWalkStops) {
  ScopedTemporaryFolder folder;
  writeFile(folder.path() / "movie.mp4", validMovie());
  std::stop_source source;
  // The stop is requested before the call, so even a valid movie ends in CancellationError instead
  // of being accepted.
  source.request_stop();
  EXPECT_THROW(EvidenceMediaValidator::validate(folder.path() / "movie.mp4", EvidenceKind::video,
                                                static_cast<std::int64_t>(validMovie().size()),
                                                source.get_token()),
               CancellationError);
}

TEST(EvidenceMediaValidatorTest, ImagesMustHoldExactlyOneDecodableImage) {
  ScopedTemporaryFolder folder;
  struct Case {
    std::string name;
    bool accepted;
  };
  writeTestImage(folder.path() / "picture.png", TestImage::noise(40, 30));
  writeTestImage(folder.path() / "photo.jpg", TestImage::noise(40, 30));
  writeTestImage(folder.path() / "still.gif", TestImage::noise(8, 8));
  // Two frames in one GIF, which breaks the one-image rule, so it is expected below to fail.
  writeTestImage(folder.path() / "animation.gif", TestImage::noise(8, 16), {.frames = 2});
  writeTestImage(folder.path() / "picture.webp", TestImage::noise(8, 8));
  writeTestImage(folder.path() / "picture.bmp", TestImage::noise(8, 8));
  writeTestImage(folder.path() / "picture.tiff", TestImage::noise(8, 8));
  // Plain text under an image extension, refused because it does not decode.
  writeFile(folder.path() / "text.png", "This is not an image at all.\n");
  // SVG text named as a PNG is refused, so vector markup does not count as an image here.
  writeFile(folder.path() / "drawing.png",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)");
  std::string png = readFile(folder.path() / "picture.png");
  // Only the first half of a valid PNG's bytes.
  writeFile(folder.path() / "truncated.png", png.substr(0, png.size() / 2));
  std::string jpeg = readFile(folder.path() / "photo.jpg");
  // Only the first 40 bytes of a valid JPEG.
  writeFile(folder.path() / "truncated.jpg", jpeg.substr(0, 40));
  // A valid movie under an image extension, refused because content, not the name, decides.
  writeFile(folder.path() / "movie.png", validMovie());
  const Case cases[] = {
      {"picture.png", true},    {"photo.jpg", true},      {"still.gif", true},
      {"picture.webp", true},   {"picture.bmp", true},    {"picture.tiff", true},
      {"animation.gif", false}, {"text.png", false},      {"drawing.png", false},
      {"truncated.png", false}, {"truncated.jpg", false}, {"movie.png", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path file = folder.path() / c.name;
    // The file's real size is passed as the count, so only the content can cause a rejection.
    auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
    if (c.accepted)
      EXPECT_NO_THROW(EvidenceMediaValidator::validate(file, EvidenceKind::image, size));
    else
      EXPECT_TRUE(failsWith(Code::invalidMedia, [&] {
        EvidenceMediaValidator::validate(file, EvidenceKind::image, size);
      }));
  }
}

// Each file is valid for its own kind, and checking it as the other kind makes it fail as
// invalidMedia.
TEST(EvidenceMediaValidatorTest, AFileIsCheckedAsTheKindItIsGiven) {
  ScopedTemporaryFolder folder;
  writeTestImage(folder.path() / "picture.png", TestImage::noise(8, 8));
  writeFile(folder.path() / "movie.mp4", validMovie());
  auto size = [&](const char *name) {
    return static_cast<std::int64_t>(std::filesystem::file_size(folder.path() / name));
  };
  EXPECT_TRUE(failsWith(Code::invalidMedia, [&] {
    EvidenceMediaValidator::validate(folder.path() / "picture.png", EvidenceKind::video,
                                     size("picture.png"));
  }));
  EXPECT_TRUE(failsWith(Code::invalidMedia, [&] {
    EvidenceMediaValidator::validate(folder.path() / "movie.mp4", EvidenceKind::image,
                                     size("movie.mp4"));
  }));
}

} // namespace kestrova::test
