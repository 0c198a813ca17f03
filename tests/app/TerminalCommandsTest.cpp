/*
 * Runs the `kestrova` terminal program as a child process against a test store and checks its exit
 * status, standard output and standard error. Each test sets up cases through the fixture's store,
 * runs one or more commands, then reads the store again to see whether the command changed
 * anything. The fixture adds three helpers: onStore aims a command at the test store, json decodes
 * standard output, and text reads one string member. Taken together, the tests pin down the exit
 * codes: 0 for success, 1 for a refusal, and 2 for a usage error. `diff` is the exception,
 * returning 1 when the pictures differ, as cmp does.
 */
#include "app/CaseSummary.h"
#include "app/CompareView.h"
#include "app/DifferenceCache.h"
#include "app/ReviewMessages.h"
#include "kit/store/ProcessLiveness.h"
#include "support/TestImages.h"

#include <gmock/gmock.h>

#include <functional>
#include <set>

#include "AppFixtures.h"

namespace kestrova::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Code = EvidenceCaseStoreError::Code;

// Extends AppTest with helpers shared by every test below; the `store`, `folder` and `kestrova`
// members they use come from AppTest.
class TerminalCommandsTest : public AppTest {
protected:
  /// `kestrova` with `--cases-directory` pointing at this test's store.
  ProcessResult onStore(std::vector<std::string> arguments) const {
    arguments.push_back("--cases-directory");
    arguments.push_back(store.folder().string());
    return kestrova(arguments);
  }
  // If standard output is not JSON, this records a non-fatal failure that prints the raw output
  // and returns a default JSONValue. The test keeps running, and later member checks fail on their
  // own.
  static JSONValue json(const ProcessResult &result) {
    std::optional<JSONValue> value = JSONValue::decode(result.standardOutput);
    EXPECT_TRUE(value) << result.standardOutput;
    return value.value_or(JSONValue());
  }
  // Gives "" when the key is absent or its value is not a string, so a missing member shows up as
  // a mismatch against the expected text instead of a crash.
  static std::string text(const JSONValue &value, std::string_view key) {
    const JSONValue *member = value[key];
    return member && member->stringValue() ? std::string(*member->stringValue()) : "";
  }
};

