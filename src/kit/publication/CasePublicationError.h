#pragma once

#include <exception>

namespace kestrova {

/// A publication request the case cannot follow, or the one outcome that is
/// neither success nor a plain failure. Cases carry no payload; the tool
/// layer turns each into a sentence for the agent.
class CasePublicationError : public std::exception {
public:
  enum class Code {
    /// No pull request was given.
    pullRequestMissing,
    /// Asked only to resume, and the case has no pending publication.
    nothingToResume,
    /// Asked to start afresh on an archived case, which may only verify or
    /// finish its existing block.
    archivedCaseCannotStartAfresh,
    /// Asked only to resume (or resuming by default), and the pull request
    /// holds no block of this case, or one that conflicts.
    existingBlockMissing,
    /// GitHub verified the block, but the case could not record it; the
    /// reservation stays for the retry.
    resultNotRecorded,
  };

  explicit CasePublicationError(Code code) : code_(code) {}

  Code code() const { return code_; }
  /// The case name, for example "nothingToResume".
  const char *what() const noexcept override { return name(code_); }
  static const char *name(Code code) noexcept;

private:
  Code code_;
};

} // namespace kestrova
