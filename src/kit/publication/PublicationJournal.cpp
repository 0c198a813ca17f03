/*
 * Keeps a publication's progress as empty files whose names hold the case, the holder's process
 * identifier and start, and a stage. reserved and editing create notes durably by flushing both
 * the file and its folder, neverEdited reads them back, and forget removes them. editing must
 * finish before the first edit, and a later call for the same holder finds its note and returns at
 * once.
 */
#include "kit/publication/PublicationJournal.h"

#include "kit/support/FileDescriptor.h"
#include "kit/support/RetryAfterSignal.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

constexpr std::string_view reservedStage = "reserved";
constexpr std::string_view editingStage = "editing";

void syncDescriptor(int descriptor, const std::filesystem::path &path) {
  if (retryAfterSignal(-1, ::fsync, descriptor) != 0)
    throwSystemError("flush", path);
}

} // namespace

std::filesystem::path PublicationJournal::note(const Uuid &caseID,
                                               const EvidencePublicationAttempt &holder,
                                               std::string_view stage) const {
  // A holder with process identifier 412 and start 7000 gets "<lowercased case
  // id>.412-7000.editing".
  return folder_ / (caseID.lowercased() + "." + std::to_string(holder.processIdentifier) + "-" +
                    std::to_string(holder.processStart) + "." + std::string(stage));
}

void PublicationJournal::write(const std::filesystem::path &file) const {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
    throwSystemError("create folder", folder_);
  const FileDescriptor written =
      FileDescriptor::open(file, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, "note", 0600);
  syncDescriptor(written.get(), file);
  // The name is the note, so the folder's entry must reach the disk too.
  const FileDescriptor folder =
      FileDescriptor::open(folder_, O_RDONLY | O_DIRECTORY | O_CLOEXEC, "open folder");
  syncDescriptor(folder.get(), folder_);
}

void PublicationJournal::reserved(const Uuid &caseID,
                                  const EvidencePublicationAttempt &holder) const noexcept {
  try {
    // Failures are swallowed, because a missing reserved note only makes neverEdited answer false,
    // which is the cautious answer.
    write(note(caseID, holder, reservedStage));
  } catch (const std::exception &) {
  }
}

void PublicationJournal::editing(const Uuid &caseID,
                                 const EvidencePublicationAttempt &holder) const {
  const std::filesystem::path file = note(caseID, holder, editingStage);
  // Noted once: later edits of the same publication change nothing here.
  struct stat status {};
  if (::lstat(file.c_str(), &status) == 0)
    return;
  write(file);
}

bool PublicationJournal::neverEdited(const Uuid &caseID,
                                     const EvidencePublicationAttempt &holder) const {
  struct stat status {};
  // True only when the reserved note is a regular file and the editing note is known to be absent;
  // any other lstat error counts as a possible edit.
  return ::lstat(note(caseID, holder, reservedStage).c_str(), &status) == 0 &&
         S_ISREG(status.st_mode) &&
         ::lstat(note(caseID, holder, editingStage).c_str(), &status) != 0 && errno == ENOENT;
}

void PublicationJournal::forget(const Uuid &caseID,
                                const EvidencePublicationAttempt &holder) const noexcept {
  // The editing note goes last: a note of a reservation alone must never
  // outlive the note of its edit.
  (void)::unlink(note(caseID, holder, reservedStage).c_str());
  (void)::unlink(note(caseID, holder, editingStage).c_str());
}

} // namespace kestrova