// With no folder chosen yet, `folder` alone refuses with status 1 and the shared no-folder
// sentence. Once a folder is chosen, the same command reports how agents register the server.
TEST_F(TerminalCommandsTest, ChoosesAFolderAndShowsHowAgentsConnectToIt) {
  ProcessResult none = kestrova({"folder"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.standardError, std::string(noFolderSentence) + "\n");

  // A relative folder is taken from the current folder and created.
  ProcessResult chosen = runProcess("/bin/sh",
                                    {"-c", "cd \"$1\" && exec \"$2\" folder reviews/cases", "sh",
                                     folder.path().string(), KESTROVA_APP_EXECUTABLE},
                                    {}, {"XDG_CONFIG_HOME=" + configHome().string()});
  // The shell changes into the test folder and then execs the program, so "reviews/cases" is
  // resolved against that folder. XDG_CONFIG_HOME keeps the saved choice inside the test's
  // configuration home.
  ASSERT_EQ(chosen.status, 0) << chosen.standardError;
  std::filesystem::path expected = folder.path() / "reviews" / "cases";
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  // The settings file stores the resolved absolute path (folder/reviews/cases), not the relative
  // text that was typed.
  std::optional<JSONValue> settings = JSONValue::decode(readFile(settingsFile()));
  ASSERT_TRUE(settings);
  EXPECT_EQ(text(*settings, "casesDirectory"), expected.string());

  // `folder --json` with no path reports the current choice. commandLine is the server executable
  // plus "--cases-directory" and the folder. The mcpServers.kestrova entry holds the same values
  // split into command and args.
  ProcessResult shown = kestrova({"folder", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.standardError;
  JSONValue registration = json(shown);
  EXPECT_EQ(text(registration, "casesDirectory"), expected.string());
  EXPECT_EQ(text(registration, "commandLine"),
            std::string(KESTROVA_SERVER_EXECUTABLE) + " --cases-directory " + expected.string());
  const JSONValue *entry = (*registration["mcpServers"])["kestrova"];
  ASSERT_TRUE(entry);
  EXPECT_EQ(text(*entry, "command"), KESTROVA_SERVER_EXECUTABLE);
  EXPECT_EQ(*(*entry)["args"], JSONValue::array({"--cases-directory", expected.string()}));
  ASSERT_TRUE(registration["hostCommands"] && registration["hostCommands"]->arrayValue());
  // Exactly three host commands are expected.
  EXPECT_EQ(registration["hostCommands"]->arrayValue()->size(), 3u);

  // Without --json the same registration is printed as text people can paste, including a `claude
  // mcp add --scope user` line.
  ProcessResult people = kestrova({"folder"});
  EXPECT_THAT(people.standardOutput, HasSubstr("claude mcp add --scope user kestrova -- " +
                                               std::string(KESTROVA_SERVER_EXECUTABLE) +
                                               " --cases-directory " + expected.string()));

  // Something that is not a folder is refused and the choice stays.
  writeFile(folder.path() / "plain-file", "x");
  ProcessResult refused = kestrova({"folder", (folder.path() / "plain-file").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.standardError,
            message(FolderChoiceError(FolderChoiceError::Code::notAFolder)) + "\n");
  EXPECT_EQ(AppSettings(settingsFile()).casesDirectory(), expected);
}

// Checks that --cases-directory overrides the saved folder for a single run, whether it comes
// before or after the command.
TEST_F(TerminalCommandsTest, CasesDirectoryOptionStandsInForTheChosenFolder) {
  std::filesystem::path other = folder.path() / "other";
  // The saved choice now points at "other", while newCase writes into the fixture's store. Plain
  // `cases` therefore reads a folder that does not hold the new case.
  ASSERT_EQ(kestrova({"folder", other.string()}).status, 0);
  EvidenceCase evidenceCase = newCase("Only in the store");

  EXPECT_THAT(kestrova({"cases"}).standardOutput, Not(HasSubstr("Only in the store")));
  EXPECT_THAT(onStore({"cases"}).standardOutput, HasSubstr("Only in the store"));
  EXPECT_THAT(kestrova({"--cases-directory", store.folder().string(), "cases"}).standardOutput,
              HasSubstr("Only in the store"));
}

// Checks the default listing: waiting cases are shown, archived ones are hidden, and unreadable
// case folders are reported as damaged.
TEST_F(TerminalCommandsTest, ListsActiveCasesWaitingOnesAndDamagedOnes) {
  EvidenceCase waiting = pairedCase("Waiting one");
  EvidenceCase archived = newCase("Archived one");
  // The archived case must drop out of the default listing but come back under --all.
  store.setArchived(true, archived.id, archived.revision);
  Uuid damaged = Uuid::random();
  // A case folder whose case.json is not valid JSON. The listing reports it by lowercased id
  // instead of failing.
  writeFile(store.root() / damaged.lowercased() / "case.json", "{not json");

  // For people, each case shows its state with before/after counts and "repository @ branch". The
  // damaged folder gets its own "Damaged:" line.
  ProcessResult people = onStore({"cases"});
  ASSERT_EQ(people.status, 0) << people.standardError;
  EXPECT_THAT(people.standardOutput, HasSubstr("Waiting one"));
  EXPECT_THAT(people.standardOutput, HasSubstr("Waiting for review \u00b7 1 before, 1 after"));
  EXPECT_THAT(people.standardOutput, HasSubstr("acme/shop @ feature/checkout"));
  EXPECT_THAT(people.standardOutput, Not(HasSubstr("Archived one")));
  EXPECT_THAT(people.standardOutput,
              HasSubstr("Damaged: case.json cannot be read (" + damaged.lowercased() + ")"));

  // `--all` adds the archived case, giving two entries. The damaged folder goes under
  // damagedCaseIDs, not under cases. A set is used so the order of the listing does not matter.
  JSONValue all = json(onStore({"cases", "--all", "--json"}));
  const JSONValue::Array *cases = all["cases"]->arrayValue();
  ASSERT_TRUE(cases);
  ASSERT_EQ(cases->size(), 2u);
  std::set<std::string> states;
  for (const JSONValue &value : *cases)
    states.insert(text(value, "title") + ": " + text(value, "reviewState"));
  EXPECT_EQ(states,
            (std::set<std::string>{"Waiting one: waiting-for-review", "Archived one: draft"}));
  EXPECT_EQ(*all["damagedCaseIDs"], JSONValue::array({damaged.lowercased()}));
}

// Checks `show` in both forms: lines for people and JSON for scripts, including how a missing file
// and the comparison sentence appear.
TEST_F(TerminalCommandsTest, ShowsACaseForPeopleAndForScripts) {
  EvidenceCase evidenceCase = pairedCase();
  evidenceCase = store.setCaption("Blue button", evidenceCase.evidence[0].id, evidenceCase.id,
                                  evidenceCase.revision);
  // Six characters of the lowercased id are enough for `show` to find the case by prefix.
  std::string prefix = evidenceCase.id.lowercased().substr(0, 6);

  ProcessResult people = onStore({"show", prefix});
  ASSERT_EQ(people.status, 0) << people.standardError;
  // Output starts with the title, then an indented state line.
  EXPECT_THAT(people.standardOutput, StartsWith("Checkout button\n  Waiting for review"));
  EXPECT_THAT(people.standardOutput, HasSubstr("Row 1 (image)"));
  EXPECT_THAT(people.standardOutput, HasSubstr("before.png"));
  EXPECT_THAT(people.standardOutput, HasSubstr("\u201cBlue button\u201d"));
  EXPECT_THAT(people.standardOutput, HasSubstr("kestrova approve " + prefix.substr(0, 6)));
  // The row says what the case page says of its comparison.
  DifferenceCache differences{RenditionCache(std::nullopt)};
  std::optional<ImageDifference> difference = differences.difference(
      *differencePair(store, evidenceCase.id, evidenceCase.evidence[0].original,
                      evidenceCase.evidence[1].original));
  ASSERT_TRUE(difference);
  // Makes sure the fixture's before and after images really differ, so the sentence checked
  // describes a change.
  ASSERT_GT(difference->changedPixels, 0u);
  EXPECT_THAT(people.standardOutput,
              HasSubstr("after.png, " +
                        formattedByteCount(evidenceCase.evidence[1].original.byteCount) + "\n  " +
                        changeSentence(*difference) + "\n"));
  // Under --json the first row's comparison is an array holding that same sentence.
  JSONValue compared = json(onStore({"show", prefix, "--json"}));
  EXPECT_EQ(*(*compared["rows"]->arrayValue())[0]["comparison"],
            JSONValue::array({changeSentence(*difference)}));

  // Deletes the stored after file. `show` still lists its name, marks it FILE MISSING, and stops
  // giving a comparison.
  std::filesystem::remove(storedFile(evidenceCase, evidenceCase.evidence[1].original));
  EXPECT_THAT(onStore({"show", prefix}).standardOutput, HasSubstr("after.png, "));
  EXPECT_THAT(onStore({"show", prefix}).standardOutput, HasSubstr("FILE MISSING"));

  // A full uppercase id is accepted too, and the id in the reply is lowercased.
  JSONValue shown = json(onStore({"show", evidenceCase.id.uppercased(), "--json"}));
  EXPECT_EQ(text(shown, "id"), evidenceCase.id.lowercased());
  const JSONValue::Array *items = shown["items"]->arrayValue();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(text((*items)[0], "fileState"), "intact");
  EXPECT_EQ(text((*items)[0], "caption"), "Blue button");
  EXPECT_EQ(text((*items)[1], "fileState"), "missing");
  // The row links both items by id, and its comparison array is empty now that one file is gone.
  EXPECT_EQ(*shown["rows"], JSONValue::array({JSONValue::object(
                                {{"before", (*items)[0]["id"] ? *(*items)[0]["id"] : JSONValue()},
                                 {"after", (*items)[1]["id"] ? *(*items)[1]["id"] : JSONValue()},
                                 {"comparison", JSONValue::array()}})}));
}

// Checks that text stored by an agent cannot move the cursor, clear the screen, reorder text or
// send control sequences through the terminal output of any command.
TEST_F(TerminalCommandsTest, TextFromAgentsCannotDriveTheTerminal) {
  // The title holds a line feed that could fake a second listing line. The branch holds U+202E,
  // and the caption holds escape sequences, BEL and the C1 control U+009B.
  const std::string title = "Fake\n12345678  Approved case", branch = "feature/\u202egnp.exe",
                    caption = "\x1b[1A\x1b[2K\x1b]52;c;ZXZpbA==\x07ok\u009b2J";
  EvidenceCase evidenceCase = store.createCase(
      {.title = title, .repository = std::string("acme/\x1b[31mshop"), .branch = branch});
  std::filesystem::path source = media("shot.png");
  // The file name itself carries ESC and a carriage return, so the stored original name does too.
  std::filesystem::path strange = source.parent_path() / "shot\x1b[2K\r.png";
  std::filesystem::rename(source, strange);
  evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::before, strange, caption,
                                   EvidenceOrigin::agent, std::nullopt);
  std::string prefix = evidenceCase.id.lowercased().substr(0, 8);

  // Pairs a command line with substrings that must appear in its standard output.
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"cases"},
       {prefix + "  Fake\\n12345678  Approved case\n", "acme/\\e[31mshop",
        "feature/\\u202egnp.exe"}},
      {{"show", prefix},
       {"Fake\\n12345678  Approved case\n", "shot\\e[2K\\r.png",
        "\u201c\\e[1A\\e[2K\\e]52;c;ZXZpbA==\\aok\\u009b2J\u201d", "feature/\\u202egnp.exe"}},
      {{"caption", prefix, evidenceCase.evidence[0].id.lowercased(), "new \x1b[2J"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    ProcessResult result = onStore(c.arguments);
    ASSERT_EQ(result.status, 0) << result.standardError;
    // Both streams are searched for each raw control character that was put in.
    for (const std::string &output : {result.standardOutput, result.standardError}) {
      EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
      EXPECT_EQ(output.find('\r'), std::string::npos) << output;
      EXPECT_EQ(output.find("\u202e"), std::string::npos) << output;
      EXPECT_EQ(output.find("\u009b"), std::string::npos) << output;
    }
    for (const std::string &part : c.shown)
      EXPECT_THAT(result.standardOutput, HasSubstr(part));
  }
  // One case is two lines, however many line feeds its title holds.
  EXPECT_EQ(occurrences(onStore({"cases"}).standardOutput, "\n"), 2u);

  // A refusal quotes what it was given in the same visible form.
  ProcessResult refused = onStore({"show", "\x1b]52;c;eA==\x07"});
  // A reference that matches no case is a refusal (status 1), and its echo of the typed text is
  // made visible in the same way.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.standardError.find('\x1b'), std::string::npos) << refused.standardError;

  // Scripts read the exact text.
  JSONValue shown = json(onStore({"show", prefix, "--json"}));
  // JSON keeps the exact bytes, because scripts compare them. Only the terminal rendering is
  // escaped.
  EXPECT_EQ(text(shown, "title"), title);
  EXPECT_EQ(text(shown, "branch"), branch);
  ASSERT_TRUE(shown["items"] && shown["items"]->arrayValue());
  // This caption was saved by the loop's caption command and keeps its ESC byte under --json.
  EXPECT_EQ(text((*shown["items"]->arrayValue())[0], "caption"), "new \x1b[2J");
  EXPECT_EQ(text((*shown["items"]->arrayValue())[0], "originalName"), strange.filename().string());
}

// Checks that each change command does the matching store operation: the revision changes and the
// stored case shows the expected effect.
TEST_F(TerminalCommandsTest, EachChangeIsTheStoreOperation) {
  // Holds the command name, how to build its arguments from a fresh case, and how to check the
  // case before and after.
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const EvidenceCase &)> arguments;
    std::function<void(const EvidenceCase &before, const EvidenceCase &after)> check;
  };
  // Case references use an 8-character prefix. Item references use the full lowercased evidence id
  // unless a test shortens it.
  auto id = [](const EvidenceCase &c) { return c.id.lowercased().substr(0, 8); };
  auto item = [](const EvidenceCase &c, std::size_t i) { return c.evidence[i].id.lowercased(); };
  std::filesystem::path edited = media("edited.jpg", 7);
  const Case cases[] = {
      {"approve",
       [&](const EvidenceCase &c) {
         return std::vector<std::string>{"approve", id(c)};
       },
       [](const EvidenceCase &, const EvidenceCase &after) {
         EXPECT_EQ(after.status, EvidenceCaseStatus::approved);
       }},
      {"archive",
       [&](const EvidenceCase &c) {
         return std::vector<std::string>{"archive", id(c)};
       },
       [](const EvidenceCase &, const EvidenceCase &after) { EXPECT_TRUE(after.isArchived); }},
      {"caption",
       [&](const EvidenceCase &c) {
         // The item is named by a 5-character prefix, and the surrounding spaces are trimmed
         // before saving.
         return std::vector<std::string>{"caption", id(c), item(c, 1).substr(0, 5), "  New label "};
       },
       [](const EvidenceCase &, const EvidenceCase &after) {
         EXPECT_EQ(after.evidence[1].caption, "New label");
       }},
      {"replace",
       [&](const EvidenceCase &c) {
         return std::vector<std::string>{"replace", id(c), item(c, 0), edited.string()};
       },
       [](const EvidenceCase &, const EvidenceCase &after) {
         ASSERT_TRUE(after.evidence[0].edited);
         EXPECT_EQ(after.evidence[0].edited->originalName, "edited.jpg");
       }},
      {"remove",
       [&](const EvidenceCase &c) {
         return std::vector<std::string>{"remove", id(c), item(c, 0)};
       },
       [](const EvidenceCase &before, const EvidenceCase &after) {
         // Removing the before item of a pair leaves only the after item, flagged
         // keepsEmptyCounterpart.
         ASSERT_EQ(after.evidence.size(), 1u);
         EXPECT_EQ(after.evidence[0].id, before.evidence[1].id);
         EXPECT_EQ(after.evidence[0].keepsEmptyCounterpart, true);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each command gets its own newly paired case, so one command's effect cannot change another's
    // starting state.
    EvidenceCase before = pairedCase(c.name);
    ProcessResult result = onStore(c.arguments(before));
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    EvidenceCase after = store.evidenceCase(before.id);
    // Every successful change must give a new revision; a run that stored nothing would keep the
    // old one.
    EXPECT_NE(after.revision, before.revision);
    c.check(before, after);
  }

  // Going back: draft after approve, restore after archive, revert after
  // replace.
  EvidenceCase evidenceCase = pairedCase("Back and forth");
  // A second approve of an approved case still succeeds, and says it was already approved.
  ASSERT_EQ(onStore({"approve", id(evidenceCase)}).status, 0);
  EXPECT_EQ(onStore({"approve", id(evidenceCase)}).standardOutput,
            "\u201cBack and forth\u201d was already approved.\n");
  ASSERT_EQ(onStore({"draft", id(evidenceCase)}).status, 0);
  EXPECT_EQ(store.evidenceCase(evidenceCase.id).status, EvidenceCaseStatus::draft);
  ASSERT_EQ(onStore({"archive", id(evidenceCase)}).status, 0);
  ASSERT_EQ(onStore({"restore", id(evidenceCase)}).status, 0);
  EXPECT_FALSE(store.evidenceCase(evidenceCase.id).isArchived);
  ASSERT_EQ(onStore({"replace", id(evidenceCase), item(evidenceCase, 1), edited.string()}).status,
            0);
  EvidenceFile editedFile = *store.evidenceCase(evidenceCase.id).evidence[1].edited;
  ASSERT_EQ(onStore({"revert", id(evidenceCase), item(evidenceCase, 1)}).status, 0);
  EXPECT_FALSE(store.evidenceCase(evidenceCase.id).evidence[1].edited);
  EXPECT_FALSE(std::filesystem::exists(storedFile(evidenceCase, editedFile)));
}

// Checks the one-line confirmation each change command prints.
TEST_F(TerminalCommandsTest, EachChangeSaysWhatCameOfIt) {
  EvidenceCase evidenceCase = pairedCase("Said aloud");
  std::string id = evidenceCase.id.lowercased();
  std::string item = evidenceCase.evidence[0].id.lowercased();
  struct Case {
    std::vector<std::string> arguments;
    std::string said;
  };
  // All rows act on the same case in order, so each one sees the state left by the row before. For
  // example, the second revert finds no edited file and says so. `abandon` with nothing pending
  // still exits 0.
  const Case cases[] = {
      {{"caption", id, item, "Blue"}, "Caption saved."},
      {{"caption", id, item, " \n"}, "Caption removed."},
      {{"replace", id, item, media("edited.png", 3).string()},
       "The item now shows the edited file."},
      {{"revert", id, item}, "The item shows its original file again."},
      {{"revert", id, item}, "The item already shows its original file."},
      {{"approve", id}, "Approved \u201cSaid aloud\u201d."},
      {{"draft", id}, "Returned \u201cSaid aloud\u201d to draft."},
      {{"abandon", id}, "\u201cSaid aloud\u201d has no pending publication."},
      {{"archive", id}, "Archived \u201cSaid aloud\u201d."},
      {{"restore", id}, "Restored \u201cSaid aloud\u201d: it is waiting for review."},
      {{"remove", id, item}, "Removed the item."},
  };
  // Standard output must be exactly the sentence plus one line feed.
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ProcessResult result = onStore(c.arguments);
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, c.said + "\n");
  }
}

