#pragma once

#include "kit/model/EvidencePublicationAttempt.h"
#include "kit/support/Uuid.h"

#include <filesystem>

namespace kestrova {

/// How far each case publication of a process run got before GitHub could
/// change, kept in this user's private working folder: a note that a
/// reservation was taken while nothing was pending for the case, and a
/// note, written and flushed before gh is started for it, that the first
/// edit of the pull request began. The manifest names a dead holder but
/// cannot say whether it touched the pull request; these notes can, so a
/// retry need not leave that question to a person when the answer is no.
/// Notes are empty files named after the case and the holder.
class PublicationJournal {
public:
  explicit PublicationJournal(std::filesystem::path folder) : folder_(std::move(folder)) {}

  /// Notes that `holder` reserved the case while no publication of it was
  /// pending. A failure is not reported: without the note a retry only
  /// does what it would have done anyway.
  void reserved(const Uuid &caseID, const EvidencePublicationAttempt &holder) const noexcept;
  /// Notes that `holder` is about to start its first edit; durable when it
  /// returns. Throws std::filesystem::filesystem_error when it cannot be
  /// noted, and then the edit must not start.
  void editing(const Uuid &caseID, const EvidencePublicationAttempt &holder) const;
  /// Whether `holder` reserved the case with nothing pending and never began
  /// an edit: then its publication cannot have changed GitHub.
  bool neverEdited(const Uuid &caseID, const EvidencePublicationAttempt &holder) const;
  /// Drops the notes of `holder` about the case.
  void forget(const Uuid &caseID, const EvidencePublicationAttempt &holder) const noexcept;

private:
  std::filesystem::path note(const Uuid &caseID, const EvidencePublicationAttempt &holder,
                             std::string_view stage) const;
  void write(const std::filesystem::path &file) const;

  std::filesystem::path folder_;
};

} // namespace kestrova
