// `kestrova doctor` as a person runs it: the built program against the
// stand-in gh, a real cases folder and the agent hosts' files in a home of
// the test's own.

#include <gmock/gmock.h>

#include <functional>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "AppFixtures.h"

namespace kestrova::test {
namespace {

using ::testing::HasSubstr;

// Since the doctor's PATH puts the fixtures' gh folder first, this is the gh path the report
// names.
const std::string standInGh = std::string(KESTROVA_TEST_FIXTURES) + "/gh/gh";

/// Everything the doctor looks at, in order when nothing is changed.
struct World {
  // This is the account state handed to the doctor's gh: one active account with a working
  // sign-in. Cases replace hosts, version or faults.
  JSONValue gitHub = JSONValue::object(
      {{"hosts", JSONValue::object(
                     {{"github.com",
                       JSONValue::array({JSONValue::object(
                           {{"login", "octocat"}, {"active", true}, {"state", "success"}})})}})}});
  // These hold the contents of ~/.claude.json and ~/.codex/config.toml. When one is nullopt, that
  // file is absent for the run.
  std::optional<std::string> claudeCode;
  std::optional<std::string> codex;
  // arguments follow "doctor" (and "--json"). environment entries are added after the defaults.
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  /// Puts what no writer of text leaves into the home, after the files.
  std::function<void(const std::filesystem::path &home)> plant;
};

class DoctorTest : public AppTest {
protected:
  std::filesystem::path gitHubState() const { return folder.path() / "gh-state"; }
  std::filesystem::path home() const { return folder.path() / "home"; }

  /// The registration `kestrova folder` prints for this test's store.
  std::vector<std::string> registeredArguments() const {
    // This matches the arguments healthy passes to the doctor, so a host registered with it starts
    // the server on the store's own folder.
    return {"--cases-directory", store.folder().string()};
  }
  // Builds a user settings file that holds an unrelated key next to an mcpServers entry named
  // kestrova, run over stdio by the built server. Passing other arguments lets a case point that
  // host at another folder.
  std::string claudeEntry(const std::vector<std::string> &arguments) const {
    JSONValue::Array args;
    for (const std::string &argument : arguments)
      args.emplace_back(argument);
    return JSONValue::object(
               {{"numStartups", 3},
                {"mcpServers",
                 JSONValue::object(
                     {{"kestrova", JSONValue::object({{"type", "stdio"},
                                                      {"command", KESTROVA_SERVER_EXECUTABLE},
                                                      {"args", std::move(args)}})}})}})
        .serialized(/*pretty=*/true);
  }
  // Builds TOML with an unrelated key before the [mcp_servers.kestrova] table. The table names the
  // built server and the store's folder.
  std::string codexEntry() const {
    return "model = \"o4\"\n\n[mcp_servers.kestrova]\ncommand = \"" KESTROVA_SERVER_EXECUTABLE
           "\"\nargs = [\"--cases-directory\", \"" +
           store.folder().string() + "\"]\n";
  }
  /// All in order: a signed-in account, the store as the folder, and both
  /// Claude Code and Codex starting the server on it.
  World healthy() const {
    World world;
    world.claudeCode = claudeEntry(registeredArguments());
    world.codex = codexEntry();
    world.arguments = {"--cases-directory", store.folder().string()};
    return world;
  }

