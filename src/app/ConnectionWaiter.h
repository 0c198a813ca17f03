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
  /// Whether a request on this connection carried the session.
  bool session = false;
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
/// only be so long. What has arrived on a new connection is read as soon as
/// it is taken, so one whose head is already there goes on at once. When
/// more connections wait than allowed, the one that has waited longest is
/// closed, so a crowd of idle connections cannot keep a new one out; a
/// connection that has carried the session waits among its own kind, and
/// no crowd of new ones closes it.
///
/// The waiter also counts every connection it was given until it is
/// closed, wherever it is meanwhile (waiting here, queued for a worker or
/// being answered): past `Limits::total`, a new connection is closed as soon
/// as it is accepted, so descriptors stay bounded and a request whose head
/// has arrived is never dropped for a newcomer.
class ConnectionWaiter {
public:
  struct Limits {
    /// New connections waiting for a head, and refused ones draining.
    std::size_t connections = 256;
    /// Kept-alive connections of signed-in clients between requests: a
    /// browser opens six at most to a host, but may have several windows.
    std::size_t sessionConnections = 64;
    /// All connections open at once.
    std::size_t total = 1024;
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

  /// Takes a connection just accepted to wait for its first request head,
  /// or closes it when `Limits::total` connections are open; false then.
  /// After `stop()` the socket is closed at once.
  bool admit(int socket);
  /// Takes a connection back between requests to wait for its next head;
  /// `received` holds bytes already read past the last one.
  void wait(int socket, std::string received, std::size_t answered, bool session);
  /// Takes a connection whose answer has been written, to read and throw
  /// away what the client still sends for a while and then close it.
  void drainAndClose(int socket);
  /// Closes a connection handed on earlier that will not be used again.
  void close(int socket);
  /// Closes every connection held and ends the waiting thread.
  void stop();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace kestrova
