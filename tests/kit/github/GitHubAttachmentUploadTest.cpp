/*
 * Tests GitHubAttachmentUpload, which checks a list of media files against Markdown that must
 * reference each file once through a numbered ./media/ path. It also derives slugged reference
 * names, reports a size limit by extension, and fingerprints the pull request address, Markdown
 * and file contents. The static paths, validate and fileSizeLimitMiB are called directly. The
 * constructor trims the Markdown and then validates it. fingerprint reads the files from disk and
 * stops when its stop token is triggered.
 */
#include "kit/github/GitHubAttachmentUpload.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/support/Cancellation.h"
#include "support/FakeGitHubState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::test {
namespace {

using Code = GitHubCLIError::Code;

GitHubPullRequestTarget demo() { return GitHubPullRequestTarget::parse("octo/demo#12"); }

/// Markdown that shows each file by its reference, in order.
std::string markdownFor(const std::vector<std::filesystem::path> &files) {
  std::string markdown;
  // Builds the Markdown from paths() itself, so the references always match and only the file list
  // decides the outcome.
  for (const std::string &reference : GitHubAttachmentUpload::paths(files))
    markdown += "<img src=\"" + reference + "\" width=300 />\n";
  return markdown;
}

std::optional<Code> validationFailure(const std::vector<std::filesystem::path> &files,
                                      const std::string &markdown) {
  std::optional<GitHubCLIError> error =
      gitHubFailure([&] { GitHubAttachmentUpload::validate(files, markdown); });
  // Reduces any GitHubCLIError to its code, and no error to nullopt.
  return error ? std::optional(error->code()) : std::nullopt;
}

TEST(GitHubAttachmentUploadTest, ValidationChecksInItsOrder) {
  // Fifty files pass and fifty-one fail with tooManyFiles, which places the limit at fifty.
  const std::vector<std::filesystem::path> fifty(50, "/tmp/shot.png");
  std::vector<std::filesystem::path> fiftyOne(51, "/tmp/shot.png");
  EXPECT_EQ(validationFailure(fifty, markdownFor(fifty)), std::nullopt);
  EXPECT_EQ(validationFailure(fiftyOne, markdownFor(fiftyOne)), Code::tooManyFiles);
  // Past the first three checks the count decides before types and references.
  fiftyOne[7] = "/tmp/photo.heic";
  // The list now also holds an unsupported type and the Markdown has no references, yet
  // tooManyFiles still wins.
  EXPECT_EQ(validationFailure(fiftyOne, "no references"), Code::tooManyFiles);
  // Blank Markdown, the marker prefix and an empty file list are checked ahead of the count, and
  // each fails as invalidFiles.
  EXPECT_EQ(validationFailure(fiftyOne, ""), Code::invalidFiles);
  EXPECT_EQ(validationFailure(fiftyOne, "<!-- kestrova-media:x"), Code::invalidFiles);
  EXPECT_EQ(validationFailure({}, "text"), Code::invalidFiles);
  // A HEIC image or a file without an extension is unsupported, and this check comes before the
  // reference check.
  EXPECT_EQ(validationFailure({"/tmp/photo.heic"}, "no references"), Code::unsupportedMedia);
  EXPECT_EQ(validationFailure({"/tmp/README"}, "./media/1-readme."), Code::unsupportedMedia);
}

TEST(GitHubAttachmentUploadTest, ReferencesMustEachAppearOnceInFileOrder) {
  const std::vector<std::filesystem::path> files = {"/tmp/a.png", "/tmp/clip.MOV", "/tmp/c.gif"};
  struct Case {
    std::string markdown;
    std::optional<Code> failure;
  };
  // References are matched case-sensitively, in file order and exactly once each, while
  // surrounding Markdown such as table bars is ignored.
  const Case cases[] = {
      {"./media/1-a.png ./media/2-clip.mov ./media/3-c.gif", std::nullopt},
      {"| ./media/1-a.png | ./media/2-clip.mov |\n./media/3-c.gif", std::nullopt},
      {"./media/2-clip.mov ./media/1-a.png ./media/3-c.gif", Code::invalidFiles},
      {"./media/1-a.png ./media/3-c.gif", Code::invalidFiles},
      {"./media/1-a.png ./media/2-clip.mov ./media/3-c.gif ./media/1-a.png", Code::invalidFiles},
      {"./media/1-a.png ./media/2-clip.MOV ./media/3-c.gif", Code::invalidFiles},
      // The marker prefix is refused wherever it stands, even in a code span.
      {"./media/1-a.png ./media/2-clip.mov ./media/3-c.gif `<!-- kestrova-media:`",
       Code::invalidFiles},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(validationFailure(files, c.markdown), c.failure);
  }
}

TEST(GitHubAttachmentUploadTest, InitTrimsTheMarkdownBeforeValidating) {
  // Leading and trailing spaces, CR, LF and tabs are removed, so validation sees the reference
  // alone.
  const GitHubAttachmentUpload upload(demo(), {"/tmp/a.png"}, "\n  ./media/1-a.png \r\n\t");
  EXPECT_EQ(upload.markdown(), "./media/1-a.png");
  EXPECT_EQ(upload.target(), demo());
  const std::optional<GitHubCLIError> blank =
      gitHubFailure([] { GitHubAttachmentUpload(demo(), {"/tmp/a.png"}, "\n\n  \n"); });
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->code(), Code::invalidFiles);
}

