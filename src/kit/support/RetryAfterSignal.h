#pragma once

#include <cerrno>
#include <unistd.h>

namespace kestrova {

/// Calls `function(arguments...)` until it returns something other than
/// `failure` or fails for another reason than a signal that arrived while it
/// waited (EINTR): `retryAfterSignal(-1, ::read, fd, buffer, size)`. errno is
/// the call's own when the result is `failure`.
template <typename Failure, typename Function, typename... Arguments>
auto retryAfterSignal(const Failure &failure, const Function &function, Arguments &&...arguments) {
  decltype(function(arguments...)) result;
  do {
    errno = 0;
    result = function(arguments...);
  } while (result == failure && errno == EINTR);
  return result;
}

/// Whether the call that just failed was only interrupted by a signal: for a
/// loop that does something of its own before it tries again (works out how
/// long is left to wait, say).
inline bool interruptedBySignal() { return errno == EINTR; }

/// close(2), never retried: Linux has released the descriptor even when a
/// signal interrupted the call, and another thread may already have been
/// given the same number, so a second close could close that one. An
/// interrupted close counts as done; -1 with errno for any other failure.
inline int closeDescriptor(int descriptor) {
  const int result = ::close(descriptor);
  return result != 0 && errno == EINTR ? 0 : result;
}

} // namespace kestrova
