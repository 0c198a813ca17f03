#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kestrova {

/// A connection whose request head has arrived whole: the socket, and
/// every byte read from it so far (the head first, perhaps the start of a
/// body or of the next request after it).
struct ArrivedRequest {
  int socket = -1;
  std::string received;
  /// Requests already answered on this connection.
  std::size_t answered = 0;
};

/// Holds the connections of the review app while nothing but waiting is to
/// be done on them: before a request head has arrived whole, between
/// requests on a kept-alive connection, and while a refused request's
/// unread body drains away. One thread watches all of them with poll(2),
/// so a client that opens connections and sends nothing, or sends a head a
/// byte at a time, holds no worker; only a complete head is handed on.
///
/// Each connection gets a fixed time from the moment it is taken for its
/// head to arrive whole, however slowly bytes trickle in, and a head may
/// only be so long. When more connections wait than allowed, the one that
/// has waited longest is closed, so a crowd of idle connections cannot
/// keep a new one out.
class ConnectionWaiter {
public:
  struct Limits {
    std::size_t connections = 256;
    std::size_t headBytes = 32 * 1024;
    std::chrono::milliseconds headTime = std::chrono::seconds(10);
    /// How much of a refused body is read and thrown away, and for how
    /// long, so that the client gets to read the refusal before the
    /// connection is closed.
    std::size_t drainedBytes = 256 * 1024;
    std::chrono::milliseconds drainTime = std::chrono::seconds(2);
  };

  /// `arrived` is called on the waiting thread and must not block: it hands
  /// the connection to a worker, which owns the socket from then on.
  ConnectionWaiter(Limits limits, std::function<void(ArrivedRequest)> arrived);
  /// Stops, closing every connection still held.
  ~ConnectionWaiter();
  ConnectionWaiter(const ConnectionWaiter &) = delete;
  ConnectionWaiter &operator=(const ConnectionWaiter &) = delete;

  /// Takes a connection, new or between requests, to wait for its next
  /// request head; `received` holds bytes already read past the last one.
  /// After `stop()` the socket is closed at once.
  void wait(int socket, std::string received = {}, std::size_t answered = 0);
  /// Takes a connection whose answer has been written, to read and throw
  /// away what the client still sends for a while and then close it.
  void drainAndClose(int socket);
  /// Closes every connection held and ends the waiting thread.
  void stop();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace kestrova