/// Two files on disk and an upload of them to octo/demo#12.
struct GitHubAttachmentUploadFingerprintTest : ::testing::Test {
  ScopedTemporaryFolder folder;
  std::filesystem::path image = folder.path() / "a.png";
  std::filesystem::path video = folder.path() / "b.mov";
  // Two references, in file order, that match a.png and b.mov, so upload() passes validation.
  std::string markdown = "<img src=\"./media/1-a.png\" width=300 />\n./media/2-b.mov";

  GitHubAttachmentUploadFingerprintTest() {
    writeFile(image, "abc");
    writeFile(video, "movie");
  }
  // Reads the markdown member on each call, so a test can change it between fingerprints.
  GitHubAttachmentUpload upload(std::string_view target = "octo/demo#12") const {
    return GitHubAttachmentUpload(GitHubPullRequestTarget::parse(target), {image, video}, markdown);
  }
};

TEST_F(GitHubAttachmentUploadFingerprintTest, HashesAddressMarkdownAndFileDigests) {
  // SHA-256 of "https://github.com/octo/demo/pull/12", NUL, the Markdown, NUL,
  // then the raw digests of "abc" and "movie", worked out independently.
  EXPECT_EQ(upload().fingerprint(),
            "0a7b7a60fe7a446338722d3fa0820c3285d9c37134efc8f6de293f5ddf64d41f");
  // A URL form in different letter case hashes the same, so the target is normalised before
  // hashing.
  EXPECT_EQ(upload("https://github.com/OCTO/Demo/pull/12").fingerprint(), upload().fingerprint());
}

TEST_F(GitHubAttachmentUploadFingerprintTest, EveryInputChangesIt) {
  const std::string original = upload().fingerprint();
  EXPECT_NE(upload("octo/demo#13").fingerprint(), original);
  // Contents count, not names or places: copies elsewhere give the same id.
  writeFile(folder.path() / "copies/x.png", "abc");
  writeFile(folder.path() / "copies/y.mov", "movie");
  // Given a file list, fingerprint hashes those files in place of the upload's own, so only
  // content counts.
  EXPECT_EQ(upload().fingerprint({folder.path() / "copies/x.png", folder.path() / "copies/y.mov"}),
            original);
  // Swapping the order changes the result, because the digests are hashed in sequence.
  EXPECT_NE(upload().fingerprint({video, image}), original);
  markdown += ".";
  EXPECT_NE(upload().fingerprint(), original);
  markdown.pop_back();
  // One changed byte of content changes the fingerprint.
  writeFile(image, "abd");
  EXPECT_NE(upload().fingerprint(), original);
}