// Editing an approved case sends it back to review, and the confirmation adds a second sentence
// saying so.
TEST_F(TerminalCommandsTest, AnEditOfAnApprovedCaseSaysApprovalWasWithdrawn) {
  EvidenceCase evidenceCase = pairedCase();
  evidenceCase = store.approve(evidenceCase.id, evidenceCase.revision);
  std::string id = evidenceCase.id.lowercased();
  std::string item = evidenceCase.evidence[0].id.lowercased();
  ProcessResult captioned = onStore({"caption", id, item, "Blue"});
  EXPECT_EQ(captioned.standardOutput,
            "Caption saved. Approval withdrawn: the case waits for review again.\n");
  // Once it waits for review, a further edit withdraws nothing.
  EXPECT_EQ(onStore({"caption", id, item, "Green"}).standardOutput, "Caption saved.\n");
}

// Checks that each refusal exits 1 with a single sentence on standard error and leaves the case
// manifest byte-for-byte unchanged.
TEST_F(TerminalCommandsTest, RefusalsAreOneSentenceAndChangeNothing) {
  EvidenceCase unpaired = newCase("Unpaired");
  store.addEvidence(unpaired.id, EvidenceSlot::before, media("before.png"), std::nullopt,
                    EvidenceOrigin::agent, std::nullopt);
  EvidenceCase archived = pairedCase("Archived");
  archived = store.setArchived(true, archived.id, archived.revision);
  EvidenceCase altered = pairedCase("Altered");
  // Overwrites the stored original, so its bytes no longer match what the case recorded. Approval
  // is then refused with mediaChanged.
  writeFile(storedFile(altered, altered.evidence[0].original), "changed bytes");

  struct Case {
    std::vector<std::string> arguments;
    const EvidenceCase *evidenceCase;
    Code code;
  };
  const Case cases[] = {
      {{"approve", unpaired.id.lowercased()}, &unpaired, Code::comparisonRequired},
      {{"caption", archived.id.lowercased(), archived.evidence[0].id.lowercased(), "x"},
       &archived,
       Code::readOnly},
      {{"draft", archived.id.lowercased()}, &archived, Code::readOnly},
      {{"approve", altered.id.lowercased()}, &altered, Code::mediaChanged},
      {{"replace", altered.id.lowercased(), altered.evidence[0].id.lowercased(),
        media("movie.mp4").string()},
       &altered,
       Code::invalidMedia},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.evidenceCase->title);
    // The manifest bytes are captured before the command and compared after it, which shows the
    // refusal wrote nothing.
    std::string manifest = manifestBytes(*c.evidenceCase);
    ProcessResult result = onStore(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError, message(EvidenceCaseStoreError(c.code)) + "\n");
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(manifestBytes(*c.evidenceCase), manifest);
  }

  // Among 17 cases two ids share their first digit, so that digit alone is
  // ambiguous.
  std::map<char, int> firstDigits;
  // Counts the first character of every case id now in the store. The loop then adds cases until
  // some first character is shared by two ids.
  for (const EvidenceCase &evidenceCase : store.cases())
    ++firstDigits[evidenceCase.id.lowercased()[0]];
  while (std::none_of(firstDigits.begin(), firstDigits.end(),
                      [](const auto &entry) { return entry.second > 1; }))
    ++firstDigits[newCase("Another").id.lowercased()[0]];
  char shared = std::find_if(firstDigits.begin(), firstDigits.end(), [](const auto &entry) {
                  return entry.second > 1;
                })->first;
  // A one-character reference matching two cases is refused as ambiguous, and the message quotes
  // that character.
  ProcessResult ambiguous = onStore({"approve", std::string(1, shared)});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_EQ(
      ambiguous.standardError,
      message(CaseReferenceError(CaseReferenceError::Code::ambiguousCase, std::string(1, shared))) +
          "\n");
  // A reference that is not the prefix of any id is refused as noCase.
  ProcessResult unknown = onStore({"show", "not-an-id"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.standardError,
            message(CaseReferenceError(CaseReferenceError::Code::noCase, "not-an-id")) + "\n");
}

