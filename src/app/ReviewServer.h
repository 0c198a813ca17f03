#pragma once

#include "app/ReviewRoutes.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrova {

/// 128 random bits from the kernel as 32 lower-case hex digits.
std::string newAccessToken();

/// The local web server in front of the routes, and the only place that
/// decides who may talk to them. It listens on 127.0.0.1 only, but answers
/// the app's pages under a host name of its own, a random
/// `<32 hex digits>.localhost` that browsers resolve to the loopback address
/// themselves: cookies are kept per host name and not per port, so the
/// session cookie set for that name is never sent to another server on
/// 127.0.0.1, the agent's development server for one.
///
/// The address `address()` gives names 127.0.0.1 and carries a token that
/// works once and only for a short time: the first visit trades it for a
/// second such token and a redirect to the app's own host name, where that
/// token is traded for the session cookie (HttpOnly, SameSite=Strict, a
/// value of its own) and a redirect to the page without it. So the host
/// name stays out of command lines, where other users can read it, and an
/// address seen there is already spent.
///
/// Every other request must name the app's host and port as its Host (a
/// page on another site that rebinds its name to 127.0.0.1 names its own
/// host) and carry the cookie; a change must also come as a POST whose
/// Origin is the app, with a body no longer than its route allows. All of
/// this is decided from the request head, before any body is read. Every
/// answer carries a Content-Security-Policy that lets a page load nothing
/// but this server's own assets and media.
///
/// Connections wait for their request heads on one thread of their own
/// (see ConnectionWaiter), so slow or idle clients hold no worker; workers
/// only answer requests whose head has arrived whole.
class ReviewServer {
public:
  struct Options {
    /// The private working folder (see `privateWorkingDirectory`); each
    /// upload is kept in a scratch folder of its own inside it while the
    /// store copies it in. Absent, uploads are refused.
    std::optional<std::filesystem::path> workingFolder = {};
    /// How long an address from `address()` may wait to be opened.
    std::chrono::seconds addressLifetime = std::chrono::minutes(2);
  };

  ReviewServer(ReviewRoutes &routes, Options options);
  ~ReviewServer();
  ReviewServer(const ReviewServer &) = delete;
  ReviewServer &operator=(const ReviewServer &) = delete;

  /// Binds 127.0.0.1 at `port`, any free port for 0; false when it cannot.
  bool bind(int port);
  int port() const;
  /// Answers requests until `stop()`.
  void serve();
  void stop();

  /// A new address of `path` on 127.0.0.1 with a token that opens the app
  /// once, within the address lifetime.
  std::string address(std::string_view path);
  /// The cookie that carries the session; named after the port, so that two
  /// apps open at once keep apart.
  std::string cookieName() const;

private:
  struct Implementation;
  std::unique_ptr<Implementation> implementation_;
};

struct ReviewAppOptions {
  /// The page to open first.
  std::string path = address<RouteName::cases>();
  int port = 0;
  bool opensBrowser = true;
  /// Why no browser is opened although none was declined (no graphical
  /// session, say): one sentence said on `err` after the address. Empty
  /// when the browser was declined or is opened.
  std::string withoutBrowser;
  /// The address as `{"url": ...}` and a refusal as `{"error": ...}`, on
  /// `out`, for scripts.
  bool json = false;
};

/// `kestrova open`: serves the app until interrupted (SIGINT, SIGTERM or
/// SIGHUP). The address is the first line written to `out`; the browser is
/// opened with xdg-open when asked, and `err` says so when none could be.
/// Returns the exit status.
int runReviewApp(const ReviewRoutes::Configuration &configuration, const ReviewAppOptions &options,
                 std::ostream &out, std::ostream &err);

} // namespace kestrova