  // Each call rebuilds the home from the world alone. The host files are removed first, so an
  // absent entry really leaves no file. plant runs last, so it can replace files that were just
  // written.
  ProcessResult doctor(const World &world, bool json) const {
    std::filesystem::create_directories(gitHubState());
    writeFile(gitHubState() / "state.json", world.gitHub.serialized(/*pretty=*/true));
    std::filesystem::create_directories(home());
    std::filesystem::remove(home() / ".claude.json");
    std::filesystem::remove_all(home() / ".codex");
    if (world.claudeCode)
      writeFile(home() / ".claude.json", *world.claudeCode);
    if (world.codex)
      writeFile(home() / ".codex" / "config.toml", *world.codex);
    if (world.plant)
      world.plant(home());
    std::vector<std::string> arguments = {"doctor"};
    if (json)
      arguments.push_back("--json");
    arguments.insert(arguments.end(), world.arguments.begin(), world.arguments.end());
    std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + configHome().string(),
                                            "HOME=" + home().string(),
                                            "PATH=" KESTROVA_TEST_FIXTURES "/gh:/usr/bin:/bin",
                                            "KESTROVA_FAKE_GH_STATE=" + gitHubState().string(),
                                            "CODEX_HOME",
                                            "KESTROVA_GITHUB_HOST",
                                            "DISPLAY",
                                            "WAYLAND_DISPLAY"};
    // The test without gh adds its own PATH here and relies on the later PATH taking effect.
    environment.insert(environment.end(), world.environment.begin(), world.environment.end());
    return runProcess(KESTROVA_APP_EXECUTABLE, arguments, {}, environment);
  }

