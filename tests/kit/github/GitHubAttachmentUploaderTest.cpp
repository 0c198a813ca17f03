// Publications against the stand-in gh, which keeps the pull request
// description, the uploaded assets and a log of every command, and which can
// be told to fail in the ways gh and GitHub do.

#include "kit/github/GitHubAttachmentUploader.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubCLIError.h"
#include "kit/github/PublicationBlock.h"
#include "kit/support/Cancellation.h"
#include "kit/support/Sha256.h"
#include "kit/support/Uuid.h"
#include "server/ProcessGitHubCommandRunner.h"
#include "support/FakeGitHubState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrova::test {
namespace {

using Code = GitHubCLIError::Code;
using namespace std::chrono_literals;

const std::string intro = "Fixes the header.\n\n- [x] tested";

// Returns the string inside a JSON value, or an empty string when the value holds no string, so a
// log field that is not text compares as empty.
std::string text(const JSONValue &value) {
  const std::optional<std::string_view> string = value.stringValue();
  return string ? std::string(*string) : std::string();
}

/// octo/demo#7, which bob may edit, and three files to publish to it: two
/// screenshots in a table and a recording below it.
class GitHubAttachmentUploaderTest : public ::testing::Test {
protected:
  // The fake gh that every runner made by publish works against; its pull request description,
  // uploaded assets, command log and faults persist across calls within one test.
  FakeGitHubState gh;
  // Holds the source files; the uploader copies them into staging rather than uploading from here.
  ScopedTemporaryFolder media{"kestrova-media"};
  // Parent of both the staging root and the lock folder, kept apart from media so that
  // expectNoStagingLeft only sees what the uploader staged.
  ScopedTemporaryFolder work{"kestrova-work"};
  // Order matters: a file's position gives its staged name, so the second file, after.png, is
  // referenced as ./media/2-after.png in markdown.
  std::vector<std::filesystem::path> files = {
      media.path() / "before.png", media.path() / "after.png", media.path() / "clip.mov"};
  // Refers to each file by the relative path it gets in staging; expectOnePublishedBlock swaps
  // each such reference for the uploaded address in the same order.
  std::string markdown = "| Before | After |\n| --- | --- |\n"
                         "| <img src=\"./media/1-before.png\" width=300 /> | "
                         "<img src=\"./media/2-after.png\" width=300 /> |\n\n./media/3-clip.mov";
  std::map<std::string, std::string> environment;
  // Left as constructed unless a fault case sets it through limitForOne, so that one chosen gh
  // command runs under a short time limit.
  ProcessGitHubCommandRunner::LimitOverride limitOverride;

  // Gives bob push permission on octo/demo, starts pull request 7 with intro, and writes the three
  // files; "moving pixels" is 13 bytes, which the first test checks on the uploaded clip.
  GitHubAttachmentUploaderTest() {
    gh.addAccount(FakeGitHubAccount("bob"));
    gh.setPermission("bob", "octo/demo", true);
    gh.setPullRequest("octo/demo", 7, intro);
    writeFile(files[0], "before pixels");
    writeFile(files[1], "after pixels");
    writeFile(files[2], "moving pixels");
  }

  std::filesystem::path stagingRoot() const { return work.path() / "staging"; }
  std::filesystem::path lockFolder() const { return work.path() / "locks"; }

  // Built afresh on each call from the current files and markdown, so tests that replace them,
  // like the fifty recordings, publish the new set.
  GitHubAttachmentUpload upload() const {
    return GitHubAttachmentUpload(GitHubPullRequestTarget::parse("octo/demo#7"), files, markdown);
  }
  // The block this upload should produce, with its fingerprint, staged paths and markdown; tests
  // use it for the expected markers and to parse descriptions for pending or published content.
  PublicationBlock block() const {
    return {upload().fingerprint(), GitHubAttachmentUpload::paths(files), markdown};
  }

  GitHubAttachmentUploadResult
  publish(const GitHubAttachmentUploader::Options &options = {}) const {
    // A new runner and uploader per call, sharing only the fake state, the staging root and the
    // lock folder, so a retry resumes from nothing but what gh and the disk hold.
    const auto runner = gh.runner(environment, limitOverride);
    return GitHubAttachmentUploader(*runner, stagingRoot(), lockFolder()).upload(upload(), options);
  }
  std::optional<GitHubCLIError>
  failure(const GitHubAttachmentUploader::Options &options = {}) const {
    // Runs one publication and returns what gitHubFailure makes of it, which tests compare with an
    // expected GitHubCLIError.
    return gitHubFailure([&] { publish(options); });
  }

  std::string body() const { return gh.pullRequestBody("octo/demo", 7); }

