/*
 * Runs one thread that holds idle HTTP connections and hands each one on only when a whole request
 * head has arrived. Other threads pass sockets in through admit, wait or drainAndClose. These put
 * a Held into a locked inbox and write to an eventfd. The thread swaps the inbox out, reads what
 * is there, evicts excess connections, then polls every socket plus the eventfd until data arrives
 * or a deadline passes. An atomic count tracks each connection from admit until its closeSocket
 * call, wherever the socket is in between.
 */
#include "app/ConnectionWaiter.h"

#include "app/HTTPText.h"
#include "kit/support/RetryAfterSignal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;

// One connection while it waits, either for a head (received holds the bytes so far) or draining,
// where only the number of discarded bytes matters.
struct Held {
  enum class Mode { head, drain };
  int socket = -1;
  Mode mode = Mode::head;
  std::string received = {};
  std::size_t answered = 0;
  std::size_t drained = 0;
  bool session = false;
  /// Order of arrival: the longest waiting is closed first when too many
  /// wait.
  std::uint64_t sequence = 0;
  Clock::time_point deadline = {};
};

/// What a connection whose head grew too long is told before it is drained.
constexpr std::string_view headTooLong = "HTTP/1.1 431 Request Header Fields Too "
                                         "Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

} // namespace

struct ConnectionWaiter::State {
  Limits limits;
  std::function<void(ArrivedRequest)> arrived;
  int wake = -1;
  std::mutex mutex;
  std::vector<Held> inbox;
  bool stopped = false;
  std::uint64_t sequence = 0;
  /// Connections given and not closed yet.
  std::atomic<std::size_t> open = 0;
  std::thread thread;

  // Every close made here goes through this, so the open count drops once per closed socket.
  void closeSocket(int socket) {
    (void)::close(socket);
    open.fetch_sub(1);
  }

  void take(Held held) {
    {
      std::lock_guard lock(mutex);
      if (!stopped) {
        // Sequence numbers are assigned under the lock, so they rise in order of arrival.
        held.sequence = ++sequence;
        inbox.push_back(std::move(held));
        // Moving a Held leaves the int in place, so the socket is cleared to mark the connection
        // taken; a socket still set below means the waiter had stopped.
        held.socket = -1;
      }
    }
    if (held.socket >= 0) {
      closeSocket(held.socket);
      return;
    }
    // Wakes the poll so the new connection is read now rather than at the next deadline.
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  /// Hands the connection on when its head is complete; true then.
  bool handedOn(Held &held) {
    if (held.mode != Held::Mode::head || !requestHeadLength(held.received))
      return false;
    // The callback takes the socket; from here on this connection is no longer held.
    arrived(ArrivedRequest{.socket = held.socket,
                           .received = std::move(held.received),
                           .answered = held.answered,
                           .session = held.session});
    return true;
  }

  void startDraining(Held &held, Clock::time_point now) {
    (void)::shutdown(held.socket, SHUT_WR);
    held.mode = Held::Mode::drain;
    held.received.clear();
    held.drained = 0;
    held.deadline = now + limits.drainTime;
  }

  /// Reads what has arrived; false when the connection is done with (handed
  /// on or closed).
  bool serviced(Held &held, Clock::time_point now) {
    char buffer[16384];
    for (;;) {
      ssize_t count =
          retryAfterSignal(-1, ::recv, held.socket, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
      // A zero count is the peer closing; any other error closes the connection too.
      if (count <= 0) {
        // A client may send its request and close its side at once.
        if (count == 0 && handedOn(held))
          return false;
        closeSocket(held.socket);
        return false;
      }
      if (held.mode == Held::Mode::drain) {
        held.drained += static_cast<std::size_t>(count);
        // Drained bytes are counted and thrown away; past drainedBytes (256 KiB by default) the
        // connection closes before its deadline.
        if (held.drained > limits.drainedBytes) {
          closeSocket(held.socket);
          return false;
        }
        continue;
      }
      held.received.append(buffer, static_cast<std::size_t>(count));
      // Stops reading once a head is complete, leaving later bytes in the socket for whoever
      // answers the request.
      if (requestHeadLength(held.received))
        break;
      // Too long without a complete head: the 431 is sent without blocking, and the connection
      // stays held while it drains.
      if (held.received.size() > limits.headBytes) {
        (void)::send(held.socket, headTooLong.data(), headTooLong.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
        startDraining(held, now);
        return true;
      }
    }
    return !handedOn(held);
  }

  /// Closes connections among those `chosen` until no more than `allowed`
  /// of them are left: draining ones first, then the longest waiting.
  template <typename Choice>
  void evict(std::vector<Held> &held, Choice chosen, std::size_t allowed) {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < held.size(); ++i)
      if (chosen(held[i]))
        candidates.push_back(i);
    if (candidates.size() <= allowed)
      return;
    // Example: with allowed 2 and four candidates, one of them draining, excess is 2, and the
    // draining one and the longest waiting one are closed.
    std::size_t excess = candidates.size() - allowed;
    // false sorts before true, so draining connections come first, then lower sequence numbers,
    // which have waited longest.
    auto order = [&](std::size_t a, std::size_t b) {
      return std::pair(held[a].mode != Held::Mode::drain, held[a].sequence) <
             std::pair(held[b].mode != Held::Mode::drain, held[b].sequence);
    };
    // nth_element only brings the excess smallest to the front, in no order among themselves,
    // which is all the closing needs.
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess),
                     candidates.end(), order);
    for (std::size_t i = 0; i < excess; ++i) {
      closeSocket(held[candidates[i]].socket);
      held[candidates[i]].socket = -1;
    }
    // Closed connections were marked with -1 above and are removed here in one pass.
    std::erase_if(held, [](const Held &connection) { return connection.socket < 0; });
  }

