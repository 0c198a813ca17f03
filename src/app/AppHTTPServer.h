#pragma once

// Everything that reaches below cpp-httplib's public interface lives in this
// header and its .cpp, and only here: the server's accepting loop is kept,
// but each accepted connection is handed to our own ConnectionWaiter instead
// of a worker, and a worker later answers one request whose head has
// already arrived. That takes an override of the library's private
// `process_and_close_socket` and a call of its protected `process_request`,
// whose signatures are 0.11's (Debian 12); later releases change both. So
// another release stops the build here, with this message, rather than
// failing quietly or at run time: check the two signatures below and the
// `Stream` interface against the new header, then widen the test.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

static_assert(std::string_view(CPPHTTPLIB_VERSION).starts_with("0.11."),
              "AppHTTPServer overrides cpp-httplib 0.11's private process_and_close_socket and "
              "calls its protected process_request: check both against this release of "
              "httplib.h, then widen this test");

namespace kestrova {

/// A connection's request and answer, over the socket and whatever of it
/// the waiter has read already. Each wait for the client is bounded by
/// `patience`.
class ConnectionStream final : public httplib::Stream {
public:
  ConnectionStream(int socket, std::string received, std::chrono::milliseconds patience)
      : socket_(socket), buffer_(std::move(received)), patience_(patience) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char *data, std::size_t size) override;
  ssize_t write(const char *data, std::size_t size) override;
  void get_remote_ip_and_port(std::string &ip, int &port) const override;
  void get_local_ip_and_port(std::string &ip, int &port) const override;
  socket_t socket() const override { return socket_; }

  /// What was read past the request just answered: the start of the next.
  std::string unread() const { return buffer_.substr(offset_); }

private:
  bool ready(short events) const;

  int socket_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::chrono::milliseconds patience_;
};

/// httplib's server with the connections taken out of its hands: it
/// accepts them and passes each on to `accepted` at once, on the accepting
/// thread, and answers one request at a time when asked.
class AppHTTPServer final : public httplib::Server {
public:
  /// `accepted` must not block: it takes the socket, or closes it.
  explicit AppHTTPServer(std::function<void(int)> accepted);

  /// Reads one request from `stream` and writes its answer; false when the
  /// connection cannot be used any further. The request's `Range` headers
  /// must have been taken out of its head and come as `ranges`: the handlers
  /// see them, but the library, which would apply them to every answer (a
  /// refusal many times over, one copy per range) or refuse one it cannot
  /// read before any handler, never does.
  bool answer(httplib::Stream &stream, bool last, bool &closed,
              const std::vector<std::string> &ranges);

  /// Lets the kernel queue as many connections as it allows while the
  /// accepting thread catches up; httplib listens with a queue of five, and
  /// connections beyond it wait a second or more for the client's retry.
  void lengthenQueue();

private:
  /// Sets TCP_NODELAY (an answer's head and body are separate writes, and
  /// the second would otherwise wait for the client's delayed
  /// acknowledgement of the first) and hands the socket on.
  bool process_and_close_socket(socket_t socket) override;

  std::function<void(int)> accepted_;
};

} // namespace kestrova
