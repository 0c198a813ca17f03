#include "kit/github/GitHubAttachmentUpload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::test {
namespace {

TEST(GitHubAttachmentUploadTest, ReferencesNumberAndSlugEachFile) {
  const std::vector<std::filesystem::path> files = {"/tmp/Screen Shot 2024.PNG",
                                                    "/tmp/02_After.jpg", "/tmp/7.mov"};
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
  const Case cases[] = {{"WEBM", 100}, {"webm", 100}, {"mp4", 100}, {"Mov", 100},
                        {"png", 10},   {"gif", 10},   {"heic", 10}, {"", 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(GitHubAttachmentUpload::fileSizeLimitMiB(c.extension), c.limit);
  }
}

} // namespace
} // namespace kestrova::test