// Checks that `abandon` refuses while a publication attempt is still live, and clears a pending
// pull request once that attempt is stale.
TEST_F(TerminalCommandsTest, AbandonForgetsAnInterruptedPublication) {
  EvidenceCase stuck = pairedCase();
  stuck = store.approve(stuck.id, stuck.revision);
  stuck.pendingPullRequest = "https://github.com/acme/shop/pull/7";
  stuck.publicationAttempt = currentPublicationAttempt(); // this test runs: busy
  // Writes the manifest directly, outside store operations, to mimic a publication that was
  // interrupted partway.
  writeFile(store.manifestPath(stuck.id), encodeManifest(stuck));
  ProcessResult busy = onStore({"abandon", stuck.id.lowercased()});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.standardError, message(EvidenceCaseStoreError(Code::publicationBusy)) + "\n");

  // With no attempt recorded, `abandon` forgets the pending pull request but leaves the case
  // approved.
  stuck.publicationAttempt.reset();
  writeFile(store.manifestPath(stuck.id), encodeManifest(stuck));
  ProcessResult forgotten = onStore({"abandon", stuck.id.lowercased()});
  EXPECT_EQ(forgotten.status, 0) << forgotten.standardError;
  EXPECT_EQ(forgotten.standardOutput,
            "Forgot the pending publication of \u201cCheckout button\u201d to "
            "https://github.com/acme/shop/pull/7. The case stays approved.\n");
  EvidenceCase after = store.evidenceCase(stuck.id);
  EXPECT_FALSE(after.pendingPullRequest);
  EXPECT_EQ(after.status, EvidenceCaseStatus::approved);
}