  /// The commands that changed the description, with what they submitted.
  std::vector<JSONValue> edits() const {
    std::vector<JSONValue> found;
    for (const JSONValue &entry : gh.log()) {
      const std::vector<std::string> arguments = commandLine(entry);
      // The argument count filters out the "pr edit --help" probe, which has exactly three words;
      // only real edits with a pull request number pass.
      if (arguments.size() > 3 && arguments[0] == "pr" && arguments[1] == "edit")
        found.push_back(entry);
    }
    return found;
  }
  static std::vector<std::string> commandLine(const JSONValue &entry) {
    std::vector<std::string> arguments;
    // Expects every log entry to carry an arguments array; it is dereferenced unchecked.
    const JSONValue given = member(entry, "arguments");
    for (const JSONValue &argument : *given.arrayValue())
      arguments.push_back(text(argument));
    return arguments;
  }
  static size_t attachmentCount(const JSONValue &edit) {
    const std::vector<std::string> arguments = commandLine(edit);
    // One --attach per file sent with an edit, so a finishing edit counts zero.
    return static_cast<size_t>(std::count(arguments.begin(), arguments.end(), "--attach"));
  }

  std::set<std::string> uploadedAddresses() const {
    std::set<std::string> addresses;
    for (const JSONValue &asset : gh.assets())
      addresses.insert(text(member(asset, "address")));
    return addresses;
  }

  /// The description holds exactly one block, published, whose every address
  /// is an uploaded file's, as the result says.
  void expectOnePublishedBlock(const GitHubAttachmentUploadResult &result) const {
    // Line breaks are normalised first, so a description saved with CR LF is judged like one with
    // line feeds.
    const std::string description = PublicationBlock::normalizedLineBreaks(body());
    // The start and end markers each carry the prefix, so exactly two means one block and no
    // leftover marker of an earlier attempt.
    EXPECT_EQ(occurrences(description, GitHubAttachmentUpload::markerPrefix), 2u) << description;
    EXPECT_EQ(block().published(description), result.urls) << description;
    ASSERT_EQ(result.urls.size(), files.size());
    const std::set<std::string> uploaded = uploadedAddresses();
    for (const std::string &url : result.urls)
      EXPECT_TRUE(uploaded.contains(url)) << url;
    // Expected markdown is the test's markdown with each staged reference replaced by its URL in
    // order, e.g. ./media/1-before.png by urls[0]; find assumes each reference occurs.
    std::string expected = markdown;
    const std::vector<std::string> references = GitHubAttachmentUpload::paths(files);
    for (size_t i = 0; i < references.size(); ++i)
      expected.replace(expected.find(references[i]), references[i].size(), result.urls[i]);
    EXPECT_EQ(result.markdown, expected);
    EXPECT_EQ(result.pullRequestURL, "https://github.com/octo/demo/pull/7");
    EXPECT_EQ(result.account, "bob");
    EXPECT_TRUE(result.isVerified);
  }