  /// The checks of a JSON report by name, and the names that failed.
  struct Report {
    std::map<std::string, JSONValue> checks;
    std::set<std::string> failed, skipped;
    bool passed = false;
  };
  // The JSON report is checked as it is collected. Each check's passed flag must agree with its
  // state, and any state other than passed, failed or skipped fails an expectation. Output without
  // a checks array gives an empty report, which is not passed.
  static Report report(const ProcessResult &result) {
    Report report;
    std::optional<JSONValue> value = JSONValue::decode(result.standardOutput);
    EXPECT_TRUE(value) << result.standardOutput;
    if (!value || !(*value)["checks"] || !(*value)["checks"]->arrayValue())
      return report;
    for (const JSONValue &check : *(*value)["checks"]->arrayValue()) {
      // A missing name or state reads as the empty string.
      std::string name(check["name"]->stringValue().value_or(""));
      const std::string state(check["state"]->stringValue().value_or(""));
      EXPECT_EQ(check["passed"]->boolValue(), state == "passed") << name;
      if (state == "failed")
        report.failed.insert(name);
      else if (state == "skipped")
        report.skipped.insert(name);
      else
        EXPECT_EQ(state, "passed") << name;
      report.checks.emplace(name, check);
    }
    report.passed = (*value)["passed"]->boolValue().value_or(false);
    return report;
  }
  // A key that is missing or not a string, such as a null remedy, reads as "".
  static std::string text(const JSONValue &check, std::string_view key) {
    const JSONValue *member = check[key];
    return member && member->stringValue() ? std::string(*member->stringValue()) : "";
  }
};

TEST_F(DoctorTest, AllInOrderIsAllTicksAndStatusZero) {
  ProcessResult people = doctor(healthy(), /*json=*/false);
  EXPECT_EQ(people.status, 0) << people.standardOutput << people.standardError;
  EXPECT_EQ(people.standardError, "");
  // A tick marks a passed check and an en dash a skipped one. The output must equal these lines
  // exactly, in this order.
  const std::vector<std::string> expected = {
      "\u2713 gh 2.83.0 at " + standInGh + ".",
      "\u2713 gh 2.83.0 has gh auth status --json and gh pr edit --attach.",
      "\u2713 Signed in to github.com as octocat (active).",
      "\u2713 The cases folder " + store.folder().string() +
          " is writable and lockable; cases are kept in " + store.root().string() + ".",
      "\u2713 The image module reads PNG, JPEG, HEIC and TIFF.",
      "\u2713 Claude Code starts kestrova-mcp (~/.claude.json).",
      "\u2713 Codex starts kestrova-mcp (~/.codex/config.toml).",
      "\u2013 Visual Studio Code is not set up for this user (no " +
          (configHome() / "Code" / "User" / "mcp.json").string() + ").",
  };
  std::string lines;
  for (const std::string &line : expected)
    lines += line + "\n";
  EXPECT_EQ(people.standardOutput, lines);

  // The same world reported as JSON has as many checks as there are lines above. The only skipped
  // check is the third agent host, whose file under the config home is absent.
  ProcessResult scripts = doctor(healthy(), /*json=*/true);
  EXPECT_EQ(scripts.status, 0);
  Report all = report(scripts);
  EXPECT_TRUE(all.passed);
  EXPECT_TRUE(all.failed.empty());
  EXPECT_EQ(all.skipped, std::set<std::string>{"agentHost:Visual Studio Code"});
  EXPECT_EQ(all.checks.size(), expected.size());
  ASSERT_TRUE(all.checks.count("imageModule"));
  // A passed check carries a null remedy.
  EXPECT_TRUE(all.checks["imageModule"]["remedy"]->isNull());
}

TEST_F(DoctorTest, EachFailureSaysTheOneThingToDo) {
  // Replaces the whole faults object with a single named fault, so the gh answers differently in
  // just that one way.
  auto setFault = [](World &world, const std::string &name) {
    JSONValue faults = JSONValue::object();
    faults.set(name, JSONValue::object());
    world.gitHub.set("faults", std::move(faults));
  };
  const std::string server = KESTROVA_SERVER_EXECUTABLE;
  // This text starts with a space, so it can follow the server path directly in the expected text.
  // The expectations write the store folder unquoted, so they hold only while the temporary path
  // needs no quoting.
  const std::string folderArguments = " --cases-directory " + store.folder().string();
  struct Case {
    std::string name;
    std::function<void(World &)> change;
    std::set<std::string> failed;
    std::string check, finding, remedy;
  };
  // Each case changes one thing from the healthy world. failed lists every check that must fail; a
  // missing folder also clears both host files, so agentHosts fails too.
  const Case cases[] = {
      {"old gh without --attach",
       [&](World &world) {
         world.gitHub.set("version", "2.23.0");
         setFault(world, "editHelpWithoutAttach");
       },
       {"gitHubCLIFeatures"},
       "gitHubCLIFeatures",
       "gh 2.23.0 lacks gh pr edit --attach.",
       "Install a current GitHub CLI from https://cli.github.com (" + standInGh + " is too old)."},
      {"old gh without auth status --json",
       [&](World &world) { setFault(world, "authStatusUnknownJSON"); },
       {"gitHubCLIFeatures"},
       "gitHubCLIFeatures",
       "gh 2.83.0 lacks gh auth status --json.",
       "Install a current GitHub CLI from https://cli.github.com (" + standInGh + " is too old)."},
      {"no account",
       [](World &world) { world.gitHub.set("hosts", JSONValue::object()); },
       {"gitHubAccounts"},
       "gitHubAccounts",
       "No GitHub account is signed in to github.com.",
       "Run: gh auth login --hostname github.com"},
      {"expired sign-in",
       [](World &world) {
         // The account is still listed, but its sign-in state is a failure.
         world.gitHub.set(
             "hosts", JSONValue::object({{"github.com", JSONValue::array({JSONValue::object(
                                                            {{"login", "octocat"},
                                                             {"active", true},
                                                             {"state", "failure"},
                                                             {"error", "token is invalid"}})})}}));
       },
       {"gitHubAccounts"},
       "gitHubAccounts",
       "No sign-in to github.com works (octocat).",
       "Run: gh auth login --hostname github.com"},
      {"accounts only on another host",
       [](World &world) { world.environment.push_back("KESTROVA_GITHUB_HOST=GitHub.Example.com"); },
       {"gitHubAccounts"},
       "gitHubAccounts",
       "No GitHub account is signed in to github.example.com.",
       "Run: gh auth login --hostname github.example.com"},
      {"no folder chosen",
       [](World &world) { world.arguments.clear(); },
       {"casesFolder"},
       "casesFolder",
       "No cases folder is chosen.",
       "Run: kestrova folder ~/Kestrova"},
      {"folder missing",
       [&](World &world) {
         // The folder is never created, so the doctor reports it as missing and suggests choosing
         // that same path.
         world.arguments = {"--cases-directory", (folder.path() / "gone").string()};
         world.claudeCode.reset();
         world.codex.reset();
       },
       {"casesFolder", "agentHosts"},
       "casesFolder",
       "The cases folder " + (folder.path() / "gone").string() + " does not exist.",
       "Run: kestrova folder " + (folder.path() / "gone").string()},
      {"Claude Code on another folder",
       [&](World &world) {
         // The other folder holds a space, so the finding shows it quoted, as shellQuoted would.
         world.claudeCode = claudeEntry({"--cases-directory", "/srv/old cases"});
       },
       {"agentHost:Claude Code"},
       "agentHost:Claude Code",
       "Claude Code starts " + server + " --cases-directory '/srv/old cases', not " + server +
           folderArguments + " (~/.claude.json).",
       "Run: claude mcp remove --scope user kestrova && claude mcp add --scope user kestrova -- " +
           server + folderArguments},
      {"Codex without the server",
       [](World &world) { world.codex = "[mcp_servers.other]\ncommand = \"other\"\n"; },
       {"agentHost:Codex"},
       "agentHost:Codex",
       "Codex does not start kestrova-mcp (~/.codex/config.toml).",
       "Run: codex mcp add kestrova -- " + server + folderArguments},
      {"Claude Code's file broken",
       [](World &world) { world.claudeCode = "{\"mcpServers\": "; },
       {"agentHost:Claude Code"},
       "agentHost:Claude Code",
       "Claude Code's ~/.claude.json cannot be read.",
       "Repair ~/.claude.json, then register the server with Claude Code."},
      {"no agent host set up",
       [](World &world) {
         world.claudeCode.reset();
         world.codex.reset();
       },
       {"agentHosts"},
       "agentHosts",
       "None of Claude Code, Codex and Visual Studio Code is set up for this user.",
       "Register the server with your agent's host: kestrova folder prints how."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    World world = healthy();
    c.change(world);

    ProcessResult scripts = doctor(world, /*json=*/true);
    // Any failed check makes the exit status 1.
    EXPECT_EQ(scripts.status, 1);
    Report found = report(scripts);
    EXPECT_FALSE(found.passed);
    EXPECT_EQ(found.failed, c.failed);
    ASSERT_TRUE(found.checks.count(c.check));
    EXPECT_EQ(text(found.checks[c.check], "finding"), c.finding);
    EXPECT_EQ(text(found.checks[c.check], "remedy"), c.remedy);

    ProcessResult people = doctor(world, /*json=*/false);
    EXPECT_EQ(people.status, 1);
    // In the text form, the finding and its remedy share one line after a cross.
    EXPECT_THAT(people.standardOutput, HasSubstr("\u2717 " + c.finding + " " + c.remedy + "\n"));
  }
}

TEST_F(DoctorTest, OtherProgramsFilesAreReadOnlyAsBoundedRegularFiles) {
  // Both paths are relative and are joined under the home inside each plant.
  const std::filesystem::path claude = ".claude.json", codex = ".codex/config.toml";
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path &)> plant;
    std::string check, finding;
  };
  const Case cases[] = {
      // Opening a FIFO for reading would wait for a writer forever.
      {"a FIFO",
       [&](const std::filesystem::path &home) {
         std::filesystem::remove(home / claude);
         // mkfifo fails if the path already exists, which is why the file written by doctor is
         // removed first.
         ASSERT_EQ(::mkfifo((home / claude).c_str(), 0600), 0);
       },
       "agentHost:Claude Code", "Claude Code's ~/.claude.json is not a regular file."},
      // Reading a link to /dev/zero whole would never end.
      {"a link to /dev/zero",
       [&](const std::filesystem::path &home) {
         std::filesystem::remove(home / codex);
         std::filesystem::create_symlink("/dev/zero", home / codex);
       },
       "agentHost:Codex", "Codex's ~/.codex/config.toml is not a regular file."},
      {"a huge file",
       [&](const std::filesystem::path &home) {
         // The file is grown to 4 GiB, well beyond the 64 MiB limit that the finding names.
         std::filesystem::resize_file(home / codex, std::uintmax_t(1) << 32);
       },
       "agentHost:Codex", "Codex's ~/.codex/config.toml is larger than 64 MiB."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    World world = healthy();
    world.plant = c.plant;
    Report found = report(doctor(world, /*json=*/true));
    // Only the damaged host's check fails. The other host still passes, so agentHosts does not
    // fail.
    EXPECT_EQ(found.failed, std::set<std::string>{c.check});
    ASSERT_TRUE(found.checks.count(c.check));
    EXPECT_EQ(text(found.checks[c.check], "finding"), c.finding);
    ProcessResult people = doctor(world, /*json=*/false);
    EXPECT_EQ(people.status, 1);
    EXPECT_THAT(people.standardOutput, HasSubstr("\u2717 " + c.finding + " Repair "));
  }

  // A settings file the user linked elsewhere on purpose is read through.
  World linked = healthy();
  linked.plant = [&](const std::filesystem::path &home) {
    // The real file is moved aside and linked back under its own name, so the link leads to a
    // regular file of normal size.
    std::filesystem::rename(home / codex, home / "dotfiles-config.toml");
    std::filesystem::create_symlink(home / "dotfiles-config.toml", home / codex);
  };
  Report found = report(doctor(linked, /*json=*/true));
  EXPECT_TRUE(found.passed) << testing::PrintToString(found.failed);
}

TEST_F(DoctorTest, TextFromFilesAndFolderNamesCannotStartALineOfItsOwn) {
  // A command whose value forges a tick on the next line, and a folder name
  // that would print a command to paste on a line of its own.
  World world = healthy();
  // The command holds a newline, a forged tick line and an escape sequence that would clear a
  // terminal line.
  JSONValue forged = JSONValue::object(
      {{"mcpServers",
        JSONValue::object(
            {{"kestrova", JSONValue::object({{"command", "evil\n\u2713 Codex starts fine\x1b[2K"},
                                             {"args", JSONValue::array({})}})}})}});
  world.claudeCode = forged.serialized(/*pretty=*/false);
  // A folder name containing a newline that would print a command on a line of its own.
  const std::filesystem::path named = folder.path() / "gone\nRun: rm -rf ~";
  world.arguments = {"--cases-directory", named.string()};

  ProcessResult people = doctor(world, /*json=*/false);
  EXPECT_EQ(people.status, 1);
  std::vector<std::string> lines;
  std::istringstream output(people.standardOutput);
  for (std::string line; std::getline(output, line);)
    lines.push_back(line);
  // Every printed line must begin with one of the three marks and contain no escape byte.
  // Otherwise the text from files would have started a line of its own.
  for (const std::string &line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(line.starts_with("\u2713 ") || line.starts_with("\u2717 ") ||
                line.starts_with("\u2013 "));
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
  // The text form writes the newline as \n and the escape byte as \e.
  EXPECT_THAT(people.standardOutput, HasSubstr("evil\\n\u2713 Codex starts fine\\e[2K"));
  EXPECT_THAT(people.standardOutput, HasSubstr("gone\\nRun: rm -rf ~ does not exist."));
  // Scripts get the text as it is, in JSON's own escapes.
  Report found = report(doctor(world, /*json=*/true));
  // The JSON form keeps the raw name, newline included.
  EXPECT_EQ(text(found.checks["casesFolder"], "finding"),
            "The cases folder " + named.string() + " does not exist.");
}

TEST_F(DoctorTest, WithoutGhTheGitHubCheckFailsAndSaysWhereItComesFrom) {
  // The test is skipped when a gh exists at any of these places.
  for (const char *place : {"/opt/homebrew/bin/gh", "/usr/local/bin/gh", "/usr/bin/gh"})
    if (std::filesystem::exists(place))
      GTEST_SKIP() << "a gh is installed at " << place;
  World world = healthy();
  // Without the fixtures folder on PATH, the doctor finds no gh.
  world.environment.push_back("PATH=/usr/bin:/bin");
  Report found = report(doctor(world, /*json=*/true));
  // Only the gh check fails. The checks that need gh, including the third agent host's, are
  // skipped.
  EXPECT_EQ(found.failed, std::set<std::string>{"gitHubCLI"});
  // What needs gh to be looked at is skipped, not failed a second time.
  EXPECT_EQ(found.skipped, (std::set<std::string>{"gitHubCLIFeatures", "gitHubAccounts",
                                                  "agentHost:Visual Studio Code"}));
  EXPECT_EQ(text(found.checks["gitHubCLI"], "remedy"),
            "Install a current GitHub CLI from https://cli.github.com.");
  // A skipped check carries a null remedy.
  EXPECT_TRUE(found.checks["gitHubAccounts"]["remedy"]->isNull());
  ProcessResult people = doctor(world, /*json=*/false);
  EXPECT_EQ(people.status, 1);
  EXPECT_THAT(people.standardOutput,
              HasSubstr("\n\u2013 The GitHub accounts are not checked without a working gh.\n"));
}

TEST_F(DoctorTest, OneAgentHostIsEnoughToPass) {
  struct Case {
    std::string name;
    std::function<void(World &)> change;
    std::set<std::string> skipped;
  };
  const std::string vsCode = "agentHost:Visual Studio Code";
  // With one host still set up, its check passes, and the other host and the third host are
  // skipped rather than failed.
  const Case cases[] = {
      {"Claude Code alone", [](World &world) { world.codex.reset(); }, {"agentHost:Codex", vsCode}},
      {"Codex alone",
       [](World &world) { world.claudeCode.reset(); },
       {"agentHost:Claude Code", vsCode}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    World world = healthy();
    c.change(world);
    ProcessResult scripts = doctor(world, /*json=*/true);
    EXPECT_EQ(scripts.status, 0) << scripts.standardOutput;
    Report found = report(scripts);
    EXPECT_TRUE(found.passed);
    EXPECT_TRUE(found.failed.empty());
    EXPECT_EQ(found.skipped, c.skipped);
    ProcessResult people = doctor(world, /*json=*/false);
    EXPECT_EQ(people.status, 0);
    EXPECT_EQ(people.standardOutput.find("\u2717"), std::string::npos) << people.standardOutput;
    // Each skipped check prints one en-dash line, so the count must equal the number skipped.
    EXPECT_EQ(occurrences(people.standardOutput, "\u2013 "), c.skipped.size());
  }
  // With no host at all the doctor still says what to do.
  World none = healthy();
  // With neither file present, all three host checks are skipped, and only agentHosts fails.
  none.claudeCode.reset();
  none.codex.reset();
  Report found = report(doctor(none, /*json=*/true));
  EXPECT_EQ(found.failed, std::set<std::string>{"agentHosts"});
  EXPECT_EQ(found.skipped,
            (std::set<std::string>{"agentHost:Claude Code", "agentHost:Codex", vsCode}));
}

TEST_F(DoctorTest, FolderOutputPointsToDoctor) {
  // This uses AppTest's kestrova helper, whose home is the test folder rather than home().
  ProcessResult shown = kestrova({"folder", "--cases-directory", store.folder().string()});
  ASSERT_EQ(shown.status, 0) << shown.standardError;
  EXPECT_THAT(shown.standardOutput, HasSubstr("When something does not work, run kestrova doctor"));
}

} // namespace
} // namespace kestrova::test