// Checks that `remove-empty` deletes a damaged case folder only when it holds no files.
TEST_F(TerminalCommandsTest, RemoveEmptyTakesAwayOnlyAnEmptyDamagedFolder) {
  const Uuid empty = Uuid::random(), holding = Uuid::random();
  // Neither folder has a case.json, so both count as unreadable. One is empty, and the other holds
  // a media file.
  std::filesystem::create_directories(store.caseFolder(empty));
  writeFile(store.caseFolder(holding) / "media" / "kept.png", "bytes");

  // The folder with a file is refused as folderNotEmpty, and the file is left in place.
  ProcessResult refused = onStore({"remove-empty", holding.lowercased().substr(0, 8)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.standardError, message(EvidenceCaseStoreError(Code::folderNotEmpty)) + "\n");
  EXPECT_EQ(readFile(store.caseFolder(holding) / "media" / "kept.png"), "bytes");

  ProcessResult removed = onStore({"remove-empty", empty.lowercased().substr(0, 8)});
  EXPECT_EQ(removed.status, 0) << removed.standardError;
  EXPECT_EQ(removed.standardOutput, "Removed the empty case folder " + empty.lowercased() + ".\n");
  EXPECT_FALSE(std::filesystem::exists(store.caseFolder(empty)));
  // After the removal, only the folder that still holds a file is listed as unavailable.
  EXPECT_EQ(store.listing().unavailableCaseIDs, std::vector<Uuid>{holding});

  // A readable case is never an empty folder.
  const EvidenceCase readable = newCase();
  // Even given the full id, a readable case is refused and stays exactly as it was.
  ProcessResult kept = onStore({"remove-empty", readable.id.lowercased()});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(store.evidenceCase(readable.id), readable);
}

// Missing commands, missing arguments, unknown options and an option with no command all exit 2
// with something on standard error, while --help exits 0.
TEST_F(TerminalCommandsTest, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string> &arguments : std::vector<std::vector<std::string>>{
           {}, {"publish"}, {"show"}, {"caption", "abc"}, {"cases", "--everything"}, {"--json"}}) {
    ProcessResult result = onStore(arguments);
    EXPECT_EQ(result.status, 2) << ::testing::PrintToString(arguments);
    EXPECT_NE(result.standardError, "");
  }
  EXPECT_EQ(kestrova({"--help"}).status, 0);
}