  /// No staging folder outlives its call.
  void expectNoStagingLeft() const {
    // Nothing staged at all, as after an early cancellation, leaves no staging root, which also
    // counts as clean.
    if (!std::filesystem::exists(stagingRoot()))
      return;
    for (const auto &entry : std::filesystem::directory_iterator(stagingRoot()))
      ADD_FAILURE() << "left behind: " << entry.path();
  }
};

TEST_F(GitHubAttachmentUploaderTest, PublishesThroughAPendingBlockAndVerifies) {
  const GitHubAttachmentUploadResult result = publish();
  EXPECT_FALSE(result.reusedExistingPublication);
  expectOnePublishedBlock(result);
  const std::string description = body();
  // The block follows the original text after one blank line and already carries the published
  // start marker.
  EXPECT_TRUE(description.starts_with(intro + "\n\n" + block().publishedStartMarker() + "\n"));
  EXPECT_TRUE(description.ends_with(block().endMarker()));

  // First the probe that gh edit supports --attach, then the account listing, a token and the push
  // check; after that each gh call is preceded by a token request for bob: first reading,
  // attaching edit, read back, a reading before finishing, the finishing edit without attachments,
  // and the final verifying read.
  const std::vector<std::vector<std::string>> expected = {
      {"pr", "edit", "--help"},
      {"auth", "status", "--hostname", "github.com", "--json", "hosts"},
      {"auth", "token", "--hostname", "github.com", "--user", "bob"},
      {"api", "repos/octo/demo", "--jq", ".permissions.push"},
      {"auth", "token", "--hostname", "github.com", "--user", "bob"},
      {"pr", "view", "7", "--repo", "octo/demo", "--json", "body"},
      {"auth", "token", "--hostname", "github.com", "--user", "bob"},
      {"pr", "edit", "7", "--repo", "octo/demo", "--body-file", "body.md", "--attach",
       "./media/1-before.png", "--attach", "./media/2-after.png", "--attach", "./media/3-clip.mov"},
      {"auth", "token", "--hostname", "github.com", "--user", "bob"},
      {"pr", "view", "7", "--repo", "octo/demo", "--json", "body"},
      {"auth", "token", "--hostname", "github.com", "--user", "bob"},
      {"pr", "view", "7", "--repo", "octo/demo", "--json", "body"},
      {"auth", "token", "--hostname", "github.com", "--user", "bob"},
      {"pr", "edit", "7", "--repo", "octo/demo", "--body-file", "body.md"},
      {"auth", "token", "--hostname", "github.com", "--user", "bob"},
      {"pr", "view", "7", "--repo", "octo/demo", "--json", "body"},
  };
  EXPECT_EQ(gh.commandLines(), expected);
  const std::vector<JSONValue> submitted = edits();
  ASSERT_EQ(submitted.size(), 2u);
  // The attaching edit submitted the original text, a blank line and the staging form of the
  // block.
  EXPECT_EQ(member(submitted[0], "bodyFile"), JSONValue(intro + "\n\n" + block().staging()));
  // Every file was uploaded once, from the staging folder.
  EXPECT_EQ(gh.assets().size(), 3u);
  // The asset is named after its staged file, 3-clip.mov, and holds 13 bytes, the length of
  // "moving pixels".
  EXPECT_EQ(member(gh.assets()[2], "name"), JSONValue("3-clip.mov"));
  EXPECT_EQ(member(gh.assets()[2], "bytes"), JSONValue(13));
  expectNoStagingLeft();
  // The lock files live in a folder of the user's alone.
  struct stat lockStatus {};
  ASSERT_EQ(::stat(lockFolder().c_str(), &lockStatus), 0);
  // Only the permission bits are compared; 0700 means owner read, write and search only.
  EXPECT_EQ(lockStatus.st_mode & 0777, 0700u);

  // A retry finds the block and writes nothing.
  const size_t commands = gh.log().size();
  const GitHubAttachmentUploadResult again = publish();
  EXPECT_TRUE(again.reusedExistingPublication);
  EXPECT_EQ(again.urls, result.urls);
  EXPECT_EQ(edits().size(), 2u);
  // Six commands: the help probe, the account listing, a token, the push check, a token and one
  // reading that already finds the published block, so no edit follows.
  EXPECT_EQ(gh.log().size() - commands, 6u);
  expectNoStagingLeft();
}

TEST_F(GitHubAttachmentUploaderTest, EachEditingGhHoldsThePullRequestLockToo) {
  // A gh left running by a publication whose process died must keep the
  // next one waiting, so the edits hand it the lock; nothing else gets it.
  expectOnePublishedBlock(publish());
  size_t editsSeen = 0;
  for (const JSONValue &entry : gh.log()) {
    const std::vector<std::string> arguments = commandLine(entry);
    SCOPED_TRACE(arguments[0] + " " + arguments[1]);
    // Every log entry lists the lock files held by the gh process that ran it.
    const JSONValue held = member(entry, "heldLocks");
    const JSONValue::Array *locks = held.arrayValue();
    ASSERT_TRUE(locks);
    const bool edits = arguments.size() > 3 && arguments[0] == "pr" && arguments[1] == "edit";
    // Only the two real edits hold a lock, exactly one each; the help probe, readings and token
    // requests hold none.
    ASSERT_EQ(locks->size(), edits ? 1u : 0u);
    if (edits) {
      ++editsSeen;
      EXPECT_EQ(std::filesystem::path(text(locks->front())).parent_path(), lockFolder());
    }
  }
  EXPECT_EQ(editsSeen, 2u);
}

TEST_F(GitHubAttachmentUploaderTest, TheCallerHearsOfEachEditBeforeGhStarts) {
  // Told before the attaching edit and before the finishing one.
  std::vector<size_t> commandsBefore;
  GitHubAttachmentUploader::Options options;
  // Records how many commands had run when the caller was told, so the log position of each notice
  // can be checked.
  options.beforeEditing = [&] { commandsBefore.push_back(gh.log().size()); };
  expectOnePublishedBlock(publish(options));
  // Each time, the edit's own gh commands (its account's token, the edit)
  // are the next two.
  const std::vector<JSONValue> log = gh.log();
  ASSERT_EQ(commandsBefore.size(), 2u);
  for (const size_t count : commandsBefore) {
    ASSERT_LT(count + 1, log.size());
    // The notice comes just before the edit's token request and the edit itself, so nothing
    // between notice and edit was sent.
    EXPECT_EQ(commandLine(log[count])[1], "token");
    EXPECT_EQ(commandLine(log[count + 1])[1], "edit");
  }

  // A caller that cannot note it stops the publication before anything is
  // sent.
  gh.setPullRequest("octo/demo", 7, intro);
  const size_t assets = gh.assets().size();
  options.beforeEditing = [] { throw std::runtime_error("disk full"); };
  // An exception thrown from beforeEditing surfaces as invalidFiles, with no asset uploaded and
  // the description untouched.
  EXPECT_EQ(failure(options), GitHubCLIError(Code::invalidFiles));
  EXPECT_EQ(body(), intro);
  EXPECT_EQ(gh.assets().size(), assets);
  expectNoStagingLeft();
}

TEST_F(GitHubAttachmentUploaderTest, AnEmptyDescriptionTakesTheBlockWithoutSeparator) {
  gh.setPullRequest("octo/demo", 7, "");
  expectOnePublishedBlock(publish());
  // With nothing to follow, the submitted body is the staging block alone, without the blank line
  // separator.
  EXPECT_EQ(member(edits()[0], "bodyFile"), JSONValue(block().staging()));
  EXPECT_TRUE(body().starts_with(block().publishedStartMarker()));
}

/// One misbehaviour of gh or of others editing the pull request, what the
/// first call answers, and what a retry with the same arguments ends with.
struct FaultCase {
  std::string name;
  // Fault names with their settings, set on the fake before the first call and cleared before the
  // retry.
  std::vector<std::pair<std::string, JSONValue>> faults;
  /// Absent: the first call publishes despite the fault.
  std::optional<GitHubCLIError> first;
  /// Absent: the retry publishes one verified block; else the refusal.
  std::optional<Code> retry = std::nullopt;
  /// The gh command held until its own short limit runs out: the command's
  /// first words, how many such commands come before it, and the limit.
  /// Every other command keeps its normal limit.
  struct Held {
    std::string command;
    // How many matching commands run normally before the held one.
    int skip;
    std::chrono::seconds limit;
  };
  std::optional<Held> held = std::nullopt;
  /// Texts others wrote that the description must hold afterwards.
  std::vector<std::string> kept = {intro};
};

// Lets googletest print a case by its name rather than its bytes.
void PrintTo(const FaultCase &c, std::ostream *stream) { *stream << c.name; }

// Settings for a fault that fires once, after passing over skip matching occasions; occasion(1) on
// prViewFails hits the second reading, the read back after attaching.
JSONValue occasion(int skip, JSONValue settings = JSONValue::object()) {
  settings.set("skip", skip);
  settings.set("times", 1);
  return settings;
}

// File names as the errors list them; a failure after one of three stored reports the other two as
// not uploaded.
const std::vector<std::string> allFiles = {"before.png", "after.png", "clip.mov"};
const std::string note = "\n\nA reviewer's note.";

// Fields in order are name, faults, first answer, retry outcome, held command and kept texts;
// readings are counted from zero as first reading, read back, reading before finishing, and read
// back after finishing, matching the four pr view commands of a normal run.
const FaultCase faultCases[] = {
    {"AttachFailsAfterOneOfThree",
     {{"editFailsAfterAttachments", occasion(0, JSONValue::object({{"count", 1}}))}},
     GitHubCLIError::uploadIncomplete({"after.png", "clip.mov"},
                                      "failed to upload ./media/2-after.png: HTTP 502")},
    {"AttachFailsBeforeTheFirstFile",
     {{"editFailsAfterAttachments", occasion(0, JSONValue::object({{"count", 0}}))}},
     GitHubCLIError::uploadIncomplete(allFiles, "failed to upload ./media/1-before.png: HTTP 502")},
    {"EditStoresEverythingThenFails",
     {{"editFailsAfterAttachments", occasion(0, JSONValue::object({{"count", 3}}))}},
     std::nullopt},
    {"EditFailsAndChangesNothing",
     {{"editFails", occasion(0)}},
     GitHubCLIError::uploadFailed(allFiles, "HTTP 502: Server Error")},
    {"EditExitsZeroAndStoresNothing",
     {{"editStoresNothing", occasion(0)}},
     GitHubCLIError::publicationUnverified("")},
    {"FinishingEditExitsZeroAndStoresNothing",
     {{"editStoresNothing", occasion(1)}},
     GitHubCLIError::publicationUnverified("")},
    {"SomeoneAddsANoteAfterTheAttachEdit",
     {{"foreignEditAfterEdit", occasion(0, JSONValue::object({{"append", note}}))}},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {intro, note}},
    {"SomeoneAddsANoteBeforeFinishing",
     {{"foreignEditAfterView", occasion(1, JSONValue::object({{"append", note}}))}},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {intro, note}},
    {"SomeoneAddsALineAboveAfterTheLastEdit",
     {{"foreignEditAfterEdit", occasion(1, JSONValue::object({{"prepend", "Above.\n"}}))}},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {"Above.\n" + intro}},
    {"SomeoneRewritesTheDescriptionAfterTheAttachEdit",
     {{"foreignEditAfterEdit", occasion(0, JSONValue::object({{"body", "Rewritten."}}))}},
     GitHubCLIError::publicationUnverified(""),
     std::nullopt,
     std::nullopt,
     {"Rewritten."}},
    {"StrayUploadLines",
     {{"strayUploads", occasion(0)}},
     GitHubCLIError::publicationConflict(PublicationConflict::strayUploadAfterEdit),
     Code::publicationConflict},
    {"FirstReadingFails",
     {{"prViewFails", occasion(0)}},
     GitHubCLIError::pullRequestUnreadable("HTTP 502: Server Error")},
    {"ReadBackAfterAttachingFails",
     {{"prViewFails", occasion(1)}},
     GitHubCLIError::publicationUnverified("")},
    {"ReadingBeforeFinishingFails",
     {{"prViewFails", occasion(2)}},
     GitHubCLIError::publicationUnverified("")},
    {"ReadBackAfterFinishingFails",
     {{"prViewFails", occasion(3)}},
     GitHubCLIError::publicationUnverified("")},
    {"GhWritesLinks", {{"attachmentForm", JSONValue::object({{"form", "link"}})}}, std::nullopt},
    {"GhWritesBareAddresses",
     {{"attachmentForm", JSONValue::object({{"form", "bare"}})}},
     std::nullopt},
    {"GhWritesHTMLImageTags",
     {{"attachmentForm", JSONValue::object({{"form", "html"}})}},
     GitHubCLIError::publicationConflict(PublicationConflict::unexpectedPendingLine),
     Code::publicationConflict},
    {"AttachEditNeverAnswers",
     {{"delay", occasion(0, JSONValue::object({{"seconds", 600}, {"command", "pr edit 7"}}))}},
     GitHubCLIError(Code::commandTimedOut),
     std::nullopt,
     FaultCase::Held{"pr edit 7", 0, 1s}},
    // The held edit must store before its limit: the one limit here that a
    // loaded machine could run into, so it is ample.
    {"AttachEditHangsAfterStoring",
     {{"delay", occasion(0, JSONValue::object(
                                {{"seconds", 600}, {"command", "pr edit 7"}, {"when", "after"}}))}},
     std::nullopt,
     std::nullopt,
     FaultCase::Held{"pr edit 7", 0, 10s}},
    {"ReadBackNeverAnswers",
     {{"delay", occasion(1, JSONValue::object({{"seconds", 600}, {"command", "pr view"}}))}},
     GitHubCLIError::publicationUnverified(""),
     std::nullopt,
     FaultCase::Held{"pr view", 1, 1s}},
};

class GitHubAttachmentUploaderFaultTest : public GitHubAttachmentUploaderTest,
                                          public ::testing::WithParamInterface<FaultCase> {};

TEST_P(GitHubAttachmentUploaderFaultTest, AnswersRightlyAndARetryConverges) {
  const FaultCase &c = GetParam();
  // Only the held command gets the short limit, so the delay fault trips the timeout on that one
  // command.
  if (c.held)
    limitOverride = limitForOne(c.held->command, c.held->skip, c.held->limit);
  for (const auto &[name, settings] : c.faults)
    gh.setFault(name, settings);

  // Text added by others must survive both the failed call and the retry, e.g. the reviewer's note
  // appended mid-publication.
  auto expectKept = [&] {
    for (const std::string &text : c.kept)
      EXPECT_NE(body().find(text), std::string::npos) << text;
  };
  std::optional<GitHubAttachmentUploadResult> result;
  const std::optional<GitHubCLIError> first = gitHubFailure([&] { result = publish(); });
  EXPECT_EQ(first, c.first);
  expectKept();
  expectNoStagingLeft();
  // A case whose first call succeeds needs no retry; the published block is checked and the test
  // ends.
  if (!first) {
    expectOnePublishedBlock(*result);
    return;
  }

  // The retry runs against a healthy gh, so it shows whether the description and assets left by
  // the fault let a publication finish.
  for (const auto &[name, settings] : c.faults)
    gh.clearFault(name);
  const std::optional<GitHubCLIError> retry = gitHubFailure([&] { result = publish(); });
  // Only the error code is compared for the retry, since its message may differ from the first
  // answer.
  EXPECT_EQ(retry ? std::optional(retry->code()) : std::nullopt, c.retry);
  expectKept();
  if (!retry)
    expectOnePublishedBlock(*result);
  else
    EXPECT_EQ(block().published(body()), std::nullopt);
  expectNoStagingLeft();
}

INSTANTIATE_TEST_SUITE_P(Faults, GitHubAttachmentUploaderFaultTest, ::testing::ValuesIn(faultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &param) {
                           // Each instance is named by its case, such as
                           // Faults/AnswersRightlyAndARetryConverges/StrayUploadLines.
                           return param.param.name;
                         });

TEST_F(GitHubAttachmentUploaderTest, ARetryAttachesOnlyTheMissingFiles) {
  // Two of three files are stored before the edit fails, leaving clip.mov as the only one missing.
  gh.setFault("editFailsAfterAttachments", JSONValue::object({{"count", 2}, {"times", 1}}));
  EXPECT_EQ(failure(), GitHubCLIError::uploadIncomplete(
                           {"clip.mov"}, "failed to upload ./media/3-clip.mov: HTTP 502"));
  const GitHubAttachmentUploadResult result = publish();
  EXPECT_FALSE(result.reusedExistingPublication);
  expectOnePublishedBlock(result);
  const std::vector<JSONValue> submitted = edits();
  // Three edits: the failed attaching one, the retry's attaching one, and the finishing one.
  ASSERT_EQ(submitted.size(), 3u);
  // The retry sends clip.mov alone and reuses the two assets already stored.
  EXPECT_EQ(attachmentCount(submitted[1]), 1u);
  // The pending body keeps clip.mov as an image line for gh to fill in.
  EXPECT_NE(text(member(submitted[1], "bodyFile")).find("![](./media/3-clip.mov)"),
            std::string::npos);
  EXPECT_EQ(attachmentCount(submitted[2]), 0u);
  // Three assets in all means nothing was uploaded twice.
  EXPECT_EQ(gh.assets().size(), 3u);
}

TEST_F(GitHubAttachmentUploaderTest, ADescriptionSavedWithCRLFStillResumes) {
  gh.setPullRequest("octo/demo", 7, "Fixes the header.\r\n\r\n- [x] tested");
  // One file is stored before the failure, so the description keeps a pending block to resume.
  gh.setFault("editFailsAfterAttachments", JSONValue::object({{"count", 1}, {"times", 1}}));
  ASSERT_TRUE(failure());
  // Someone saves the description in the browser: every line ends in CR LF.
  std::string crlf;
  // Every line feed in the saved description becomes CR LF, as a browser save would leave it.
  for (char c : body())
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  gh.setPullRequest("octo/demo", 7, crlf);
  const GitHubAttachmentUploadResult result = publish();
  expectOnePublishedBlock(result);
  // The description is written back with line feeds, the text kept.
  EXPECT_TRUE(body().starts_with(intro + "\n\n")) << body();
  // No carriage return is left anywhere after the uploader rewrites the description.
  EXPECT_EQ(body().find('\r'), std::string::npos);
  EXPECT_EQ(gh.assets().size(), 3u);
}

TEST_F(GitHubAttachmentUploaderTest, RefusesWhatItMustNotTouch) {
  // A pending block of another upload, with a fingerprint of 64 'b's, which this upload must not
  // take over.
  const std::string otherPending =
      "<!-- kestrova-media:" + std::string(64, 'b') +
      ":pending -->\n\n![](./media/1-x.png)\n\n<!-- kestrova-media:" + std::string(64, 'b') +
      ":end -->";
  struct Case {
    std::string description;
    GitHubAttachmentUploader::Options options;
    std::optional<Code> failure;
  };
  // Each description triggers one refusal: resumeOnly with no block to resume, another upload's
  // pending block, a lone start marker, a staged path written by someone else, plainly or with the
  // slash encoded, a fingerprint other than the expected one, and text already past the length
  // limit.
  const Case cases[] = {
      {intro, {.resumeOnly = true}, Code::publicationConflict},
      {intro + "\n\n" + otherPending, {}, Code::unfinishedPublication},
      {intro + "\n\n<!-- kestrova-media:00ff:start -->", {}, Code::unfinishedPublication},
      {intro + "\n\nsee media/2-after.png", {}, Code::referenceConflict},
      {intro + "\n\nsee media%2F3-clip.mov", {}, Code::referenceConflict},
      {intro, {.expectedFingerprint = std::string(64, '0')}, Code::previewChanged},
      {std::string(65100, 'x'), {}, Code::descriptionTooLong},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description.substr(0, 80));
    gh.setPullRequest("octo/demo", 7, c.description);
    const std::optional<GitHubCLIError> error = failure(c.options);
    EXPECT_EQ(error ? std::optional(error->code()) : std::nullopt, c.failure);
    // A refused call leaves the description exactly as it was.
    EXPECT_TRUE(body() == c.description);
    expectNoStagingLeft();
  }
  // Across all refused cases, not one edit was made nor one file uploaded.
  EXPECT_TRUE(edits().empty());
  EXPECT_TRUE(gh.assets().empty());

