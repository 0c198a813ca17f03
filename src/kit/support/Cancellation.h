#pragma once

#include <exception>
#include <stop_token>

namespace kestrova {

/// The failure of an operation whose caller asked it to stop. It passes
/// through every layer unchanged, like the errors of the file system.
class CancellationError : public std::exception {
public:
  const char *what() const noexcept override { return "cancelled"; }
};

/// Long loops (digests, the movie box walk) call this before each step. A
/// default-constructed token never asks for a stop, which is what the server's
/// own tool calls pass.
inline void throwIfCancelled(const std::stop_token &cancellation) {
  if (cancellation.stop_requested())
    throw CancellationError();
}

} // namespace kestrova