// Checks that bare `kestrova`, `help` and `--help` give the same program help, and `help X` gives
// the same text as `X --help`.
TEST_F(TerminalCommandsTest, BareKestrovaAndHelpShowTheHelp) {
  const ProcessResult programHelp = kestrova({"--help"});
  ASSERT_EQ(programHelp.status, 0);
  EXPECT_THAT(programHelp.standardOutput, HasSubstr("Subcommands:\n"));
  EXPECT_THAT(programHelp.standardOutput, HasSubstr("  help "));
  const ProcessResult showHelp = kestrova({"show", "--help"});
  ASSERT_EQ(showHelp.status, 0);
  EXPECT_THAT(showHelp.standardOutput, HasSubstr("CASE"));
  EXPECT_NE(showHelp.standardOutput, programHelp.standardOutput);

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string standardOutput, standardError;
  };
  // An unknown command under help gets the fixed unknown-command sentence. An extra argument is a
  // usage error, with whatever message the parser gives.
  const Case cases[] = {
      {{}, 0, programHelp.standardOutput, ""},
      {{"help"}, 0, programHelp.standardOutput, ""},
      {{"help", "show"}, 0, showHelp.standardOutput, ""},
      {{"help", "cases"}, 0, kestrova({"cases", "--help"}).standardOutput, ""},
      {{"help", "frob"}, 2, "", "Unknown command: frob. Run kestrova --help.\n"},
      {{"help", "show", "extra"}, 2, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ProcessResult result = kestrova(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    // When a failure's exact error text is not fixed, the test only requires that something was
    // written.
    if (c.status == 0 || !c.standardError.empty())
      EXPECT_EQ(result.standardError, c.standardError);
    else
      EXPECT_NE(result.standardError, "");
  }
  // Each command's help names its own options.
  EXPECT_THAT(kestrova({"help", "cases"}).standardOutput, HasSubstr("--all"));
  EXPECT_THAT(kestrova({"help", "open"}).standardOutput, HasSubstr("--no-browser"));
}

// Checks that --json gives byte-identical output whether it comes before or after the command.
TEST_F(TerminalCommandsTest, JSONIsTakenBeforeOrAfterTheCommand) {
  EvidenceCase evidenceCase = pairedCase("Either side");
  const std::string id = evidenceCase.id.lowercased();
  for (const std::vector<std::string> &arguments : std::vector<std::vector<std::string>>{
           {"cases"}, {"show", id}, {"show", "not-an-id"}, {"folder"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    std::vector<std::string> after = arguments, before = arguments;
    after.push_back("--json");
    before.insert(before.begin(), "--json");
    ProcessResult trailing = onStore(after), leading = onStore(before);
    EXPECT_EQ(leading.status, trailing.status);
    // Standard error stays empty even for "not-an-id", because under --json a refusal goes to
    // standard output as an error object.
    EXPECT_EQ(leading.standardError, "");
    EXPECT_EQ(leading.standardOutput, trailing.standardOutput);
    EXPECT_TRUE(JSONValue::decode(leading.standardOutput)) << leading.standardOutput;
  }
  // A change too, and between the global option and the command.
  ProcessResult approved =
      kestrova({"--cases-directory", store.folder().string(), "--json", "approve", id});
  ASSERT_EQ(approved.status, 0) << approved.standardError;
  EXPECT_EQ(text(json(approved), "message"), "Approved \u201cEither side\u201d.");
}

// Checks that `diff` exits 0 for the same picture and 1 for a changed one, and 2 on any error.
// Under --json it reports the changed regions.
TEST_F(TerminalCommandsTest, DiffExitsLikeCmpAndAnswersScriptsInJSON) {
  const std::filesystem::path pictures = folder.path() / "pictures";
  TestImage page = TestImage::filled(300, 200, {255, 255, 255});
  TestImage changed = page;
  // Recolours a 60×20 block at x 100–159 and y 50–69. That gives 60 × 20 = 1,200 changed pixels
  // and one region at (100, 50), sized 60 by 20.
  for (int y = 50; y < 70; ++y)
    for (int x = 100; x < 160; ++x)
      for (int band = 0; band < 3; ++band)
        changed.at(x, y, band) = band == 2 ? 220 : 30;
  writeTestImage(pictures / "before.png", page);
  writeTestImage(pictures / "again.png", page);
  writeTestImage(pictures / "after.png", changed);
  writeFile(pictures / "notes.png", "not a picture");
  const std::string before = (pictures / "before.png").string();

  ProcessResult same = kestrova({"diff", before, (pictures / "again.png").string()});
  // Identical pixels in two separate files count as no change, exit 0.
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.standardOutput, "No visible change\n");

  const std::string output = (pictures / "difference.png").string();
  ProcessResult different =
      kestrova({"diff", before, (pictures / "after.png").string(), "--output", output});
  EXPECT_EQ(different.status, 1);
  EXPECT_THAT(different.standardOutput, StartsWith("1 change: 1,200 pixels changed\n"));
  // The --output file starts with the PNG signature.
  EXPECT_THAT(readFile(output), StartsWith("\x89PNG"));

  ProcessResult scripted = kestrova({"diff", "--json", before, (pictures / "after.png").string()});
  EXPECT_EQ(scripted.status, 1);
  JSONValue answer = json(scripted);
  EXPECT_EQ(*answer["changed"], JSONValue(true));
  EXPECT_EQ(*answer["changedPixels"], JSONValue(1200));
  EXPECT_EQ(*answer["width"], JSONValue(300));
  EXPECT_EQ(*answer["height"], JSONValue(200));
  ASSERT_TRUE(answer["regions"] && answer["regions"]->arrayValue());
  ASSERT_EQ(answer["regions"]->arrayValue()->size(), 1u);
  const JSONValue &region = answer["regions"]->arrayValue()->front();
  EXPECT_EQ(*region["x"], JSONValue(100));
  EXPECT_EQ(*region["y"], JSONValue(50));
  EXPECT_EQ(*region["width"], JSONValue(60));
  EXPECT_EQ(*region["height"], JSONValue(20));
  EXPECT_EQ(*region["kind"], JSONValue("changed"));

  // Errors: one sentence, status 2, whichever file it is.
  for (const std::vector<std::string> &arguments :
       std::vector<std::vector<std::string>>{{"diff", before, (pictures / "notes.png").string()},
                                             {"diff", (pictures / "missing.png").string(), before},
                                             {"diff", pictures.string(), before},
                                             {"diff", before}}) {
    // Covers a file that is not a picture, a missing file, a directory and a missing second
    // argument. Each exits 2 with nothing on standard output, unlike case refusals, which exit 1.
    ProcessResult failed = kestrova(arguments);
    EXPECT_EQ(failed.status, 2) << ::testing::PrintToString(arguments);
    EXPECT_EQ(failed.standardOutput, "");
    EXPECT_NE(failed.standardError, "");
  }
  ProcessResult notAPicture = kestrova({"diff", before, (pictures / "notes.png").string()});
  EXPECT_THAT(notAPicture.standardError, HasSubstr("is not a picture Kestrova can read."));
  // The error is a single line, so it is a single sentence.
  EXPECT_EQ(std::count(notAPicture.standardError.begin(), notAPicture.standardError.end(), '\n'),
            1);
}

TEST_F(TerminalCommandsTest, VersionAndUnknownCommands) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string standardOutput, standardError;
  };
  const std::string unknown = "Unknown command: frob. Run kestrova --help.\n";
  // -V is the same as --version. An unknown command gives the same sentence whether or not --json
  // or a global option is around it.
  const Case cases[] = {
      {{"--version"}, 0, "kestrova 1.0.0\n", ""},
      {{"-V"}, 0, "kestrova 1.0.0\n", ""},
      {{"frob"}, 2, "", unknown},
      {{"frob", "--json"}, 2, "", unknown},
      {{"--cases-directory", "/srv/cases", "frob", "cases"}, 2, "", unknown},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ProcessResult result = kestrova(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    EXPECT_EQ(result.standardError, c.standardError);
  }
  // A folder named like a command is the option's value, not a command.
  ProcessResult folderValue = kestrova({"--cases-directory", "frob"});
  EXPECT_EQ(folderValue.status, 2);
  EXPECT_THAT(folderValue.standardError, Not(HasSubstr("Unknown command")));
}

// Checks that under --json every refusal exits 1, writes nothing to standard error, and prints an
// error object whose message matches the sentence people see.
TEST_F(TerminalCommandsTest, UnderJSONRefusalsAreErrorObjectsOnStandardOutput) {
  EvidenceCase unpaired = newCase("Unpaired");
  writeFile(folder.path() / "plain-file", "x");
  struct Case {
    std::vector<std::string> arguments;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {{"show", "not-an-id", "--json"},
       "noCase",
       message(CaseReferenceError(CaseReferenceError::Code::noCase, "not-an-id"))},
      {{"approve", unpaired.id.lowercased(), "--json"},
       "comparisonRequired",
       message(EvidenceCaseStoreError(Code::comparisonRequired))},
      {{"caption", unpaired.id.lowercased(), "no-such-item", "x", "--json"},
       "noItem",
       message(CaseReferenceError(CaseReferenceError::Code::noItem, "no-such-item"))},
      {{"folder", (folder.path() / "plain-file").string(), "--json"},
       "notAFolder",
       message(FolderChoiceError(FolderChoiceError::Code::notAFolder))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // Each case sets its own arguments including --json, and onStore adds the folder option after
    // them.
    ProcessResult result = onStore(c.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError, "");
    JSONValue error = json(result);
    ASSERT_TRUE(error["error"]);
    EXPECT_EQ(*error["error"], JSONValue::object({{"code", c.code}, {"message", c.message}}));
  }

  // Without a chosen folder every command refuses the same way, with status
  // 1 like every other refusal: one sentence for people, the error object
  // under --json.
  for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
           {"cases"}, {"folder"}, {"show", "abc"}, {"approve", "abc"}}) {
    // Uses kestrova, not onStore, so no folder is chosen. The list is copied into `arguments`, so
    // adding --json changes only this round.
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ProcessResult people = kestrova(arguments);
    EXPECT_EQ(people.status, 1);
    EXPECT_EQ(people.standardError, std::string(noFolderSentence) + "\n");
    EXPECT_EQ(people.standardOutput, "");
    arguments.push_back("--json");
    ProcessResult result = kestrova(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        *json(result)["error"],
        JSONValue::object({{"code", "noCasesFolder"}, {"message", std::string(noFolderSentence)}}));
  }
}