  // Another upload's finished block is no obstacle.
  const std::string otherPublished =
      "<!-- kestrova-media:" + std::string(64, 'b') +
      ":published -->\nx\n<!-- kestrova-media:" + std::string(64, 'b') + ":end -->";
  gh.setPullRequest("octo/demo", 7, otherPublished);
  const GitHubAttachmentUploadResult result = publish();
  // The new block is appended after the other upload's block, separated by a blank line.
  EXPECT_TRUE(body().starts_with(otherPublished + "\n\n" + block().publishedStartMarker()));
  EXPECT_EQ(block().published(body()), result.urls);
}

TEST_F(GitHubAttachmentUploaderTest, LengthIsCheckedOnTheLongerOfTheTwoDescriptions) {
  // Fifty recordings: the block submitted with the files, where the CLI
  // writes an image line with an address per file, is longer than the final
  // one, where each recording is its bare address.
  files.clear();
  markdown.clear();
  // Fifty recordings, each referenced as a bare staged path on its own paragraph.
  for (int i = 1; i <= 50; ++i) {
    files.push_back(media.path() / ("v" + std::to_string(i) + ".mp4"));
    writeFile(files.back(), "movie " + std::to_string(i));
    markdown += (i > 1 ? "\n\n./media/" : "./media/") + std::to_string(i) + "-v" +
                std::to_string(i) + ".mp4";
  }
  const PublicationBlock estimate = block();
  // Both forms are sized with every reference replaced by a placeholder asset address, so the
  // lengths stand for what the description will hold once uploaded.
  std::string placeholders = markdown, submitted = estimate.staging();
  for (const std::string &reference : estimate.references) {
    placeholders.replace(placeholders.find(reference), reference.size(),
                         PublicationBlock::placeholderAsset());
    submitted.replace(submitted.find(reference), reference.size(),
                      PublicationBlock::placeholderAsset());
  }
  const size_t finalLength = estimate.final(placeholders).size(), pendingLength = submitted.size();
  // The premise of the test: the pending form with its image lines is longer than the final form.
  ASSERT_GT(pendingLength, finalLength);

  // The final description would be exactly as long as GitHub allows.
  gh.setPullRequest("octo/demo", 7, std::string(65536 - 2 - finalLength, 'x'));
  EXPECT_EQ(failure(), GitHubCLIError::descriptionTooLong(65536));
  EXPECT_TRUE(edits().empty());
  EXPECT_TRUE(gh.assets().empty());

  // Sized so that the longer pending form fits exactly, which lets the publication go through.
  gh.setPullRequest("octo/demo", 7, std::string(65536 - 2 - pendingLength, 'x'));
  const GitHubAttachmentUploadResult result = publish();
  EXPECT_EQ(result.urls.size(), 50u);
  EXPECT_EQ(block().published(body()), result.urls);
}

