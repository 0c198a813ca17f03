#include "AppClient.h"

#include <gtest/gtest.h>

namespace kestrova::test {

httplib::Client AppSession::client() const {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(60);
  // Setting Host as a default header makes the app see its own host name on every request, while
  // the connection itself always goes to 127.0.0.1.
  client.set_default_headers({{"Host", host}});
  return client;
}

std::optional<AppAddress> parsedAddress(const std::string &address) {
  constexpr std::string_view scheme = "http://";
  if (!address.starts_with(scheme))
    return std::nullopt;
  std::size_t slash = address.find('/', scheme.size());
  std::string authority = address.substr(scheme.size(), slash - scheme.size());
  std::size_t colon = authority.rfind(':');
  if (slash == std::string::npos || colon == std::string::npos)
    return std::nullopt;
  return AppAddress{.host = authority.substr(0, colon),
                    .port = std::stoi(authority.substr(colon + 1)),
                    .target = address.substr(slash)};
}

std::optional<AppSession> signIn(const std::string &address,
                                 const std::optional<Arrival> &arrival) {
  std::optional<AppAddress> printed = parsedAddress(address);
  if (!printed || printed->host != "127.0.0.1") {
    ADD_FAILURE() << "not an address on 127.0.0.1: " << address;
    return std::nullopt;
  }
  // With an arrival, the connection goes to its port, and the Host header names the arrival's name
  // and port. The app then sees the request as coming in by that name.
  const int port = arrival ? arrival->port : printed->port;
  httplib::Client loopback("127.0.0.1", port);
  loopback.set_read_timeout(60);
  if (arrival)
    loopback.set_default_headers({{"Host", arrival->name + ":" + std::to_string(port)}});
  httplib::Result first = loopback.Get(printed->target);
  if (!first || first->status != 303) {
    ADD_FAILURE() << "the printed address did not redirect";
    return std::nullopt;
  }
  std::optional<AppAddress> handover = parsedAddress(first->get_header_value("Location"));
  // The handover must stay on the port that was actually connected to.
  if (!handover || handover->port != port) {
    ADD_FAILURE() << "redirected to " << first->get_header_value("Location");
    return std::nullopt;
  }
  // The cookie stays empty until the second step, so this client's first request carries none.
  AppSession session{
      .port = port, .host = handover->host + ":" + std::to_string(handover->port), .cookie = ""};
  httplib::Result second = session.client().Get(handover->target);
  std::string setCookie = second ? second->get_header_value("Set-Cookie") : "";
  // The second request must redirect again and set a cookie that has at least one attribute after
  // ';'.
  if (!second || second->status != 303 || setCookie.find(';') == std::string::npos) {
    ADD_FAILURE() << "the app's host set no cookie";
    return std::nullopt;
  }
  // Only the "name=value" part before the first ';' is kept, so it can be sent back as a Cookie
  // header. For example, "kestrova-8080=abc; Path=/" becomes "kestrova-8080=abc".
  session.cookie = setCookie.substr(0, setCookie.find(';'));
  return session;
}

} // namespace kestrova::test