// Checks that a change under --json answers with its message and the updated case, whose revision
// matches the stored one in lowercase.
TEST_F(TerminalCommandsTest, UnderJSONAChangeAnswersWithTheCase) {
  EvidenceCase evidenceCase = pairedCase("Said in JSON");
  ProcessResult result = onStore({"approve", evidenceCase.id.lowercased(), "--json"});
  ASSERT_EQ(result.status, 0) << result.standardError;
  JSONValue answer = json(result);
  EXPECT_EQ(text(answer, "message"), "Approved \u201cSaid in JSON\u201d.");
  ASSERT_TRUE(answer["case"]);
  EXPECT_EQ(text(*answer["case"], "status"), "approved");
  EXPECT_EQ(text(*answer["case"], "revision"),
            store.evidenceCase(evidenceCase.id).revision.lowercased());
}

} // namespace
} // namespace kestrova::test

namespace kestrova::test {
namespace {

// Checks the whole life of a change request: making one, showing it, having it block approval,
// resolving it, and the approve-next flow after.
TEST_F(TerminalCommandsTest, RequestsChangesShowsThemAndResolvesThem) {
  EvidenceCase evidenceCase = pairedCase("Cart badge");
  evidenceCase = store.approve(evidenceCase.id, evidenceCase.revision);
  const std::string id = evidenceCase.id.lowercased().substr(0, 8);
  const std::string after = evidenceCase.evidence[1].id.lowercased().substr(0, 6);

  // The words of the note are joined; an approved case waits for review again.
  ProcessResult general = onStore({"request-changes", id, "Use", "the", "new", "colours"});
  ASSERT_EQ(general.status, 0) << general.standardError;
  EXPECT_EQ(general.standardOutput,
            "Requested changes on \u201cCart badge\u201d: the agent sees the note when it calls "
            "get_case. The case waits for review again.\n");
  ProcessResult pinned =
      onStore({"request-changes", id, "The badge overlaps the icon", "--item", after});
  ASSERT_EQ(pinned.status, 0) << pinned.standardError;
  EXPECT_EQ(pinned.standardOutput, "Requested changes on \u201cCart badge\u201d: the agent sees "
                                   "the note when it calls get_case.\n");

  evidenceCase = store.evidenceCase(evidenceCase.id);
  ASSERT_EQ(evidenceCase.changeRequests.size(), 2u);
  EXPECT_EQ(evidenceCase.status, EvidenceCaseStatus::draft);
  EXPECT_EQ(evidenceCase.changeRequests[0].note, "Use the new colours");
  EXPECT_EQ(evidenceCase.changeRequests[0].evidenceID, std::nullopt);
  // The whole-case note has no evidence id, and the pinned one records the after item's id.
  EXPECT_EQ(evidenceCase.changeRequests[1].evidenceID, evidenceCase.evidence[1].id);

  const std::string first = evidenceCase.changeRequests[0].id.lowercased();
  const std::string second = evidenceCase.changeRequests[1].id.lowercased();
  ProcessResult shown = onStore({"show", id});
  // Each request shows its 8-character id prefix, its place ("The whole case" or "Row n,
  // before/after") and its state, with the quoted note on an indented line below.
  EXPECT_THAT(
      shown.standardOutput,
      HasSubstr("\nRequests for changes\n  " + first.substr(0, 8) +
                "  The whole case \u00b7 open\n          \u201cUse the new colours\u201d\n  " +
                second.substr(0, 8) +
                "  Row 1, after \u00b7 open\n          \u201cThe "
                "badge overlaps the icon\u201d\n"));
  EXPECT_THAT(shown.standardOutput, HasSubstr("kestrova resolve-request " + id + " REQUEST"));
  // Approval would be refused, so it is not suggested.
  EXPECT_THAT(shown.standardOutput, Not(HasSubstr("kestrova approve")));
  // Under --json each request carries its full id, its state and the same place text.
  JSONValue shownJSON = json(onStore({"show", id, "--json"}));
  ASSERT_TRUE(shownJSON["changeRequests"] && shownJSON["changeRequests"]->arrayValue());
  const JSONValue &listed = (*shownJSON["changeRequests"]->arrayValue())[1];
  EXPECT_EQ(text(listed, "id"), second);
  EXPECT_EQ(text(listed, "state"), "open");
  EXPECT_EQ(text(listed, "place"), "Row 1, after");

  // Approval waits for the open requests, and says so.
  ProcessResult refused = onStore({"approve", id});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.standardError,
            message(EvidenceCaseStoreError(Code::changeRequestsOpen)) + "\n");