TEST_F(GitHubAttachmentUploaderTest, AttachedFilesWithATooLongFinalDescriptionStayPending) {
  // 65301 characters appended by someone else after the attaching edit push the final description
  // over the limit.
  const std::string longNote = "\n" + std::string(65300, 'n');
  gh.setFault("foreignEditAfterEdit", JSONValue::object({{"append", longNote}, {"times", 1}}));
  EXPECT_EQ(failure(), GitHubCLIError::stagedDescriptionTooLong(65536));
  // The block is left pending with every asset address recorded, none missing.
  const std::optional<PublicationBlock::Pending> pending = block().pending(body());
  ASSERT_TRUE(pending);
  EXPECT_EQ(std::count(pending->assets.begin(), pending->assets.end(), std::nullopt), 0);
  // Once the description is shortened, a retry finishes without uploading.
  std::string shortened = body();
  // Cutting the note restores a description the final block fits in.
  shortened.erase(shortened.find(longNote));
  gh.setPullRequest("octo/demo", 7, shortened);
  const GitHubAttachmentUploadResult result = publish();
  EXPECT_FALSE(result.reusedExistingPublication);
  expectOnePublishedBlock(result);
  // Still three assets: finishing reused the stored ones.
  EXPECT_EQ(gh.assets().size(), 3u);
}

