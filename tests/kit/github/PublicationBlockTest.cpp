#include "kit/github/PublicationBlock.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/support/RegularExpression.h"
#include "support/FakeGitHubState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::test {
namespace {

using Code = GitHubCLIError::Code;

const std::string id(64, 'a');
const std::string marker = "<!-- kestrova-media:" + id;
const std::string pendingStart = marker + ":pending -->";
const std::string publishedStart = marker + ":published -->";
const std::string endMarker = marker + ":end -->";
const std::string first =
    "https://github.com/user-attachments/assets/0f8b6a1e-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string second =
    "https://github.com/user-attachments/assets/AABBCCDD-0000-4000-8000-00000000FFFF";

/// An image and a video shown in a two-column table.
PublicationBlock twoFiles() {
  return {id,
          {"./media/1-a.png", "./media/2-b.mov"},
          "| Before | After |\n| --- | --- |\n| <img src=\"./media/1-a.png\" width=300 /> | "
          "./media/2-b.mov |"};
}

/// The Markdown of twoFiles() with the two addresses in place of the
/// references.
std::string publishedMarkdown(const std::string &image, const std::string &video) {
  return "| Before | After |\n| --- | --- |\n| <img src=\"" + image + "\" width=300 /> | " + video +
         " |";
}

/// What a reader does with a description: its result, or the conflict.
template <typename Reader> auto outcome(Reader &&reader) {
  using Result = decltype(reader());
  try {
    return std::optional<Result>(reader());
  } catch (const GitHubCLIError &error) {
    EXPECT_EQ(error.code(), Code::publicationConflict);
    return std::optional<Result>();
  }
}

TEST(PublicationBlockTest, WritesBothBlockTexts) {
  const PublicationBlock block = twoFiles();
  EXPECT_EQ(block.staging(),
            pendingStart + "\n\n![](./media/1-a.png)\n\n![](./media/2-b.mov)\n\n" + endMarker);
  EXPECT_EQ(block.final("text"), publishedStart + "\ntext\n" + endMarker);
}

TEST(PublicationBlockTest, ReadsThePendingBlockItWrote) {
  const PublicationBlock block = twoFiles();
  const std::string description = "Intro\n\n" + block.staging();
  const std::optional<PublicationBlock::Pending> pending = block.pending(description);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->range, (TextRange{7, description.size() - 7}));
  EXPECT_EQ(pending->assets, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(block.published(description), std::nullopt);
  // A block followed by more text ends before the line feed after it.
  EXPECT_EQ(block.pending(description + "\nOutro")->range, pending->range);
}

TEST(PublicationBlockTest, PendingLinesTakeTheFormsTheCLIWrites) {
  struct Case {
    std::string imageLine, videoLine;
    std::optional<std::vector<std::optional<std::string>>> assets; ///< none: conflict
  };
  const std::string nbsp = "\xc2\xa0";
  const Case cases[] = {
      {"![](" + first + ")", second, {{first, second}}},
      {"[](" + first + ")", "![](" + second + ")", {{first, second}}},
      {first, "![](./media/2-b.mov)", {{first, std::nullopt}}},
      {" \t![](./media/1-a.png)" + nbsp, "  " + second + " ", {{std::nullopt, second}}},
      {"![a](" + first + ")", second, std::nullopt},
      {"see " + first, second, std::nullopt},
      {"![](./media/1-b.png)", second, std::nullopt},
      {"https://github.com/user-attachments/assets/not-a-uuid", second, std::nullopt},
  };
  const PublicationBlock block = twoFiles();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.imageLine);
    const std::string description =
        pendingStart + "\n\n" + c.imageLine + "\n\n" + c.videoLine + "\n\n" + endMarker;
    const auto result = outcome([&] { return block.pending(description); });
    if (!c.assets) {
      EXPECT_FALSE(result);
      continue;
    }
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->assets, *c.assets);
  }
}

TEST(PublicationBlockTest, PendingLinesSplitAtEveryLineBreak) {
  const PublicationBlock block = twoFiles();
  for (const std::string separator :
       {"\n", "\r\n", "\r", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    SCOPED_TRACE(separator);
    const std::string description =
        pendingStart + "\n" + first + separator + second + "\n" + endMarker;
    const auto result = outcome([&] { return block.pending(description); });
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->assets, (std::vector<std::optional<std::string>>{first, second}));
  }
  // One line fewer than files.
  EXPECT_FALSE(
      outcome([&] { return block.pending(pendingStart + "\n" + first + "\n" + endMarker); }));
}

