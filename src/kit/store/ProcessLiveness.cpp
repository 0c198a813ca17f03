#include "kit/store/ProcessLiveness.h"

#include "kit/support/FileDescriptor.h"
#include "kit/support/RetryAfterSignal.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrova {

namespace {

/// What a holder writes into its lock file: "<id>-<start>".
std::string recordText(const EvidencePublicationAttempt &attempt) {
  return ProcessRun{.processIdentifier = attempt.processIdentifier,
                    .processStart = attempt.processStart}
      .name();
}

std::filesystem::path lockPath(const std::filesystem::path &caseFolder) {
  return caseFolder / publicationLockName;
}

/// The locks this process holds, by case folder. Closing a descriptor lets
/// go of its lock.
class HeldPublications {
public:
  std::mutex mutex;
  std::map<std::filesystem::path, FileDescriptor> locks;
};

HeldPublications &held() {
  static HeldPublications publications;
  return publications;
}

/// Up to this many tries, a moment apart, to take a lock that a process
/// only looking at it (with a shared lock, for an instant) holds.
constexpr int lockAttempts = 200;
constexpr std::chrono::milliseconds lockPause{5};

} // namespace

bool isRunning(const EvidencePublicationAttempt &attempt) {
  return isProcessRunning(attempt.processIdentifier, attempt.processStart);
}

bool isRunning(const EvidencePublicationAttempt &attempt, const std::filesystem::path &caseFolder) {
  const std::filesystem::path path = lockPath(caseFolder);
  const FileDescriptor lock(
      retryAfterSignal(-1, ::open, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!lock || ::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode))
    return isRunning(attempt);
  char buffer[64];
  const ssize_t count = retryAfterSignal(-1, ::pread, lock.get(), buffer, sizeof buffer, 0);
  if (count <= 0 ||
      std::string_view(buffer, static_cast<std::size_t>(count)) != recordText(attempt))
    return isRunning(attempt);
  // The lock names the holder: it runs exactly as long as the lock is
  // held. Taken shared, so that two processes looking at once do not take
  // each other for the holder; only the holder's exclusive lock (this
  // process's own too, through its other open file) keeps it out.
  if (retryAfterSignal(-1, ::flock, lock.get(), LOCK_SH | LOCK_NB) == 0)
    return false;
  return errno == EWOULDBLOCK || isRunning(attempt);
}

EvidencePublicationAttempt currentPublicationAttempt() {
  const ProcessRun current = ProcessRun::current();
  return {.processIdentifier = current.processIdentifier, .processStart = current.processStart};
}

bool holdPublication(const std::filesystem::path &caseFolder) {
  HeldPublications &publications = held();
  std::lock_guard guard(publications.mutex);
  if (publications.locks.contains(caseFolder))
    return true;
  const std::filesystem::path path = lockPath(caseFolder);
  FileDescriptor lock = FileDescriptor::open(
      path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, "publication lock", 0644);
  struct stat status {};
  if (::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode))
    throwSystemError("publication lock", path, EINVAL);
  for (int attempt = 1;; ++attempt) {
    if (retryAfterSignal(-1, ::flock, lock.get(), LOCK_EX | LOCK_NB) == 0)
      break;
    if (errno != EWOULDBLOCK)
      throwSystemError("publication lock", path);
    if (attempt == lockAttempts)
      return false;
    std::this_thread::sleep_for(lockPause);
  }
  const std::string text = recordText(currentPublicationAttempt());
  if (::ftruncate(lock.get(), 0) != 0 ||
      retryAfterSignal(-1, ::pwrite, lock.get(), text.data(), text.size(), 0) !=
          static_cast<ssize_t>(text.size()))
    throwSystemError("publication lock", path);
  publications.locks.emplace(caseFolder, std::move(lock));
  return true;
}

bool holdsPublication(const std::filesystem::path &caseFolder) {
  HeldPublications &publications = held();
  std::lock_guard guard(publications.mutex);
  return publications.locks.contains(caseFolder);
}

void releasePublication(const std::filesystem::path &caseFolder) {
  HeldPublications &publications = held();
  std::lock_guard guard(publications.mutex);
  publications.locks.erase(caseFolder);
}

} // namespace kestrova
