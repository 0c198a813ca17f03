/*
 * Takes accepted connections out of httplib's worker pool and answers a request later over a
 * socket whose first bytes have already been read. ConnectionStream serves reads from the bytes
 * handed in at construction, then from the socket in chunks of up to 64 KiB. Before every socket
 * read or write it polls for at most the patience, and what the answer left unread stays available
 * through unread(). AppHTTPServer installs a task queue that runs each task inline, so an accepted
 * socket gets TCP_NODELAY and goes straight to the callback. answer() later runs one request
 * through process_request with the Range headers put back.
 */
#include "app/AppHTTPServer.h"

#include "kit/support/RetryAfterSignal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace kestrova {

namespace {

/// Runs each task at once on the thread that accepted the connection: all
/// it does is hand the socket on.
class ImmediateTasks final : public httplib::TaskQueue {
public:
  // Runs the task synchronously, so no pool thread exists and shutdown has nothing to wait for.
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override {}
};

// The ip is changed only when the name call succeeds for an IPv4 socket; otherwise the caller's
// string stays as it was, while the port is still read from the zero-initialised structure.
void socketAddress(int socket, int (*name)(int, sockaddr *, socklen_t *), std::string &ip,
                   int &port) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  char text[INET_ADDRSTRLEN] = {};
  if (name(socket, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
      address.sin_family == AF_INET && ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
    ip = text;
  port = ntohs(address.sin_port);
}

} // namespace

// Bytes already buffered count as readable without touching the socket; otherwise it waits up to
// the patience.
bool ConnectionStream::is_readable() const { return offset_ < buffer_.size() || ready(POLLIN); }

bool ConnectionStream::is_writable() const { return ready(POLLOUT); }

ssize_t ConnectionStream::read(char *data, std::size_t size) {
  // Refills only once the buffer is used up; clearing it first means unread() is empty whenever
  // the socket has to be read again.
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
    // Gives -1 when the client sends nothing within the patience.
    if (!ready(POLLIN))
      return -1;
    buffer_.resize(65536);
    ssize_t count = retryAfterSignal(-1, ::recv, socket_, buffer_.data(), buffer_.size(), 0);
    // Shrinks to what recv delivered, so buffer_.size() marks the end of real data; on 0 (peer
    // closed) or -1 the buffer stays empty at offset 0.
    buffer_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count <= 0)
      return count;
  }
  // Hands out at most what is buffered: with 100 bytes left and 4096 asked for, it returns 100 and
  // the next call refills.
  std::size_t count = std::min(size, buffer_.size() - offset_);
  std::memcpy(data, buffer_.data() + offset_, count);
  offset_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char *data, std::size_t size) {
  if (!ready(POLLOUT))
    return -1;
  // MSG_NOSIGNAL makes a send to a closed peer return an error rather than raise SIGPIPE.
  return retryAfterSignal(-1, ::send, socket_, data, size, MSG_NOSIGNAL);
}

void ConnectionStream::get_remote_ip_and_port(std::string &ip, int &port) const {
  socketAddress(socket_, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string &ip, int &port) const {
  socketAddress(socket_, ::getsockname, ip, port);
}

bool ConnectionStream::ready(short events) const {
  pollfd watched{.fd = socket_, .events = events, .revents = 0};
  // poll returns 0 on timeout, so this is false after patience milliseconds with no event.
  return retryAfterSignal(-1, ::poll, &watched, 1, static_cast<int>(patience_.count())) > 0;
}

AppHTTPServer::AppHTTPServer(std::function<void(int)> accepted) : accepted_(std::move(accepted)) {
  // Replaces httplib's thread-pool factory with the inline queue.
  new_task_queue = [] { return new ImmediateTasks; };
}

bool AppHTTPServer::answer(httplib::Stream &stream, bool last, bool &closed,
                           const std::vector<std::string> &ranges) {
  // The setup callback adds the separated Range values back onto the parsed request before any
  // handler reads it.
  return process_request(stream, last, closed, [&ranges](httplib::Request &request) {
    for (const std::string &range : ranges)
      request.headers.emplace("Range", range);
  });
}

// Calling listen again on the listening socket raises its backlog; a failure is ignored and leaves
// the short queue.
void AppHTTPServer::lengthenQueue() { (void)::listen(svr_sock_, SOMAXCONN); }

bool AppHTTPServer::process_and_close_socket(socket_t socket) {
  int on = 1;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Returns without closing: the socket now belongs to accepted_, which keeps or closes it.
  accepted_(socket);
  return true;
}

} // namespace kestrova