  void run() {
    std::vector<Held> held;
    std::vector<pollfd> watched;
    for (;;) {
      std::vector<Held> incoming;
      {
        std::lock_guard lock(mutex);
        if (stopped)
          break;
        // Taking the whole inbox under the lock keeps the lock short; all reading happens outside
        // it.
        incoming.swap(inbox);
      }
      Clock::time_point now = Clock::now();
      // What has arrived is read at once: a head already there is handed
      // on before any connection is closed for being one too many.
      for (Held &connection : incoming)
        if (serviced(connection, now))
          held.push_back(std::move(connection));
      // Refused connections draining go first, then the longest waiting.
      evict(
          held, [](const Held &connection) { return !connection.session; }, limits.connections);
      // Session connections have their own limit, so a crowd of new connections never evicts them.
      evict(
          held, [](const Held &connection) { return connection.session; },
          limits.sessionConnections);

      // -1 makes poll wait without limit when nothing is held; otherwise it waits until the
      // nearest deadline.
      int timeout = -1;
      watched.assign(1, pollfd{.fd = wake, .events = POLLIN, .revents = 0});
      for (const Held &connection : held) {
        watched.push_back(pollfd{.fd = connection.socket, .events = POLLIN, .revents = 0});
        // Rounded up, so poll does not wake a fraction early and spin before the deadline; a
        // deadline already passed gives 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - now);
        int milliseconds = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        timeout = timeout < 0 ? milliseconds : std::min(timeout, milliseconds);
      }
      // A signal only repeats the loop; any other poll failure ends the thread, which then closes
      // everything held.
      if (::poll(watched.data(), watched.size(), timeout) < 0 && !interruptedBySignal())
        break;
      if (watched[0].revents & POLLIN) {
        // Reading the eventfd resets its counter, so it stops waking poll.
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
      }
      now = Clock::now();
      std::vector<Held> kept;
      kept.reserve(held.size());
      for (std::size_t i = 0; i < held.size(); ++i) {
        Held &connection = held[i];
        // watched[i + 1] belongs to held[i], since held does not change between building watched
        // and this loop.
        if (watched[i + 1].revents != 0) {
          if (serviced(connection, now))
            kept.push_back(std::move(connection));
        } else if (now >= connection.deadline) {
          closeSocket(connection.socket);
        } else {
          kept.push_back(std::move(connection));
        }
      }
      held.swap(kept);
    }
    // take refuses new connections once stopped is set, so the inbox no longer grows while it is
    // closed here.
    for (const Held &connection : held)
      closeSocket(connection.socket);
    std::lock_guard lock(mutex);
    for (const Held &connection : inbox)
      closeSocket(connection.socket);
    inbox.clear();
  }
};

ConnectionWaiter::ConnectionWaiter(Limits limits, std::function<void(ArrivedRequest)> arrived)
    : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->arrived = std::move(arrived);
  // Nonblocking so reading the wake never stalls the thread, and close-on-exec so child processes
  // do not inherit it.
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake < 0)
    throw std::system_error(errno, std::generic_category(), "eventfd");
  // The thread gets a raw pointer to State; the destructor joins it before state_ is destroyed.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

ConnectionWaiter::~ConnectionWaiter() {
  stop();
  // Joined before the eventfd is closed, since the thread polls and reads it until it ends.
  state_->thread.join();
  (void)::close(state_->wake);
}

bool ConnectionWaiter::admit(int socket) {
  // The count is raised before the check, and a refusal lowers it again through closeSocket. With
  // total 1024 and 1024 open, fetch_add returns 1024 and the socket is closed.
  if (state_->open.fetch_add(1) >= state_->limits.total) {
    state_->closeSocket(socket);
    return false;
  }
  state_->take(Held{.socket = socket,
                    .mode = Held::Mode::head,
                    .deadline = Clock::now() + state_->limits.headTime});
  return true;
}

void ConnectionWaiter::wait(int socket, std::string received, std::size_t answered, bool session) {
  // Not counted again: the connection was counted when admitted and is still open. A fresh
  // headTime deadline starts now.
  state_->take(Held{.socket = socket,
                    .mode = Held::Mode::head,
                    .received = std::move(received),
                    .answered = answered,
                    .session = session,
                    .deadline = Clock::now() + state_->limits.headTime});
}

void ConnectionWaiter::close(int socket) { state_->closeSocket(socket); }

void ConnectionWaiter::drainAndClose(int socket) {
  // A default Held starts in head mode; startDraining switches it to drain and sets the drain
  // deadline.
  Held held{.socket = socket};
  state_->startDraining(held, Clock::now());
  state_->take(std::move(held));
}

void ConnectionWaiter::stop() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock, so a take that follows sees it and closes the socket itself.
    state_->stopped = true;
  }
  // Wakes the thread so it notices stopped even when poll would wait without limit.
  std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
}

} // namespace kestrova
