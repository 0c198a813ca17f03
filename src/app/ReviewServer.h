#pragma once

#include "app/ReviewRoutes.h"

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrova {

/// 128 random bits from the kernel as 32 lower-case hex digits.
std::string newAccessToken();

/// The local web server in front of the routes, and the only place that
/// decides who may talk to them. It listens on 127.0.0.1 only. Every request
/// must name that address and port as its Host (a page on another site that
/// rebinds its name to 127.0.0.1 names its own host) and carry the access
/// token: once, in the address `address()` gives, which the server trades
/// for an HttpOnly, SameSite=Strict cookie and a redirect to the same page
/// without it; after that, in the cookie. A change must also come as a POST
/// whose Origin is this server. Every answer carries a Content-Security-
/// Policy that lets a page load nothing but this server's own assets and
/// media.
class ReviewServer {
public:
  /// `scratchFolder` holds uploads while the store copies them in; each
  /// upload's folder is removed afterwards.
  ReviewServer(ReviewRoutes &routes, std::string token, std::filesystem::path scratchFolder);
  ~ReviewServer();
  ReviewServer(const ReviewServer &) = delete;
  ReviewServer &operator=(const ReviewServer &) = delete;

  /// Binds 127.0.0.1 at `port`, any free port for 0; false when it cannot.
  bool bind(int port);
  int port() const;
  /// Answers requests until `stop()`.
  void serve();
  void stop();

  /// The address of `path` with the access token.
  std::string address(std::string_view path) const;
  /// The cookie that carries the token; named after the port, since cookies
  /// are kept per host and not per port.
  std::string cookieName() const;

private:
  struct Implementation;
  std::unique_ptr<Implementation> implementation_;
};

struct ReviewAppOptions {
  /// The page to open first.
  std::string path = "/cases";
  int port = 0;
  bool opensBrowser = true;
  /// The address as `{"url": ...}` and a refusal as `{"error": ...}`, on
  /// `out`, for scripts.
  bool json = false;
};

/// `kestrova open`: serves the app until interrupted (SIGINT, SIGTERM or
/// SIGHUP). The address is the first line written to `out`; the browser is
/// opened with xdg-open when asked. Returns the exit status.
int runReviewApp(const ReviewRoutes::Configuration &configuration, const ReviewAppOptions &options,
                 std::ostream &out, std::ostream &err);

} // namespace kestrova
