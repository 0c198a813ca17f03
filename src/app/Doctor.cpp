/*
 * Runs the checks behind the doctor command and renders them for a terminal or as JSON.
 * doctorChecks first applies a valid host override from the environment, so the GitHub checks that
 * follow name that host. It then adds checks, in order, of gh and its features and accounts, of
 * the cases folder, of the image module and of each agent host's settings file. Each check has a
 * name, a state of passed, skipped or failed, a finding and a remedy. A check that cannot run
 * because an earlier one failed is skipped rather than failed. Only failed checks make
 * doctorPassed false.
 */
#include "app/Doctor.h"

#include "app/AgentHosts.h"
#include "app/AgentRegistration.h"
#include "app/DoctorSamples.h"
#include "app/GitHubCLIProcess.h"
#include "app/TerminalText.h"
#include "kit/github/GitHubAccountDirectory.h"
#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubCLIExecutable.h"
#include "kit/github/GitHubHost.h"
#include "kit/image/ImageLibrary.h"
#include "kit/store/EvidenceCaseStore.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/TemporaryDirectory.h"
#include "kit/support/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace kestrova {

namespace {

/// The largest agent host file read: Claude Code keeps its projects'
/// history in the same file, which grows to some megabytes.
constexpr std::size_t maximumHostFileBytes = std::size_t(64) << 20;

// Shared by the remedy for a gh that does not start and the remedy for a gh that lacks features.
// Each adds its own ending.
constexpr std::string_view installCurrentCLI =
    "Install a current GitHub CLI from https://cli.github.com";

/// What gh told about itself and its accounts.
struct GitHubFindings {
  std::optional<std::filesystem::path> executable;
  std::string version;
  // True once gh --version answered without a GitHubCLIError.
  bool starts = false;
  // True when the account listing succeeded, or failed for any reason other than an unsupported
  // CLI.
  bool printsJSON = false;
  bool attaches = false;
  // Engaged only when accountStatuses returned. Otherwise accountsFailure holds the error, unless
  // an earlier command already stopped the questions.
  std::optional<std::vector<GitHubAccount>> accounts;
  std::optional<GitHubCLIError> accountsFailure;
};

/// "2.83.0" from "gh version 2.83.0 (2025-11-04)"; "of unknown version"
/// when gh says something else.
std::string versionOf(std::string_view text) {
  // For "gh version 2.83.0\n" the lead is found at 0 and 11 characters are dropped. The text is
  // then cut at the first space or line feed, giving "2.83.0". With neither present, the whole
  // rest is kept.
  constexpr std::string_view lead = "gh version ";
  std::size_t at = text.find(lead);
  if (at == std::string_view::npos)
    return "of unknown version";
  text.remove_prefix(at + lead.size());
  return std::string(text.substr(0, text.find_first_of(" \n")));
}

GitHubFindings askGitHubCLI(const DoctorSetup &setup) {
  GitHubFindings found;
  found.executable = gitHubCLIExecutable(setup.environment);
  if (!found.executable)
    return found;
  // One runner, with its time limit, serves all three commands.
  const GitHubCLIProcess runner(setup.environment, setup.gitHubTimeLimit);
  try {
    GitHubCommandOutput version = runner.output({"--version"}, std::nullopt, std::nullopt);
    found.starts = true;
    found.version = versionOf(version.standardOutput);
    GitHubCommandOutput help = runner.output({"pr", "edit", "--help"}, std::nullopt, std::nullopt);
    // The same test the publication makes before it uploads anything.
    found.attaches = help.succeeded() && help.standardOutput.find("--attach") != std::string::npos;
  } catch (const GitHubCLIError &) {
    // When --version answered but the help command threw, starts stays true while attaches and
    // printsJSON stay false. The features check then fails, and the accounts check is skipped.
    return found;
  }
  try {
    found.accounts = GitHubAccountDirectory(runner).accountStatuses();
    found.printsJSON = true;
  } catch (const GitHubCLIError &error) {
    // An unsupported CLI means gh lacks the JSON output. Any other failure means the listing
    // itself went wrong, which the accounts check reports.
    found.printsJSON = error.code() != GitHubCLIError::Code::unsupportedCLI;
    found.accountsFailure = error;
  }
  return found;
}

// Lists the logins whose availability equals `usable`, and marks the active one only in the usable
// list. Take accounts a (available, active) and b (unavailable). The usable list is "a (active)"
// and the unusable list is "b".
std::string accountList(const std::vector<GitHubAccount> &accounts, bool usable) {
  std::vector<std::string> logins;
  for (const GitHubAccount &account : accounts)
    if (account.isAvailable == usable)
      logins.push_back(account.login + (account.isActive && usable ? " (active)" : ""));
  return joined(logins, ", ");
}

// Always adds exactly three checks, in this order: gitHubCLI, gitHubCLIFeatures and
// gitHubAccounts.
void addGitHubChecks(const DoctorSetup &setup, std::vector<DoctorCheck> &checks) {
  const std::string host = gitHubHost();
  const std::string signIn = "Run: gh auth login --hostname " + host;
  const GitHubFindings found = askGitHubCLI(setup);
  if (!found.executable || !found.starts) {
    checks.push_back({"gitHubCLI", DoctorState::failed,
                      found.executable ? "gh at " + found.executable->string() + " does not start."
                                       : std::string("gh (the GitHub CLI) is not on PATH."),
                      std::string(installCurrentCLI) + "."});
    checks.push_back({"gitHubCLIFeatures", DoctorState::skipped,
                      "gh's features are not checked without a working gh.", ""});
    checks.push_back({"gitHubAccounts", DoctorState::skipped,
                      "The GitHub accounts are not checked without a working gh.", ""});
    return;
  }
  // Reads "gh 2.83.0", or "gh of unknown version" when the version line was not recognised.
  const std::string gh = "gh " + found.version;
  checks.push_back(
      {"gitHubCLI", DoctorState::passed, gh + " at " + found.executable->string() + ".", ""});

  std::vector<std::string> missing;
  if (!found.printsJSON)
    missing.push_back("gh auth status --json");
  if (!found.attaches)
    missing.push_back("gh pr edit --attach");
  if (missing.empty())
    checks.push_back({"gitHubCLIFeatures", DoctorState::passed,
                      gh + " has gh auth status --json and gh pr edit --attach.", ""});
  else
    checks.push_back(
        {"gitHubCLIFeatures", DoctorState::failed, gh + " lacks " + joined(missing, " and ") + ".",
         std::string(installCurrentCLI) + " (" + found.executable->string() + " is too old)."});

  // Starts as failed with the sign-in remedy. The branches below only change the finding, except
  // the passed and skipped ones, which replace the whole check and drop the remedy.
  DoctorCheck accounts{"gitHubAccounts", DoctorState::failed, "", signIn};
  if (!found.printsJSON) {
    // The features check above says what to install.
    accounts = {"gitHubAccounts", DoctorState::skipped,
                "The accounts on " + host + " cannot be listed with " + gh + ".", ""};
  } else if (found.accountsFailure) {
    const GitHubCLIError &error = *found.accountsFailure;
    accounts.finding =
        error.code() == GitHubCLIError::Code::commandTimedOut
            ? "gh did not answer about the accounts on " + host + " in time."
            : "gh could not check the accounts on " + host +
                  (error.text().empty() ? std::string(".") : ": " + error.text() + ".");
    accounts.remedy = "Run: gh auth status --hostname " + host;
  } else if (std::string usable = accountList(*found.accounts, true); !usable.empty()) {
    accounts = {"gitHubAccounts", DoctorState::passed,
                "Signed in to " + host + " as " + usable + ".", ""};
  } else if (std::string broken = accountList(*found.accounts, false); !broken.empty()) {
    accounts.finding = "No sign-in to " + host + " works (" + broken + ").";
  } else {
    accounts.finding = "No GitHub account is signed in to " + host + ".";
  }
  checks.push_back(std::move(accounts));
}

// Probes in order whether a folder is chosen, whether it exists, whether a file can be made in it
// and whether flock works on it. The first problem found is the one reported.
DoctorCheck casesFolderCheck(const std::optional<std::filesystem::path> &folder) {
  DoctorCheck check{"casesFolder", DoctorState::failed, "", ""};
  if (!folder) {
    check.finding = "No cases folder is chosen.";
    check.remedy = "Run: kestrova folder ~/Kestrova";
    return check;
  }
  const EvidenceCaseStore store(*folder);
  const std::string named = "The cases folder " + folder->string();
  std::error_code error;
  // The error_code form never throws. A folder that cannot be examined is reported as missing.
  if (!std::filesystem::is_directory(*folder, error)) {
    check.finding = named + " does not exist.";
    check.remedy = "Run: kestrova folder " + shellQuoted(folder->string());
    return check;
  }
  // Cases go into KestrovaCases inside the folder, made on first need: that
  // is where writing must work once it exists.
  const std::filesystem::path written =
      std::filesystem::is_directory(store.root(), error) ? store.root() : *folder;
  // mkstemp replaces the X's with a unique name and creates the file. It is unlinked at once, so
  // the probe leaves nothing behind.
  std::string probe = (written / ".kestrova-doctor-XXXXXX").string();
  FileDescriptor file(::mkstemp(probe.data()));
  if (!file) {
    check.finding =
        named + " is not writable here (" + written.string() + ": " + std::strerror(errno) + ").";
    check.remedy = "Make it writable for you, or choose another: kestrova folder DIR";
    return check;
  }
  ::unlink(probe.c_str());
  // The store coordinates with flock on the folder itself. Someone else's
  // claim (EWOULDBLOCK) shows that locking works just as well as ours.
  FileDescriptor directory(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // errno here comes from open when the folder did not open, or from flock otherwise. The finding
  // quotes whichever one failed.
  if (!directory || (::flock(directory.get(), LOCK_SH | LOCK_NB) != 0 && errno != EWOULDBLOCK)) {
    check.finding =
        named + " is on a file system where flock does not work (" + std::strerror(errno) + ").";
    check.remedy = "Choose a folder on a local file system: kestrova folder DIR";
    return check;
  }
  check.state = DoctorState::passed;
  check.finding =
      named + " is writable and lockable; cases are kept in " + store.root().string() + ".";
  return check;
}

// Writes each embedded sample into a fresh scratch folder and asks for a 16-pixel thumbnail of it.
// The content types that fail are named. Any exception, such as the module failing to load,
// becomes the finding itself.
DoctorCheck imageModuleCheck() {
  DoctorCheck check{"imageModule", DoctorState::failed, "", ""};
  try {
    const ScratchFolder scratch(userTemporaryDirectory(), "kestrova-doctor-");
    std::vector<std::string> unread;
    for (const doctorSamples::EmbeddedAsset &sample : doctorSamples::embeddedAssets) {
      const std::filesystem::path file = scratch.path() / std::string(sample.name);
      // The stream is a temporary, so it is flushed and closed before the decode reads the file.
      std::ofstream(file, std::ios::binary) << sample.content;
      if (!decodesThumbnail(file, 16))
        unread.emplace_back(sample.contentType);
    }
    if (unread.empty()) {
      check.state = DoctorState::passed;
      check.finding = "The image module reads PNG, JPEG, HEIC and TIFF.";
    } else {
      check.finding = "The image module cannot read " + joined(unread, ", ") + ".";
      check.remedy = "Install libvips with its HEIF and TIFF support (Debian: apt-get install "
                     "libvips42 libheif1).";
    }
  } catch (const std::exception &error) {
    check.finding = error.what() + std::string(".");
    check.remedy =
        "Reinstall kestrova: its lib/kestrova-mcp folder belongs beside bin, and libvips "
        "must be installed (Debian: apt-get install libvips42).";
  }
  return check;
}

std::string homeRelative(const std::filesystem::path &file,
                         const std::map<std::string, std::string> &environment) {
  // With HOME=/home/u, /home/u/a/b.json becomes "~/a/b.json". A file outside HOME gives a relative
  // path starting with "..", and an empty result means no relative path exists. Both fall back to
  // the full path.
  auto home = environment.find("HOME");
  if (home != environment.end() && !home->second.empty()) {
    std::filesystem::path relative = file.lexically_relative(home->second);
    if (!relative.empty() && *relative.begin() != "..")
      return "~/" + relative.string();
  }
  return file.string();
}

std::string commandLine(const AgentServerEntry &entry) {
  // Every part is shell-quoted, so the shown line can be pasted into a shell as it is.
  std::string line = shellQuoted(entry.command);
  for (const std::string &argument : entry.args)
    line += " " + shellQuoted(argument);
  return line;
}

/// The command that removes an older entry before registering again, for
/// the hosts whose add command refuses a name that is taken.
std::string removalCommand(AgentHostFile::Format format) {
  switch (format) {
  case AgentHostFile::Format::claudeCode:
    return "claude mcp remove --scope user kestrova && ";
  case AgentHostFile::Format::codex:
    return "codex mcp remove kestrova && ";
  case AgentHostFile::Format::visualStudioCode:
    return "";
  }
  // Reached only for a value outside the listed formats.
  return "";
}

// Adds one "agentHost:<host>" check per known settings file. A host whose file does not exist is
// skipped. When every host is skipped, one failed "agentHosts" check is added instead.
void addAgentHostChecks(const DoctorSetup &setup, std::vector<DoctorCheck> &checks) {
  const std::vector<AgentHostFile> files = agentHostFiles(setup.environment);
  std::optional<AgentRegistration> registration;
  // The expected registration exists only once a cases folder is chosen. Without it, no entry is
  // compared and the remedy asks for a folder.
  if (setup.casesFolder)
    registration =
        AgentRegistration{.server = setup.serverExecutable, .casesFolder = *setup.casesFolder};
  bool anyHost = false;
  for (const AgentHostFile &file : files) {
    const std::string where = homeRelative(file.file, setup.environment);
    // Another program's file, read as the store reads a manifest: a FIFO or
    // a device put in its place, or a file of any size, must not stop the
    // doctor. A link the user made is read through.
    std::optional<std::string> text;
    std::string unread;
    try {
      text = readRegularFile(file.file, maximumHostFileBytes, FileDescriptor::Links::followed);
      // An absent text without an exception means the file exceeded the size limit.
      if (!text)
        unread = " is larger than " + std::to_string(maximumHostFileBytes >> 20) + " MiB.";
    } catch (const std::filesystem::filesystem_error &error) {
      const int number = error.code().value();
      if (number == ENOENT || number == ENOTDIR) {
        // A host this user does not use has nothing to fix.
        checks.push_back({"agentHost:" + file.host, DoctorState::skipped,
                          file.host + " is not set up for this user (no " + where + ").", ""});
        continue;
      }
      // EINVAL and EISDIR mean something other than a regular file stands there. Every other error
      // quotes the system's message.
      unread = number == EINVAL || number == EISDIR
                   ? std::string(" is not a regular file.")
                   : " cannot be read (" + error.code().message() + ").";
    }
    // A file that exists counts as a set-up host even when it cannot be read.
    anyHost = true;
    DoctorCheck check{"agentHost:" + file.host, DoctorState::failed, "", ""};
    if (!text) {
      check.finding = file.host + "'s " + where + unread;
      check.remedy = "Repair " + where + ", then register the server with " + file.host + ".";
      checks.push_back(std::move(check));
      continue;
    }
    const AgentHostReading reading = readAgentHostFile(file.format, *text, "kestrova");
    std::string command;
    if (registration)
      for (const AgentRegistration::HostCommand &host : registration->hostCommands())
        if (host.host == file.host)
          command = "Run: " + std::string(reading.entry ? removalCommand(file.format) : "") +
                    host.command;
    if (!registration)
      command = "Choose a cases folder first: kestrova folder ~/Kestrova";
    if (!reading.readable) {
      check.finding = file.host + "'s " + where + " cannot be read.";
      check.remedy = "Repair " + where + ", then register the server with " + file.host + ".";
    } else if (!reading.entry) {
      check.finding = file.host + " does not start kestrova-mcp (" + where + ").";
      check.remedy = command;
    } else if (registration && *reading.entry != AgentServerEntry{registration->server.string(),
                                                                  registration->arguments()}) {
      check.finding = file.host + " starts " + commandLine(*reading.entry) + ", not " +
                      registration->commandLine() + " (" + where + ").";
      check.remedy = command;
    } else {
      check.state = DoctorState::passed;
      check.finding = file.host + " starts kestrova-mcp (" + where + ").";
    }
    checks.push_back(std::move(check));
  }
  // No host had a settings file, so there is nothing to register with yet.
  if (!anyHost)
    checks.push_back({"agentHosts", DoctorState::failed,
                      "None of Claude Code, Codex and Visual Studio Code is set up for this user.",
                      "Register the server with your agent's host: kestrova folder prints how."});
}

} // namespace

std::vector<DoctorCheck> doctorChecks(const DoctorSetup &setup) {
  std::vector<DoctorCheck> checks;
  auto host = setup.environment.find(std::string(gitHubHostVariable));
  // An unset or empty variable leaves the host as it was.
  if (host != setup.environment.end() && !host->second.empty()) {
    // An invalid name adds a failed check, yet the GitHub checks still run against the host as it
    // was.
    if (!isValidHostName(host->second)) {
      checks.push_back(
          {"gitHubHost", DoctorState::failed,
           std::string(gitHubHostVariable) + " is not a host name: " + host->second + ".",
           "Set it to a host name such as github.example.com, or unset it."});
    } else {
      // Lowercased before it is set, so findings and sign-in commands name the host in one form.
      setGitHubHost(asciiLowercased(host->second));
    }
  }
  addGitHubChecks(setup, checks);
  checks.push_back(casesFolderCheck(setup.casesFolder));
  checks.push_back(imageModuleCheck());
  addAgentHostChecks(setup, checks);
  return checks;
}

// Skipped checks do not fail the run; only a failed one does.
bool doctorPassed(const std::vector<DoctorCheck> &checks) {
  return std::none_of(checks.begin(), checks.end(),
                      [](const DoctorCheck &check) { return check.state == DoctorState::failed; });
}

std::string doctorLine(const DoctorCheck &check) {
  // Findings quote folder names and other programs' settings: a line feed
  // in one must not start a line of its own (a forged tick, or a command
  // to paste).
  switch (check.state) {
  case DoctorState::passed:
    // Passed and skipped lines carry no remedy. A failed line appends its remedy after the
    // finding.
    return "\u2713 " + terminalText(check.finding);
  case DoctorState::skipped:
    return "\u2013 " + terminalText(check.finding);
  case DoctorState::failed:
    break;
  }
  return "\u2717 " + terminalText(check.finding) + " " + terminalText(check.remedy);
}

JSONValue doctorReport(const std::vector<DoctorCheck> &checks) {
  JSONValue::Array entries;
  for (const DoctorCheck &check : checks) {
    const bool failed = check.state == DoctorState::failed;
    // The remedy is null for any check that did not fail. "passed" repeats the state as a boolean.
    entries.push_back(JSONValue::object({
        {"name", check.name},
        {"state", check.state == DoctorState::passed    ? "passed"
                  : check.state == DoctorState::skipped ? "skipped"
                                                        : "failed"},
        {"passed", check.state == DoctorState::passed},
        {"finding", check.finding},
        {"remedy", failed ? JSONValue(check.remedy) : JSONValue()},
    }));
  }
  // The top-level "passed" follows the same rule as doctorPassed.
  return JSONValue::object({{"checks", std::move(entries)}, {"passed", doctorPassed(checks)}});
}

} // namespace kestrova
