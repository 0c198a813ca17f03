#pragma once

#include <httplib.h>

#include <optional>
#include <string>

namespace kestrova::test {

/// The review app as a signed-in browser reaches it: connections to
/// 127.0.0.1 and the port, naming the app's own host, with its cookie.
struct AppSession {
  int port = 0;
  /// "<name>.localhost:<port>".
  std::string host;
  /// "kestrova-<port>=<session>".
  std::string cookie;

  std::string origin() const { return "http://" + host; }
  /// A client whose requests name the app's host unless they say otherwise.
  httplib::Client client() const;
  httplib::Headers signedIn() const { return {{"Cookie", cookie}}; }
  httplib::Headers changing() const { return {{"Cookie", cookie}, {"Origin", origin()}}; }
};

/// The parts of an absolute "http://host:port/target" address.
struct AppAddress {
  std::string host;
  int port = 0;
  std::string target;
};
std::optional<AppAddress> parsedAddress(const std::string &address);

/// How a browser reaches the app other than by the printed address's own
/// name and port: through a forwarded port, or by another loopback name.
/// Connections go to 127.0.0.1 and `port`.
struct Arrival {
  std::string name;
  int port = 0;
};

/// Opens an address `kestrova open` printed as a browser does, following
/// its redirects to the app's host and its cookie; fails the test and
/// answers nothing when a step goes otherwise. With `arrival`, the address
/// is opened with its host name and port changed to those.
std::optional<AppSession> signIn(const std::string &address,
                                 const std::optional<Arrival> &arrival = std::nullopt);

} // namespace kestrova::test