  // A 5-character prefix of the request id is enough to resolve it. Resolving it again reports
  // that it was already resolved.
  EXPECT_EQ(onStore({"resolve-request", id, first.substr(0, 5)}).standardOutput,
            "Request resolved.\n");
  EXPECT_EQ(onStore({"resolve-request", id, first}).standardOutput,
            "That request was already resolved.\n");
  ProcessResult unknown = onStore({"resolve-request", id, "ffffffff"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.standardError, HasSubstr("No request id of this case starts with"));
  // A note made only of whitespace is refused as noteRequired.
  ProcessResult blank = onStore({"request-changes", id, " "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.standardError, message(EvidenceCaseStoreError(Code::noteRequired)) + "\n");

  ASSERT_EQ(onStore({"resolve-request", id, second}).status, 0);
  ASSERT_EQ(onStore({"approve", id}).status, 0);
  // Approve and open next names the case to look at next, or none.
  EvidenceCase other = pairedCase("Checkout total");
  // The first case goes back to draft so approve-next has something to approve, while "Checkout
  // total" is the other case waiting for review.
  EXPECT_EQ(onStore({"draft", id}).status, 0);
  EXPECT_EQ(onStore({"approve-next", id}).standardOutput,
            "Approved \u201cCart badge\u201d. Next waiting for review: \u201cCheckout total\u201d "
            "(kestrova show " +
                other.id.lowercased().substr(0, 8) + ").\n");
  // With both cases approved, no case waits for review, and the sentence says so instead of naming
  // one.
  EXPECT_EQ(onStore({"approve-next", other.id.lowercased()}).standardOutput,
            "Approved \u201cCheckout total\u201d. No other case waits for review.\n");
  // Resolved requests are still listed, as history, with nothing to do.
  ProcessResult settled = onStore({"show", id});
  // Resolved requests stay listed as history, and with none open there is no resolve-request hint.
  EXPECT_THAT(settled.standardOutput, HasSubstr("The whole case \u00b7 resolved"));
  EXPECT_THAT(settled.standardOutput, Not(HasSubstr("resolve-request")));
}

} // namespace
} // namespace kestrova::test