TEST(PublicationBlockTest, MisplacedMarkersAreConflicts) {
  const PublicationBlock block = twoFiles();
  const std::string pending = block.staging();
  const std::string published = block.final(publishedMarkdown(first, second));
  struct Case {
    std::string description;
    bool pendingConflict, publishedConflict;
  };
  const Case cases[] = {
      {"Intro\n" + pendingStart + "\n" + publishedStart + "\n" + endMarker, true, true},
      {"Intro\n" + endMarker, true, true},
      {"Intro " + pending, true, false},
      {"Intro\n" + pendingStart, true, false},
      {"Intro\n" + pendingStart + " \nx\n" + endMarker, true, true},
      {pending + " trailing", true, false},
      {pending + "\n" + pending, true, false},
      {endMarker + "\n" + pending, true, false},
      {pending + "\n" + endMarker, true, false},
      {pendingStart + "\n" + endMarker, true, false},
      {published + "\n" + publishedStart + "\n", false, true},
      {"<!-- kestrova-media:" + std::string(64, 'b') + ":pending -->\n\nx\n\n" +
           "<!-- kestrova-media:" + std::string(64, 'b') + ":end -->",
       false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    const auto pendingResult = outcome([&] { return block.pending(c.description); });
    const auto publishedResult = outcome([&] { return block.published(c.description); });
    EXPECT_EQ(!pendingResult, c.pendingConflict);
    EXPECT_EQ(!publishedResult, c.publishedConflict);
  }
  // Neither marker: both readings find nothing.
  EXPECT_EQ(block.pending("Intro"), std::nullopt);
  EXPECT_EQ(block.published("Intro"), std::nullopt);
  // Each state's reader leaves the other state's block alone.
  EXPECT_EQ(block.published(pending), std::nullopt);
  EXPECT_EQ(block.pending(published), std::nullopt);
}

TEST(PublicationBlockTest, PublishedBlockVerifiesOnlyAsTheMarkdownWithAddresses) {
  const PublicationBlock block = twoFiles();
  const std::string exact = publishedMarkdown(first, second);
  EXPECT_EQ(block.published("Intro\n\n" + block.final(exact) + "\nOutro"),
            (std::vector<std::string>{first, second}));
  std::string oneCharacter = exact;
  oneCharacter.replace(oneCharacter.find("300"), 3, "301");
  for (const std::string &inner :
       {oneCharacter, "\n" + exact, exact + "\n", publishedMarkdown(first, "./media/2-b.mov"),
        publishedMarkdown(first, second + "x"), publishedMarkdown("https://example.com/a", second),
        std::string(block.markdown)}) {
    SCOPED_TRACE(inner);
    EXPECT_FALSE(outcome([&] { return block.published(block.final(inner)); }));
  }
  // Markdown that is nothing but the references.
  const PublicationBlock bare{id, {"./media/1.png", "./media/2.png"}, "./media/1.png./media/2.png"};
  EXPECT_EQ(bare.published(bare.final(first + second)), (std::vector<std::string>{first, second}));
}

TEST(PublicationBlockTest, NamesWhatTheDescriptionHolds) {
  using Kind = PublicationState::Kind;
  const PublicationBlock block = twoFiles();
  const std::string half =
                        pendingStart + "\n\n" + first + "\n\n![](./media/2-b.mov)\n\n" + endMarker,
                    whole = pendingStart + "\n\n" + first + "\n\n" + second + "\n\n" + endMarker;
  struct Case {
    std::string name, description;
    Kind kind;
    std::vector<std::string> addresses{};
    std::optional<PublicationConflict> conflict{};
  };
  const Case cases[] = {
      {"nothing of ours", "Intro", Kind::absent},
      {"just written", "Intro\n\n" + block.staging(), Kind::pending},
      {"one file attached", "Intro\n\n" + half, Kind::pending},
      {"every file attached", "Intro\n\n" + whole, Kind::complete, {first, second}},
      {"published",
       "Intro\n\n" + block.final(publishedMarkdown(first, second)),
       Kind::published,
       {first, second}},
      {"an end marker alone",
       "Intro\n" + endMarker,
       Kind::conflicting,
       {},
       PublicationConflict::malformedBlock},
      {"a line of someone else's",
       pendingStart + "\n\nhello\n\n" + second + "\n\n" + endMarker,
       Kind::conflicting,
       {},
       PublicationConflict::unexpectedPendingLine},
      {"a published block edited by hand",
       block.final(publishedMarkdown(first, second) + " edited"),
       Kind::conflicting,
       {},
       PublicationConflict::publishedTextChanged},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const PublicationState state = block.state(c.description);
    EXPECT_EQ(state.kind, c.kind);
    EXPECT_EQ(state.addresses, c.addresses);
    EXPECT_EQ(state.pending.has_value(), c.kind == Kind::pending || c.kind == Kind::complete);
    if (c.conflict) {
      EXPECT_EQ(state.conflict, *c.conflict);
      // The reader on its own refuses with the same rule.
      try {
        (void)block.published(c.description);
        (void)block.pending(c.description);
        ADD_FAILURE() << "no reader refused";
      } catch (const GitHubCLIError &error) {
        EXPECT_EQ(error, GitHubCLIError::publicationConflict(*c.conflict));
      }
    }
  }
}

TEST(PublicationBlockTest, FindsMentionsOfLocalPathsHoweverEscaped) {
  const std::vector<std::string> references = {"./media/1-a.png", "./media/2-b.mov"};
  struct Case {
    std::string description;
    bool mentioned;
  };
  const Case cases[] = {
      {"see media/1-a.png", true},
      {"see media%2F2-b.mov", true},
      {"see media\\/1-a.png", true},
      {"100% sure: media/1-a.png", true}, // a broken escape leaves the text as it is
      {"see media/1-a.jpg and media/3-b.mov", false},
      {"MEDIA/1-A.PNG", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(PublicationBlock::mentionsReferences(references, c.description), c.mentioned);
  }
}

TEST(PublicationBlockTest, StrayUploadsAreLinesTheCLIWritesForMissingFiles) {
  const std::vector<std::string> image = {"./media/1-a.png"};
  const std::vector<std::string> imageAndVideo = {"./media/1-a.png", "./media/2-b.mov"};
  struct Case {
    std::string after;
    const std::vector<std::string> *missing;
    bool stray;
  };
  const Case cases[] = {
      {"\n![1-a](" + first + ")", &image, true},
      {"\n![screenshot](" + first + ")", &image, false},
      {"\n" + first, &image, false},
      {"\n" + first, &imageAndVideo, true},
      {"\n " + first, &imageAndVideo, false},
      {"\ntext\r\n![1-a](" + first + ")\r\n", &imageAndVideo, true},
      {"\n![1-a](" + first + ")", &imageAndVideo, true},
      {"", &imageAndVideo, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.after);
    EXPECT_EQ(PublicationBlock::hasUnmatchedAssets(c.after, *c.missing), c.stray);
  }
}

TEST(PublicationBlockTest, PreservedAssetsKeepEveryKnownAddress) {
  using Assets = std::vector<std::optional<std::string>>;
  EXPECT_TRUE(PublicationBlock::preservesAssets({first, std::nullopt}, {first, second}));
  EXPECT_TRUE(PublicationBlock::preservesAssets({std::nullopt, std::nullopt}, {first, second}));
  EXPECT_FALSE(PublicationBlock::preservesAssets({first, std::nullopt}, {std::nullopt, second}));
  EXPECT_FALSE(PublicationBlock::preservesAssets({first, std::nullopt}, {second, second}));
  EXPECT_FALSE(PublicationBlock::preservesAssets(Assets{first}, Assets{first, second}));
}

TEST(PublicationBlockTest, DescriptionLimitCountsScalars) {
  EXPECT_NO_THROW(PublicationBlock::validateDescription(std::string(65536, 'x')));
  const std::optional<GitHubCLIError> error =
      gitHubFailure([] { PublicationBlock::validateDescription(std::string(65537, 'x')); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, GitHubCLIError::descriptionTooLong(65536));
  // "é" as e and a combining accent is two scalars; "€" is one of three bytes.
  std::string accented;
  for (int i = 0; i < 32768; ++i)
    accented += "e\xcc\x81";
  EXPECT_NO_THROW(PublicationBlock::validateDescription(accented));
  EXPECT_TRUE(gitHubFailure([&] { PublicationBlock::validateDescription(accented + "x"); }));
  EXPECT_EQ(PublicationBlock::scalarCount("\xe2\x82\xac\xf0\x9f\x98\x80"), 2);
}

TEST(PublicationBlockTest, UnfinishedBlocksOfAnyPublication) {
  struct Case {
    std::string description;
    bool unfinished;
  };
  const Case cases[] = {
      {"Intro\n<!-- kestrova-media:0123-abcDEF:pending -->\nx", true},
      {"<!-- kestrova-media:abc:start -->", true},
      {"<!-- kestrova-media:abc:published -->\n", false},
      {"Intro <!-- kestrova-media:abc:pending -->", false},
      {"<!-- kestrova-media:xyz:pending -->", false},
      {"<!-- kestrova-media::pending -->", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(PublicationBlock::hasUnfinishedBlock(c.description), c.unfinished);
  }
}

TEST(PublicationBlockTest, AddressesHaveOneLength) {
  EXPECT_EQ(PublicationBlock::placeholderAsset().size(), first.size());
  const RegularExpression whole("\\A" + PublicationBlock::assetPattern() + "\\z");
  EXPECT_TRUE(whole.matches(PublicationBlock::placeholderAsset()));
  EXPECT_TRUE(whole.matches(second));
  EXPECT_FALSE(whole.matches("https://githubXcom/user-attachments/assets/" + first.substr(43)));
}

TEST(PublicationBlockTest, BrowserLineEndingsBecomeLineFeeds) {
  EXPECT_EQ(PublicationBlock::normalizedLineBreaks("a\r\nb\rc\n\r\r\nd"), "a\nb\nc\n\n\nd");
  // A pending block saved from a browser is found again once normalised.
  const PublicationBlock block = twoFiles();
  std::string crlf = "Intro\r\n\r\n";
  for (char c : block.staging())
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_FALSE(outcome([&] { return block.pending(crlf); }));
  ASSERT_TRUE(block.pending(PublicationBlock::normalizedLineBreaks(crlf)));
}

} // namespace
} // namespace kestrova::test
