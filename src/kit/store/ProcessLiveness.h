#pragma once

#include "kit/model/EvidencePublicationAttempt.h"
#include "kit/support/ProcessRun.h"

#include <filesystem>

namespace kestrova {

/// Whether the process named by a holder record still runs, judged by its
/// process id and start time alone. Only holders of earlier versions, which
/// hold no lock, are judged so: a process in another pid namespace, or a
/// step of the wall clock (from which start times are computed), can make a
/// live holder look gone.
bool isRunning(const EvidencePublicationAttempt &attempt);

/// Whether the holder of the publication of the case in `caseFolder` still
/// runs. A holder keeps an exclusive flock(2) on a lock file in the case
/// folder, which names it, for as long as it lives (the kernel lets go when
/// it ends, however it ends), so:
/// - a lock file naming `attempt` tells: held, that holder runs; free, it
///   is gone, whatever its process id now stands for;
/// - otherwise (no lock file, or one naming someone else) the holder is of
///   an earlier version and is judged by `isRunning(attempt)`.
bool isRunning(const EvidencePublicationAttempt &attempt, const std::filesystem::path &caseFolder);

/// The holder record of this process run: its id and start time (0 when the
/// start time cannot be read).
EvidencePublicationAttempt currentPublicationAttempt();

/// Takes the lock of the case in `caseFolder` for this process run and
/// writes its holder record into it; kept until `releasePublication` or the
/// end of the process. Taken again by this process, it is kept as it is.
/// Returns false when another process holds it.
bool holdPublication(const std::filesystem::path &caseFolder);

/// Whether this process holds the lock of the case in `caseFolder`.
bool holdsPublication(const std::filesystem::path &caseFolder);

/// Lets go of the lock `holdPublication` took for the case, once the
/// manifest no longer names this process run as its holder.
void releasePublication(const std::filesystem::path &caseFolder);

/// The name of the lock file in a case folder.
inline constexpr std::string_view publicationLockName = ".kestrova-publication-holder";

} // namespace kestrova