TEST_F(GitHubAttachmentUploaderTest, OnePublicationPerPullRequestInAProcess) {
  // Pauses the first publication at its first reading, while it holds its turn on the pull
  // request.
  const FakeGitHubHold hold = gh.hold("pr view");
  std::optional<GitHubAttachmentUploadResult> first;
  std::thread publishing([&] { first = publish(); });
  hold.waitUntilReached();
  const size_t commands = gh.log().size();
  // A second call in the same process is refused at once, before running any gh command.
  EXPECT_EQ(failure(), GitHubCLIError(Code::publicationInProgress));
  EXPECT_EQ(gh.log().size(), commands);
  hold.release();
  publishing.join();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->reusedExistingPublication);
  // Once the first finishes, a later call finds its block and reuses it.
  EXPECT_TRUE(publish().reusedExistingPublication);
}

TEST_F(GitHubAttachmentUploaderTest, ProcessesTakeTurnsOnAPullRequest) {
  // Another process holds the lock of this pull request (its address in
  // lower case names the file).
  const std::string address = "https://github.com/octo/demo/pull/7";
  // The lock file is named after the SHA-256 of the lower-case pull request address.
  Sha256 hasher;
  hasher.update(address.data(), address.size());
  std::filesystem::create_directories(lockFolder());
  const std::filesystem::path lockFile =
      lockFolder() / ("pr-" + Sha256::hex(hasher.finish()) + ".lock");
  // A separate open file description, so flock here conflicts with the uploader's own even within
  // one process.
  const int other = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  std::optional<GitHubAttachmentUploadResult> result;
  std::thread publishing([&] {
    const auto runner = gh.runner();
    // Owner and repository in mixed case must still map to the same lock file.
    const GitHubAttachmentUpload upload(GitHubPullRequestTarget::parse("Octo/DEMO#7"), files,
                                        markdown);
    result = GitHubAttachmentUploader(*runner, stagingRoot(), lockFolder()).upload(upload, {});
  });
  auto hasRead = [&] {
    for (const std::vector<std::string> &arguments : gh.commandLines())
      if (arguments[0] == "pr" && arguments[1] == "view")
        return true;
    return false;
  };
  // The account is chosen; then the publication waits for its turn.
  while (gh.commandLines().size() < 4)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The 300 ms wait gives a publication that ignored the lock time to start reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(hasRead());
  ::close(other);
  publishing.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(hasRead());
}

