#pragma once

#include "kit/support/JSONValue.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

/// How a check came out. A check that could not run (its tool is missing)
/// and a host this user does not have are skipped: neither is a failure.
enum class DoctorState { passed, failed, skipped };

/// One thing `kestrova doctor` looked at: whether it is in order, what was
/// found, and when it is not, the one thing to do about it.
struct DoctorCheck {
  /// A stable name for scripts, e.g. "gitHubAccounts".
  std::string name;
  DoctorState state = DoctorState::failed;
  /// One sentence: what was found.
  std::string finding;
  /// One sentence or command: what to do; empty unless the check failed.
  std::string remedy;
};

/// What the doctor works from: the process environment (PATH, the GitHub
/// host, HOME and the hosts' configuration places), the cases folder in
/// use when one is, and the server agents should start.
struct DoctorSetup {
  std::map<std::string, std::string> environment;
  std::optional<std::filesystem::path> casesFolder;
  std::filesystem::path serverExecutable;
  /// How long one gh command may take before it counts as not answering.
  std::chrono::seconds gitHubTimeLimit{30};
};

/// Runs every check, in the order a person would fix them: gh, its
/// features, its accounts, the cases folder, the image module, and the
/// agent hosts that know the server.
std::vector<DoctorCheck> doctorChecks(const DoctorSetup &setup);

/// Whether no check failed: what makes `kestrova doctor` exit 0.
bool doctorPassed(const std::vector<DoctorCheck> &checks);

/// `✓ finding`, `✗ finding remedy` or `– finding` (skipped), one line.
std::string doctorLine(const DoctorCheck &check);
/// `{"checks": [{"name", "state", "passed", "finding", "remedy"}], "passed":
/// none failed}`, where a check's state is "passed", "failed" or "skipped".
JSONValue doctorReport(const std::vector<DoctorCheck> &checks);

} // namespace kestrova
