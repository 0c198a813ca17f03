/*
 * Maps each publication error code to its enumerator's name, which what() returns.
 */
#include "kit/publication/CasePublicationError.h"

namespace kestrova {

const char *CasePublicationError::name(Code code) noexcept {
  switch (code) {
  case Code::pullRequestMissing:
    return "pullRequestMissing";
  case Code::nothingToResume:
    return "nothingToResume";
  case Code::archivedCaseCannotStartAfresh:
    return "archivedCaseCannotStartAfresh";
  case Code::existingBlockMissing:
    return "existingBlockMissing";
  case Code::resultNotRecorded:
    return "resultNotRecorded";
  }
  // Reached only for a value outside the enumeration, such as one cast from an integer.
  return "unknown";
}

} // namespace kestrova