TEST_F(GitHubAttachmentUploaderTest, ChecksTheCLIAndTheAccountFirst) {
  // A gh whose edit help lacks --attach is refused as unsupported before any account is looked at.
  gh.setFault("editHelpWithoutAttach");
  EXPECT_EQ(failure(), GitHubCLIError(Code::unsupportedCLI));
  gh.clearFault("editHelpWithoutAttach");
  EXPECT_EQ(failure({.account = "nobody"}), GitHubCLIError::accountNotFound("nobody"));
  gh.addAccount(FakeGitHubAccount("Reader").inactive());
  // The lookup ignores case, so "reader" finds Reader, but that account has no push permission on
  // octo/demo.
  EXPECT_EQ(failure({.account = "reader"}), GitHubCLIError(Code::noAccountWithAccess));
  EXPECT_TRUE(edits().empty());

  gh.addAccount(FakeGitHubAccount("Carol").inactive());
  gh.setPermission("carol", "octo/demo", true);
  const GitHubAttachmentUploadResult result = publish({.account = "CAROL"});
  // Chosen as "CAROL", the account is reported with its stored spelling.
  EXPECT_EQ(result.account, "Carol");
  for (const JSONValue &edit : edits())
    EXPECT_EQ(member(edit, "tokenAccount"), JSONValue("Carol"));
}