TEST_F(GitHubAttachmentUploadFingerprintTest, FollowsLinksAndRefusesWhatIsNotAFile) {
  const std::string original = upload().fingerprint();
  const std::filesystem::path link = folder.path() / "link.png";
  // The symbolic link is followed, so the image's contents are what get hashed.
  std::filesystem::create_symlink(image, link);
  EXPECT_EQ(upload().fingerprint({link, video}), original);

  const std::filesystem::path directory = folder.path() / "folder.png";
  std::filesystem::create_directory(directory);
  // A directory fails as invalidFiles even with a .png name, while a missing file escapes as a
  // filesystem_error rather than a GitHubCLIError.
  const std::optional<GitHubCLIError> error = gitHubFailure([&] {
    upload().fingerprint({image, directory});
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), Code::invalidFiles);
  EXPECT_THROW(upload().fingerprint({image, folder.path() / "gone.mov"}),
               std::filesystem::filesystem_error);
}

TEST_F(GitHubAttachmentUploadFingerprintTest, StopsWhenCancelled) {
  std::stop_source stop;
  // A stop requested before the call makes fingerprint throw CancellationError.
  stop.request_stop();
  EXPECT_THROW(upload().fingerprint(stop.get_token()), CancellationError);
}

TEST(GitHubAttachmentUploadTest, ReferencesNumberAndSlugEachFile) {
  const std::vector<std::filesystem::path> files = {"/tmp/Screen Shot 2024.PNG",
                                                    "/tmp/02_After.jpg", "/tmp/7.mov"};
  // Positions start at 1. Names are lowercased, spaces become dashes, leading digit groups and
  // underscores are dropped, and extensions are lowercased.
  const std::vector<std::string> expected = {"./media/1-screen-shot-2024.png",
                                             "./media/2-after.jpg", "./media/3.mov"};
  EXPECT_EQ(GitHubAttachmentUpload::paths(files), expected);
}

TEST(GitHubAttachmentUploadTest, SlugsKeepOnlyASCIILettersAndDigits) {
  struct Case {
    std::string name;
    size_t position;
    std::string reference;
  };
  // Runs of separators collapse to one dash and leading digit groups are dropped. Non-ASCII
  // characters vanish, and an empty slug leaves just the number. Only the last extension stays
  // apart, and the slug is cut at 40 characters.
  const Case cases[] = {
      {"---.png", 4, "./media/4.png"},
      {"01_login.png", 1, "./media/1-login.png"},
      {"3-before-home.gif", 1, "./media/1-before-home.gif"},
      {"12 34 end 56.png", 1, "./media/1-end-56.png"},
      {"clip.MOV", 2, "./media/2-clip.mov"},
      {"Übersicht.png", 1, "./media/1-bersicht.png"},
      // A decomposed accent (e and a combining mark) is one character.
      {"Cafe\xcc\x81 Menu.png", 1, "./media/1-caf-menu.png"},
      // A CR LF pair is one character: one "-", not two.
      {"a\r\nb.png", 1, "./media/1-a-b.png"},
      {"a\r\n\r\n7.png", 1, "./media/1-a-7.png"},
      {"日本語.webp", 3, "./media/3.webp"},
      {"archive.tar.gz", 1, "./media/1-archive-tar.gz"},
      {"abcdefghij-abcdefghij-abcdefghij-abcdefghij-xyz.png", 1,
       "./media/1-abcdefghij-abcdefghij-abcdefghij-abcdefg.png"},
      // The cut after 40 characters keeps a dash that ends up last.
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklm n.png", 1,
       "./media/1-abcdefghijklmnopqrstuvwxyzabcdefghijklm-.png"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier slots are filled so that the case's file lands at the wanted position.
    std::vector<std::filesystem::path> files(c.position, "/tmp/other.png");
    files.back() = std::filesystem::path("/tmp") / c.name;
    EXPECT_EQ(GitHubAttachmentUpload::paths(files).back(), c.reference);
  }
}

TEST(GitHubAttachmentUploadTest, SizeLimitDependsOnTheKindOfExtension) {
  struct Case {
    std::string_view extension;
    int limit;
  };
  // webm, mp4 and mov in any letter case get 100 MiB, and every other extension, including an
  // empty one, gets 10.
  const Case cases[] = {{"WEBM", 100}, {"webm", 100}, {"mp4", 100}, {"Mov", 100},
                        {"png", 10},   {"gif", 10},   {"heic", 10}, {"", 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(GitHubAttachmentUpload::fileSizeLimitMiB(c.extension), c.limit);
  }
}

} // namespace
} // namespace kestrova::test