TEST_F(GitHubAttachmentUploaderTest, CancellationStopsBeforeAnythingIsSent) {
  std::stop_source stop;
  // The stop is requested before the call, so it is cancelled before the first gh command.
  stop.request_stop();
  EXPECT_THROW(publish({.cancellation = stop.get_token()}), CancellationError);
  EXPECT_TRUE(gh.log().empty());
  expectNoStagingLeft();
}

TEST_F(GitHubAttachmentUploaderTest, ReportsEachStage) {
  std::vector<std::string> messages;
  publish({.progress = [&](std::string_view message) { messages.emplace_back(message); }});
  // One message per stage, in the order the stages run.
  EXPECT_EQ(messages, (std::vector<std::string>{"Staging 3 files", "Choosing the account",
                                                "Reading the pull request", "Attaching 3 files",
                                                "Publishing the media block"}));
}

TEST_F(GitHubAttachmentUploaderTest, StagesPrivateCopiesWithinTheSizeLimits) {
  // A name with a space and upper-case letters, and a large video, to check renaming and the
  // separate size limits.
  const std::filesystem::path image = media.path() / "Big Shot.PNG",
                              video = media.path() / "long.webm";
  writeFile(image, "");
  // Exactly 10 MiB, which the image check accepts.
  std::filesystem::resize_file(image, 10 * 1048576);
  writeFile(video, "");
  // Exactly 100 MiB, which the video check accepts.
  std::filesystem::resize_file(video, 100 * 1048576);
  const std::filesystem::path link = media.path() / "link.gif";
  // A symlink, to check that its target's content is copied rather than the link.
  std::filesystem::create_symlink(files[0], link);

  std::optional<ScratchFolder> staged =
      GitHubAttachmentUploader::stage({image, video, link}, stagingRoot());
  const std::filesystem::path folder = staged->path();
  EXPECT_EQ(folder.parent_path(), stagingRoot());
  const std::string name = folder.filename().string();
  EXPECT_TRUE(name.starts_with("upload-")) << name;
  // The folder is "upload-" followed by an upper-case UUID; the 7 skips that prefix.
  EXPECT_EQ(Uuid::parse(name.substr(7)).value_or(Uuid{}).uppercased(), name.substr(7));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Big Shot.PNG is staged as 1-big-shot.png: numbered, lower case, space turned into a hyphen.
  EXPECT_EQ(std::filesystem::file_size(folder / "media/1-big-shot.png"), 10u * 1048576);
  EXPECT_EQ(std::filesystem::file_size(folder / "media/2-long.webm"), 100u * 1048576);
  EXPECT_EQ(readFile(folder / "media/3-link.gif"), "before pixels");
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "media/3-link.gif"));
  // Dropping the ScratchFolder removes the staged folder and its copies.
  staged.reset();
  EXPECT_FALSE(std::filesystem::exists(folder));

  // One byte over 10 MiB, which is refused with the 10 MB image limit.
  std::filesystem::resize_file(image, 10 * 1048576 + 1);
  writeFile(media.path() / "empty.png", "");
  std::filesystem::create_directory(media.path() / "folder.png");
  struct Case {
    std::filesystem::path file;
    GitHubCLIError error;
  };
  // Too large, empty, a folder and a missing file; each is refused, with only the oversize one
  // naming the file.
  const Case cases[] = {
      {image, GitHubCLIError::fileTooLarge("Big Shot.PNG", 10)},
      {media.path() / "empty.png", GitHubCLIError(Code::invalidFiles)},
      {media.path() / "folder.png", GitHubCLIError(Code::invalidFiles)},
      {media.path() / "missing.png", GitHubCLIError(Code::invalidFiles)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(gitHubFailure([&] {
                // Each bad file is staged after a good one, so the check covers removal of a
                // staging folder already holding a copy.
                GitHubAttachmentUploader::stage({files[0], c.file}, stagingRoot());
              }),
              c.error);
    expectNoStagingLeft();
  }
}

} // namespace
} // namespace kestrova::test
