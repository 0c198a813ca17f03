/*
 * Runs the review app's HTTP server on a free loopback port in a background thread and drives it
 * the way a browser, a port forwarding and a hand-written client would, checking statuses,
 * headers, bodies and the files on disk. The fixture builds the routes over the test store, binds
 * and serves, then follows the printed address once to hold a session. Each test makes its cases
 * through the store, sends requests through httplib clients, raw sockets or a relay, and then
 * compares manifest bytes or folder listings to show that a refused request changed nothing. Tests
 * that alter shared state, such as archiving a case, undo it before the next step.
 */
#include "app/ReviewServer.h"

#include "app/HTML.h"
#include "app/HTTPText.h"
#include "app/MediaCaching.h"
#include "app/ReviewActions.h"
#include "app/ReviewMessages.h"
#include "kit/store/ProcessLiveness.h"
#include "support/TestImages.h"

#include <gmock/gmock.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

#include "AppClient.h"
#include "AppFixtures.h"

namespace kestrova::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// A folder of this user's alone, as the app's working folder must be.
std::filesystem::path madePrivate(const std::filesystem::path &folder) {
  // The mode is 0700, so the folder has no group or other bits whatever the umask, since a umask
  // can only remove bits. When mkdir fails, for example because the folder exists, the failure is
  // recorded and the path is still returned so the fixture can finish building.
  EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
  return folder;
}

/// The app served on a free port of 127.0.0.1, and a client that talks to
/// it as the browser does once it holds the cookie.
class ReviewServerTest : public AppTest {
protected:
  // Members are initialised in declaration order, routes before server, and the server is handed
  // the routes it serves. The working folder is created private before the server is constructed,
  // because the server is given that folder.
  ReviewServerTest()
      : routes({.casesFolder = store.folder(),
                .settingsFile = settingsFile(),
                .home = folder.path(),
                .serverExecutable = "/opt/kestrova/bin/kestrova-mcp",
                .renditionFolder = folder.path() / "renditions"}),
        server(routes, {.workingFolder = madePrivate(folder.path() / "working")}) {
    // Binding port 0 lets the system pick a free port, which port() and address() report later.
    // serve() blocks, so it runs on its own thread until stop(). signIn follows a freshly printed
    // address through both hand-overs; value_or gives an empty session when it fails, so later
    // requests fail their checks instead of crashing.
    EXPECT_TRUE(server.bind(0));
    serving = std::thread([this] { server.serve(); });
    session = signIn(server.address("/cases")).value_or(AppSession{});
  }
  // stop() has to come before join(): serve() only returns once the server is stopped, so joining
  // first would block forever.
  ~ReviewServerTest() override {
    server.stop();
    serving.join();
  }

  // Declared before server, which is initialised from it.
  ReviewRoutes routes;
  ReviewServer server;
  std::thread serving;
  // Holds the app's own host name with its port and the session cookie; the helpers below build
  // clients and headers from it.
  AppSession session;

  std::string host() const { return session.host; }
  std::string origin() const { return session.origin(); }
  httplib::Headers signedIn() const { return session.signedIn(); }
  // Headers for POSTs. The tests build their refused counterparts from the session cookie plus an
  // Origin that is not the app's.
  httplib::Headers changing() const { return session.changing(); }
  httplib::Client client() const { return session.client(); }
  /// A client that names 127.0.0.1 itself as the host, as the printed
  /// address does.
  httplib::Client loopback() const {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(60);
    return client;
  }
  httplib::Result get(const std::string &path) const { return client().Get(path, signedIn()); }
  /// Posts a form with the revision the page would have shown and, for an
  /// approval, the digests of the files it showed (all of them, as recorded)
  /// unless the test gives its own.
  httplib::Result post(const std::string &path, const EvidenceCase &shown,
                       httplib::Params fields = {}) const {
    // The revision goes lowercased, as the page writes it. A form with an outdated revision is
    // refused as staleRevision. The contains check lets a test send its own "shown" value, even an
    // empty one, in place of the recorded digests.
    fields.emplace("revision", shown.revision.lowercased());
    if (path.ends_with("/approve") && !fields.contains("shown"))
      fields.emplace("shown", shownField(shown));
    return client().Post(path, changing(), fields);
  }
  // Builds the field from the manifest's recorded digests, not from the bytes on disk, so a test
  // can approve as if the page had shown the recorded files. The map keeps one entry per file id,
  // ordered by id.
  static std::string shownField(const EvidenceCase &shown) {
    std::map<Uuid, std::string> digests;
    for (const EvidenceItem &item : shown.evidence)
      digests[item.effectiveFile().id] = item.effectiveFile().sha256;
    return shownDigestsField(digests);
  }
  // Ids are written lowercased; the same address with an uppercased id is refused.
  static std::string caseURL(const EvidenceCase &evidenceCase) {
    return "/cases/" + evidenceCase.id.lowercased();
  }
  static std::string itemURL(const EvidenceCase &evidenceCase, std::size_t item) {
    return caseURL(evidenceCase) + "/items/" + evidenceCase.evidence[item].id.lowercased();
  }
  // A media address without a ?sha256= query, which the server answers with "private, no-cache"
  // rather than as immutable.
  std::string mediaURL(const EvidenceCase &evidenceCase, const EvidenceFile &file) const {
    return "/media/" + evidenceCase.id.lowercased() + "/" +
           storedFile(evidenceCase, file).filename().string();
  }
};

/// A TCP relay on a port of its own to the app's, as `ssh -L`, an editor's
/// port forwarding or a container's published port is: bytes pass both
/// ways untouched, Host header included.
class TCPRelay {
public:
  // The listener binds loopback on port 0 and reads back the port the system chose with
  // getsockname. The accepting thread starts last, after listener_ and port_ are set.
  explicit TCPRelay(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { accept(); });
  }
  // Shutting the listener down makes the blocked accept4 fail, so the accepting thread returns and
  // can be joined. Shutting down every relayed socket then wakes each pump blocked in recv before
  // it is joined and the sockets are closed. The pumps never take the mutex, and the accepting
  // thread is already gone, so holding the lock here cannot deadlock.
  ~TCPRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    std::lock_guard lock(mutex_);
    for (int socket : sockets_)
      ::shutdown(socket, SHUT_RDWR);
    for (std::thread &pump : pumps_)
      pump.join();
    for (int socket : sockets_)
      ::close(socket);
    ::close(listener_);
  }

  int port() const { return port_; }

private:
  void accept() {
    for (;;) {
      // One outgoing connection to the target is opened per accepted one, and two pumps copy
      // bytes, one per direction. A failed accept4, as after the destructor's shutdown, ends the
      // loop.
      int near = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (near < 0)
        return;
      int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(target_));
      // A failed connect is recorded and the pair is still pumped; the pumps then stop on their
      // first failed recv or send.
      EXPECT_EQ(::connect(far, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      std::lock_guard lock(mutex_);
      sockets_.insert(sockets_.end(), {near, far});
      // Both sockets are recorded under the lock, so the destructor can shut down and close every
      // one.
      pumps_.emplace_back([near, far] { pump(near, far); });
      pumps_.emplace_back([near, far] { pump(far, near); });
    }
  }
  // Copies until the source reaches end of stream or fails, or until a send is short or fails.
  // Shutting down only the write side passes end of stream on while the other direction can keep
  // flowing. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
  static void pump(int from, int to) {
    char buffer[16384];
    for (ssize_t count; (count = ::recv(from, buffer, sizeof buffer, 0)) > 0;)
      if (::send(to, buffer, static_cast<std::size_t>(count), MSG_NOSIGNAL) != count)
        break;
    ::shutdown(to, SHUT_WR);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
};

/// The token of an address `address()` gave.
std::string tokenOf(const std::string &address) {
  return address.substr(address.find("?token=") + 7);
}

// The printed address must start with the loopback name, the port, the path and a token, in that
// order.
TEST_F(ReviewServerTest, TheAddressOpensTheAppOnceUnderItsOwnHostName) {
  EvidenceCase evidenceCase = pairedCase();
  std::string address = server.address(caseURL(evidenceCase));
  ASSERT_EQ(address.find("http://127.0.0.1:" + std::to_string(server.port()) +
                         caseURL(evidenceCase) + "?token="),
            0u);
  std::string token = tokenOf(address);
  // A token is 32 characters, and each call to address() mints a new one, so two calls never give
  // the same token.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(tokenOf(server.address(caseURL(evidenceCase))), token);

  // On 127.0.0.1 the token is traded for another and the app's own name.
  httplib::Result first = loopback().Get(caseURL(evidenceCase) + "?token=" + token);
  // The first exchange sets no cookie. It answers 303 to the app's own name, a 32-character label
  // under ".localhost" on the same port, carrying a second, different token.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Set-Cookie"), "");
  std::optional<AppAddress> handover = parsedAddress(first->get_header_value("Location"));
  ASSERT_TRUE(handover);
  EXPECT_EQ(handover->port, server.port());
  EXPECT_TRUE(handover->host.ends_with(".localhost")) << handover->host;
  EXPECT_EQ(handover->host.size(), 32u + std::string_view(".localhost").size());
  // The fixture signed in along this same path, so its session host is this same name and port.
  EXPECT_EQ(handover->host + ":" + std::to_string(server.port()), host());
  ASSERT_TRUE(handover->target.starts_with(caseURL(evidenceCase) + "?token="));
  std::string second = tokenOf(handover->target);
  EXPECT_NE(second, token);

  // Under that name the second token becomes the session cookie, a value of
  // its own that no address ever showed, kept for that host alone.
  httplib::Result opened = client().Get(handover->target);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location"), caseURL(evidenceCase));
  std::string cookie = opened->get_header_value("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with(server.cookieName() + "="));
  // The value is taken as the 32 characters after "name=", and the whole header must then be
  // exactly those attributes: path /, HttpOnly and SameSite=Strict.
  std::string value = cookie.substr(server.cookieName().size() + 1, 32);
  EXPECT_EQ(cookie, server.cookieName() + "=" + value + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_NE(value, token);
  EXPECT_NE(value, second);
  // The cookie is sent by hand, so the page answer reflects only what the server checks.
  httplib::Headers withCookie = {{"Cookie", server.cookieName() + "=" + value}};
  httplib::Result page = client().Get(caseURL(evidenceCase), withCookie);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("Approve Comparison"));
  EXPECT_THAT(page->get_header_value("Content-Security-Policy"),
              HasSubstr("default-src 'none'; script-src 'self'"));

  // Each token works once, on either host; the session works only under
  // the app's own name.
  struct Case {
    std::string name;
    httplib::Client client;
    std::string path;
    httplib::Headers headers;
  };
  // Every case must be refused with 403, without setting a cookie or redirecting: both tokens are
  // spent, and the cookie is refused when the Host is 127.0.0.1.
  Case spent[] = {
      {"address again", loopback(), caseURL(evidenceCase) + "?token=" + token, {}},
      {"address under the app's name", client(), caseURL(evidenceCase) + "?token=" + token, {}},
      {"second token again", client(), handover->target, {}},
      {"second token on 127.0.0.1", loopback(), handover->target, {}},
      {"session on 127.0.0.1", loopback(), caseURL(evidenceCase), withCookie},
  };
  // The clients are held by value in the table, so each case's request goes through its own
  // client.
  for (Case &c : spent) {
    SCOPED_TRACE(c.name);
    httplib::Result result = c.client.Get(c.path, c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 403);
    EXPECT_EQ(result->get_header_value("Set-Cookie"), "");
    EXPECT_EQ(result->get_header_value("Location"), "");
  }
}

// Each arrival swaps in another loopback name or the relay's port. The first three reach the
// server through the relay; the last reaches it directly under "localhost".
TEST_F(ReviewServerTest, AForwardedPortOrAnotherLoopbackNameOpensTheAppOnThatPort) {
  EvidenceCase evidenceCase = pairedCase();
  const TCPRelay relay(server.port());
  const Arrival arrivals[] = {{"127.0.0.1", relay.port()},
                              {"localhost", relay.port()},
                              {"[::1]", relay.port()},
                              {"localhost", server.port()}};
  for (const Arrival &arrival : arrivals) {
    SCOPED_TRACE(arrival.name + ":" + std::to_string(arrival.port));
    // The printed address, with only its name or port changed.
    std::optional<AppSession> forwarded = signIn(server.address("/cases"), arrival);
    ASSERT_TRUE(forwarded);
    // The session's host keeps the app's label and takes the arrival's port; with host
    // "abc.localhost:5000" and port 6000 it is "abc.localhost:6000".
    EXPECT_EQ(forwarded->host,
              host().substr(0, host().rfind(':')) + ":" + std::to_string(arrival.port));
    httplib::Result cases = forwarded->client().Get("/cases", forwarded->signedIn());
    ASSERT_TRUE(cases);
    EXPECT_EQ(cases->status, 200);
    EXPECT_THAT(cases->body, HasSubstr("Checkout button"));
    httplib::Result page = forwarded->client().Get(caseURL(evidenceCase), forwarded->signedIn());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->body, HasSubstr("Approve Comparison"));
    // A change is taken from the app's own origin on that port, and from no
    // other port's.
    const EvidenceCase shown = store.evidenceCase(evidenceCase.id);
    const httplib::Params fields = {{"revision", shown.revision.lowercased()}};
    // The Origin must come from another port. When the forwarded origin equals the fixture's, on
    // the server's own port, a "1" is appended, so "abc.localhost:5000" becomes port 50001;
    // otherwise the fixture's origin is already another port.
    httplib::Headers elsewhere = {
        {"Cookie", forwarded->cookie},
        {"Origin", origin() == forwarded->origin() ? "http://" + host() + "1" : origin()}};
    httplib::Result refused =
        forwarded->client().Post(caseURL(evidenceCase) + "/archive", elsewhere, fields);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_THAT(refused->body, HasSubstr("Reload the page and try again."));
    httplib::Result archived =
        forwarded->client().Post(caseURL(evidenceCase) + "/archive", forwarded->changing(), fields);
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->status, 303);
    EXPECT_TRUE(store.evidenceCase(evidenceCase.id).isArchived);
    // Restores the case with its current revision so the next arrival can archive it again.
    store.setArchived(false, evidenceCase.id, store.evidenceCase(evidenceCase.id).revision);
  }

  // Any other name is still refused, with what to do instead: through the
  // relay as directly, a name someone else's page rebound to loopback, or
  // the app's name under another suffix.
  const std::string names[] = {"attacker.example", "localhost.example", "127.0.0.2",
                               host().substr(0, host().rfind(':')) + ".evil"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    httplib::Client through("127.0.0.1", relay.port());
    through.set_default_headers({{"Host", name + ":" + std::to_string(relay.port())}});
    httplib::Result result = through.Get("/cases", signedIn());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 403);
    EXPECT_THAT(result->body, HasSubstr("change only its port or its host name"));
  }
}

TEST_F(ReviewServerTest, ARenditionThatCannotBeMadeFallsBackToTheOriginal) {
  // Nothing can be written where renditions are kept (as on a full disk).
  writeFile(folder.path() / "renditions", "full");
  EvidenceCase evidenceCase = pairedCase();
  const EvidenceFile &before = evidenceCase.evidence[0].original;
  // A rendition address names the case, the width, the file id with its extension, and the
  // recorded digest as the sha256 query.
  const std::string address = "/renditions/" + evidenceCase.id.lowercased() + "/800/" +
                              before.id.lowercased() + ".png?sha256=" + before.sha256;
  httplib::Result answer = get(address);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "image/png");
  // The fallback body is the stored original byte for byte, with its own PNG type rather than a
  // JPEG rendition.
  EXPECT_EQ(answer->body, readFile(storedFile(evidenceCase, before)));
  // Not kept: asked for again next time, when a rendition may be made.
  EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-store");
  // Without an ETag or a long cache lifetime, the browser asks again and can get a rendition once
  // one can be made.
  EXPECT_FALSE(answer->has_header("ETag"));
}

TEST_F(ReviewServerTest, AnAddressNotOpenedInTimeIsDead) {
  // A lifetime of zero makes every address expire as soon as it is printed, so even an immediate
  // request is refused.
  ReviewServer shortLived(routes, {.addressLifetime = std::chrono::seconds(0)});
  ASSERT_TRUE(shortLived.bind(0));
  std::thread servingShortLived([&] { shortLived.serve(); });
  std::string address = shortLived.address("/cases");
  httplib::Client client("127.0.0.1", shortLived.port());
  // Only the path and query of the address are sent; this client talks to the loopback name
  // directly.
  httplib::Result result = client.Get(parsedAddress(address)->target);
  // The server is stopped and joined before any ASSERT. A failing ASSERT returns from the test
  // body, and a joinable std::thread destroyed then would terminate the process.
  shortLived.stop();
  servingShortLived.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 403);
  EXPECT_EQ(result->get_header_value("Location"), "");
}

TEST_F(ReviewServerTest, RefusesRequestsWithoutTheSession) {
  EvidenceCase evidenceCase = pairedCase("Private title");
  // Thirty-two zeros, the length of a real token or cookie value, so only the content is wrong.
  std::string wrong = std::string(32, '0');
  std::string token = tokenOf(server.address("/cases"));
  struct Case {
    std::string name, path;
    httplib::Headers headers;
  };
  // Covers a missing cookie, a wrong value, the right value under another cookie name, an address
  // token used as a cookie, a wrong or truncated token, and media without a cookie. Each must give
  // 403 without the case title and without setting a cookie.
  const Case cases[] = {
      {"no cookie", caseURL(evidenceCase), {}},
      {"wrong cookie", caseURL(evidenceCase), {{"Cookie", server.cookieName() + "=" + wrong}}},
      {"cookie of another port",
       caseURL(evidenceCase),
       {{"Cookie", "kestrova-1=" + session.cookie.substr(session.cookie.find('=') + 1)}}},
      {"address token as cookie",
       caseURL(evidenceCase),
       {{"Cookie", server.cookieName() + "=" + token}}},
      {"wrong token", caseURL(evidenceCase) + "?token=" + wrong, {}},
      {"token prefix", caseURL(evidenceCase) + "?token=" + token.substr(0, 31), {}},
      {"media without cookie", mediaURL(evidenceCase, evidenceCase.evidence[0].original), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result result = client().Get(c.path, c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 403);
    EXPECT_THAT(result->body, Not(HasSubstr("Private title")));
    EXPECT_EQ(result->get_header_value("Set-Cookie"), "");
  }
}

TEST_F(ReviewServerTest, RefusalsAndPagesIgnoreRangesAndStayTheirOwnSize) {
  // A case exists so the signed-in /cases page has content to serve.
  pairedCase();
  // Each range would have the whole answer again, one after another.
  std::string ranges = "bytes=0-";
  // 2001 ranges in total, each from byte 0 to the end. Honoured as a multipart answer, they would
  // repeat the whole body 2001 times.
  for (int i = 0; i < 2000; ++i)
    ranges += ",0-";
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"refused without the session", {}, 403},
      {"refused from another origin",
       {{"Cookie", session.cookie}, {"Origin", "http://evil.example"}},
       403},
      {"a page", signedIn(), 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Only the foreign-origin case carries an Origin header, and it is sent as a POST, a change,
    // so the origin check is what answers it.
    const bool post = c.headers.contains("Origin");
    auto ask = [&](const httplib::Headers &headers) {
      // The POST goes to an address with no real case; the refusal must come before any lookup.
      return post ? client().Post("/cases/x/approve", headers, "", "text/plain")
                  : client().Get("/cases", headers);
    };
    httplib::Result plain = ask(c.headers);
    httplib::Headers withRanges = c.headers;
    withRanges.emplace("Range", ranges);
    httplib::Result ranged = ask(withRanges);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(ranged);
    EXPECT_EQ(plain->status, c.status);
    EXPECT_EQ(ranged->status, c.status);
    // A ranged request gets the same status and the same full size as the plain one, and no
    // Content-Range. Refusals and pages ignore Range entirely.
    EXPECT_EQ(ranged->body.size(), plain->body.size());
    EXPECT_FALSE(ranged->has_header("Content-Range"));
    // One range inside the body and one past its end: neither gives 206 nor 416 here.
    for (const std::string &single : {std::string("bytes=0-9"), std::string("bytes=100000-")}) {
      httplib::Headers one = c.headers;
      one.emplace("Range", single);
      httplib::Result answer = ask(one);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status) << single;
      EXPECT_EQ(answer->body.size(), plain->body.size()) << single;
    }
  }
}

TEST_F(ReviewServerTest, AVideoIsReadInRangesAsItPlaysAndSeeks) {
  // A movie the store takes, with bytes after its boxes that differ at each
  // offset, so a part sent from the wrong place shows.
  std::string movie = validMovie();
  // Appends bytes one at a time until the size is exactly 5000. The 251-byte cycle gives
  // neighbouring offsets different values, so a part taken from the wrong offset differs from the
  // expected bytes.
  for (int i = 0; movie.size() < 5000; ++i)
    movie += static_cast<char>(i % 251);
  const std::filesystem::path clip = folder.path() / "sources" / "clip.mp4";
  writeFile(clip, movie);
  // The movie is added as agent evidence in the after slot of a fresh case.
  EvidenceCase evidenceCase = store.addEvidence(newCase().id, EvidenceSlot::after, clip,
                                                std::nullopt, EvidenceOrigin::agent, std::nullopt);
  const EvidenceFile &file = evidenceCase.evidence[0].original;
  const std::string address = mediaAddress(evidenceCase.id, file);
  // The quoted digest, which is the ETag the media answer carries and the value If-Range compares
  // against.
  const std::string tag = "\"" + file.sha256 + "\"";
  const std::string size = std::to_string(movie.size());
  struct Case {
    std::string name;
    httplib::Headers asked;
    int status;
    std::string contentRange, body;
  };
  const Case cases[] = {
      {"a range",
       {{"Range", "bytes=1000-1999"}},
       206,
       "bytes 1000-1999/" + size,
       movie.substr(1000, 1000)},
      {"from an offset to the end",
       {{"Range", "bytes=4000-"}},
       206,
       "bytes 4000-4999/" + size,
       movie.substr(4000)},
      {"the last bytes",
       {{"Range", "bytes=-300"}},
       206,
       "bytes 4700-4999/" + size,
       movie.substr(4700)},
      {"past the end, cut short",
       {{"Range", "bytes=4990-99999"}},
       206,
       "bytes 4990-4999/" + size,
       movie.substr(4990)},
      {"the first byte", {{"Range", "bytes=0-0"}}, 206, "bytes 0-0/" + size, movie.substr(0, 1)},
      {"starting past the end", {{"Range", "bytes=5000-"}}, 416, "bytes */" + size, ""},
      {"no last bytes", {{"Range", "bytes=-0"}}, 416, "bytes */" + size, ""},
      {"several ranges: the whole", {{"Range", "bytes=0-1,10-20"}}, 200, "", movie},
      {"another unit: the whole", {{"Range", "items=0-1"}}, 200, "", movie},
      {"backwards: the whole", {{"Range", "bytes=20-10"}}, 200, "", movie},
      {"If-Range of this version",
       {{"Range", "bytes=10-19"}, {"If-Range", tag}},
       206,
       "bytes 10-19/" + size,
       movie.substr(10, 10)},
      {"If-Range of another version",
       {{"Range", "bytes=10-19"}, {"If-Range", "\"" + std::string(64, '0') + "\""}},
       200,
       "",
       movie},
      {"no range", {}, 200, "", movie},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = signedIn();
    headers.insert(c.asked.begin(), c.asked.end());
    httplib::Result answer = client().Get(address, headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange);
    // Accept-Ranges is checked on every answer, even a 416, and the type and ETag on all answers
    // except 416.
    EXPECT_EQ(answer->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(answer->body.size(), c.body.size());
    // Compared with EXPECT_TRUE so a failure does not print thousands of raw bytes.
    EXPECT_TRUE(answer->body == c.body);
    if (c.status != 416) {
      EXPECT_EQ(answer->get_header_value("Content-Type"), "video/mp4");
      EXPECT_EQ(answer->get_header_value("ETag"), tag);
    }
  }
}

TEST_F(ReviewServerTest, AQueryNameGivenTwiceKeepsItsFirstValue) {
  EvidenceCase evidenceCase = pairedCase();
  // When done is given twice, the first value decides which sentence the page shows.
  httplib::Result page = get(caseURL(evidenceCase) + "?done=approved&done=removed");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("Comparison approved."));
  EXPECT_THAT(page->body, Not(HasSubstr("Item removed.")));
  // A value is percent-decoded before it is looked up, so an encoded letter still names the
  // readOnly refusal.
  EXPECT_THAT(get(caseURL(evidenceCase) + "?refused=%72eadOnly")->body,
              HasSubstr(escapedHTML(
                  message(EvidenceCaseStoreError(EvidenceCaseStoreError::Code::readOnly)))));

  std::string wrong = std::string(32, '0');
  // A wrong token first is refused even with a valid token after it: only the first token value is
  // read.
  httplib::Result wrongFirst =
      loopback().Get(caseURL(evidenceCase) + "?token=" + wrong +
                     "&token=" + tokenOf(server.address(caseURL(evidenceCase))));
  ASSERT_TRUE(wrongFirst);
  EXPECT_EQ(wrongFirst->status, 403);
  // A valid token first is traded, and the wrong one after it is ignored.
  httplib::Result rightFirst = loopback().Get(
      caseURL(evidenceCase) + "?token=" + tokenOf(server.address(caseURL(evidenceCase))) +
      "&token=" + wrong);
  ASSERT_TRUE(rightFirst);
  EXPECT_EQ(rightFirst->status, 303);
}

/// A raw connection to the app, for requests no well-behaved client sends.
class RawConnection {
public:
  // Talks to the port directly, so the test controls every byte: a path httplib would alter, a
  // body length never sent, a missing body.
  explicit RawConnection(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that never answers fails the test instead of hanging it.
    timeval wait{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The result is kept rather than asserted, so the test decides what a failed connect means.
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(socket_); }
  RawConnection(const RawConnection &) = delete;
  RawConnection &operator=(const RawConnection &) = delete;

  bool connected() const { return connected_; }
  /// Sends all of `bytes`; false once the server has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t count = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (count <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  }
  /// The answer's head, up to the blank line; empty when none comes.
  std::string answerHead() {
    std::string received;
    char byte;
    // Reads one byte at a time so nothing past the blank line is taken from the socket. A close,
    // an error or the 60 second receive timeout stops the loop with whatever arrived.
    while (received.find("\r\n\r\n") == std::string::npos && ::recv(socket_, &byte, 1, 0) == 1)
      received += byte;
    return received;
  }

  /// The status and Location of the answer to a GET of `target`, as sent:
  /// httplib's client would decode the Location it reads.
  static std::pair<std::string, std::string> redirect(int port, const std::string &target,
                                                      const std::string &host,
                                                      const httplib::Headers &headers = {}) {
    // The Location is read from the raw answer because httplib's client decodes it, which would
    // hide whether the server sent an encoded form.
    RawConnection connection(port);
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto &[name, value] : headers)
      head += name + ": " + value + "\r\n";
    if (!connection.send(head + "\r\n"))
      return {};
    std::string answer = connection.answerHead();
    std::size_t location = answer.find("\r\nLocation: ");
    std::string value;
    if (location != std::string::npos) {
      // Skips the 12 characters of "\r\nLocation: "; the value runs to the next CRLF.
      location += 12;
      value = answer.substr(location, answer.find("\r\n", location) - location);
    }
    // The three characters after "HTTP/1.1 " are the status code.
    return {answer.substr(9, 3), value};
  }

private:
  int socket_;
  bool connected_ = false;
};

TEST_F(ReviewServerTest, RedirectsOnlyToCheckedPathsOfTheApp) {
  EvidenceCase evidenceCase = pairedCase();
  const std::string id = evidenceCase.id.lowercased();
  struct Case {
    std::string path, canonical;
  };
  // Duplicate and trailing slashes collapse, and an encoded slash is decoded and collapsed too, so
  // no Location ever starts with "//", which a browser would read as another host. A backslash, a
  // tab and CR LF stay encoded, and the canonical form encodes the colon and the equals sign as
  // well, so a header can never be split.
  const Case cases[] = {
      {"//cases/" + id, "/cases/" + id},
      {"/cases//" + id + "/", "/cases/" + id},
      {"/cases/", "/cases"},
      {"//evil.example", "/evil.example"},
      {"///evil.example/x", "/evil.example/x"},
      {"/%2F%2Fevil.example", "/evil.example"},
      {"/%5Cevil.example", "/%5Cevil.example"},
      {"/%5C/evil.example", "/%5C/evil.example"},
      {"/%09/evil.example", "/%09/evil.example"},
      {"/%0d%0aSet-Cookie:%20x=y", "/%0D%0ASet-Cookie%3A%20x%3Dy"},
  };
  // The Host a browser sends for the printed address, where a token is traded for the app's own
  // name.
  const std::string loopbackHost = "127.0.0.1:" + std::to_string(server.port());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Signed in: a path written otherwise is sent to its one form; one
    // already in it is answered (here: nothing there).
    auto [status, location] = RawConnection::redirect(server.port(), c.path, host(), signedIn());
    // When both decode to the same path, as with "/%5Cevil.example", the request is already in its
    // one form. It is answered in place, here with 404 since no route matches, rather than
    // redirected to itself.
    if (percentDecoded(c.path, false) == percentDecoded(c.canonical, false)) {
      EXPECT_EQ(status, "404");
    } else {
      EXPECT_EQ(status, "303");
      EXPECT_EQ(location, c.canonical);
    }

    // With a token: on 127.0.0.1 to the app's own name, and there to the
    // page; each time to the path's one form alone.
    auto [tradedStatus, traded] = RawConnection::redirect(
        server.port(), c.path + "?token=" + tokenOf(server.address("/cases")), loopbackHost);
    EXPECT_EQ(tradedStatus, "303");
    EXPECT_TRUE(traded.starts_with(origin() + c.canonical + "?token=")) << traded;
    // The second token, used under the app's name, ends at the canonical path without a query.
    auto [openedStatus, opened] =
        RawConnection::redirect(server.port(), c.path + "?token=" + tokenOf(traded), host());
    EXPECT_EQ(openedStatus, "303");
    EXPECT_EQ(opened, c.canonical);
  }
  EXPECT_EQ(get("/cases/" + id)->status, 200);
  // Encoded dots are not resolved into a parent path; the request matches no route.
  EXPECT_EQ(get("/cases/%2e%2e/cases")->status, 404);
  // A change is never redirected.
  std::string manifest = manifestBytes(evidenceCase);
  // A POST to a path that is not in its one form gets 404, never a redirect that would turn it
  // into a GET or resend the form, and the manifest is untouched.
  httplib::Result change = post("//cases/" + id + "/approve", evidenceCase);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->status, 404);
  EXPECT_EQ(manifestBytes(evidenceCase), manifest);
}

TEST_F(ReviewServerTest, RefusesBodiesFromTheirAnnouncedLengthBeforeReadingThem) {
  EvidenceCase evidenceCase = pairedCase();
  std::string manifest = manifestBytes(evidenceCase);
  struct Case {
    std::string name, requestLine;
    httplib::Headers headers;
    std::string status;
  };
  // Every head carries a form type so only its length, or missing length, sets the answer.
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const Case cases[] = {
      {"a gigabyte of form", "POST " + caseURL(evidenceCase) + "/approve", changing(), "413"},
      {"a form just too long", "POST " + caseURL(evidenceCase) + "/approve", changing(), "413"},
      {"an upload too large", "POST " + itemURL(evidenceCase, 0) + "/replace", changing(), "413"},
      {"a body of unknown length", "POST " + caseURL(evidenceCase) + "/approve", changing(), "411"},
      {"a body with a page", "GET " + caseURL(evidenceCase), signedIn(), "413"},
      {"half a gigabyte without a cookie",
       "POST " + caseURL(evidenceCase) + "/approve",
       {{"Origin", origin()}},
       "403"},
      {"a gigabyte from another origin",
       "POST " + caseURL(evidenceCase) + "/approve",
       {{"Cookie", session.cookie}, {"Origin", "http://evil.example"}},
       "403"},
  };
  // These are parallel to the cases by index: 1 GiB; 65537, one byte past 65536 for the form just
  // too long; 5 GiB for the upload; empty, meaning a chunked body of unknown length, which gets
  // 411; 10 bytes on a GET; 512 MiB with no cookie; and 1 GiB from a foreign origin. The last two
  // show that the session and origin checks answer before the length does.
  const std::string lengths[] = {"1073741824", "65537",     "5368709120", "",
                                 "10",         "536870912", "1073741824"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    std::string head = c.requestLine + " HTTP/1.1\r\nHost: " + host() + "\r\n" + form + "\r\n";
    for (const auto &[name, value] : c.headers)
      head += name + ": " + value + "\r\n";
    head += lengths[i].empty() ? "Transfer-Encoding: chunked\r\n"
                               : "Content-Length: " + lengths[i] + "\r\n";
    // Only the head is sent; the server has to decide from the announced length.
    ASSERT_TRUE(connection.send(head + "\r\n"));
    // No byte of the body is sent: the answer comes from the head alone.
    std::string answer = connection.answerHead();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer;
    // What the client sends on is never read as anything: the connection
    // is closed after a little has been thrown away.
    bool accepted = true;
    // Sends up to 64 chunks of 1 MiB; the server must close the connection before all of them get
    // through, which shows it throws the body away rather than reading it to the end.
    std::string chunk(1 << 20, 'a');
    for (int sent = 0; accepted && sent < 64; ++sent)
      accepted = connection.send(chunk);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(manifestBytes(evidenceCase), manifest);
  }
  // Nothing was spooled: the private working folder stays empty after every refused body.
  EXPECT_EQ(folderEntries(folder.path() / "working"), std::vector<std::string>{});
}

TEST_F(ReviewServerTest, RefusesForeignHostsAndOrigins) {
  EvidenceCase evidenceCase = pairedCase("Private title");
  std::string manifest = manifestBytes(evidenceCase);
  // Loopback names open nothing without a token (the session lives under
  // the app's own name alone, on whatever port a forwarding gives it).
  for (const std::string &foreign :
       {"evil.example:" + std::to_string(server.port()),
        "localhost:" + std::to_string(server.port()), std::string("127.0.0.1"),
        std::string("127.0.0.1:1"), "127.0.0.1:" + std::to_string(server.port()), "x" + host(),
        host() + "0", host().substr(0, host().find(':')) + ":65536",
        host().substr(0, host().find(':')) + ":", host() + ":1"}) {
    SCOPED_TRACE(foreign);
    httplib::Headers headers = signedIn();
    headers.emplace("Host", foreign);
    httplib::Result page = client().Get(caseURL(evidenceCase), headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
    EXPECT_THAT(page->body, Not(HasSubstr("Private title")));
  }
  // A change needs the exact origin: an unrelated one, "null", the loopback names, the https
  // scheme and a missing header (the empty string) are all refused.
  for (const std::string &foreign :
       {std::string("http://evil.example"), std::string("null"),
        "http://localhost:" + std::to_string(server.port()),
        "http://127.0.0.1:" + std::to_string(server.port()), "https://" + host(), std::string()}) {
    SCOPED_TRACE("Origin " + foreign);
    httplib::Headers headers = signedIn();
    // The empty entry sends no Origin at all.
    if (!foreign.empty())
      headers.emplace("Origin", foreign);
    httplib::Result change =
        client().Post(caseURL(evidenceCase) + "/approve", headers,
                      httplib::Params{{"revision", evidenceCase.revision.lowercased()}});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->status, 403);
    EXPECT_EQ(manifestBytes(evidenceCase), manifest);
  }
  // Changes are POST only: a GET of an action's address changes nothing.
  httplib::Result got =
      get(caseURL(evidenceCase) + "/approve?revision=" + evidenceCase.revision.lowercased());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(manifestBytes(evidenceCase), manifest);
}

TEST_F(ReviewServerTest, ServesOnlyRecordedMediaAsRegularFilesOfTheCase) {
  EvidenceCase evidenceCase = pairedCase();
  EvidenceCase other = pairedCase("Another case");
  const EvidenceFile &before = evidenceCase.evidence[0].original;
  std::string caseID = evidenceCase.id.lowercased();

  httplib::Result served = get(mediaURL(evidenceCase, before));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");
  // The served bytes equal the stored file, typed from its recorded format.
  EXPECT_EQ(served->body, readFile(storedFile(evidenceCase, before)));

  writeFile(folder.path() / "secret.txt", "secret bytes");
  // A copy of the original under a fresh name in the media folder that the manifest never records.
  std::filesystem::path orphan =
      store.caseFolder(evidenceCase.id) / "media" / (Uuid::random().lowercased() + ".png");
  std::filesystem::copy_file(storedFile(evidenceCase, before), orphan);
  std::string otherFile = storedFile(other, other.evidence[0].original).filename().string();
  // The server must refuse parent segments written plainly or encoded, a file that is not
  // recorded, another case's file, uppercased ids or extensions, a missing extension, the manifest
  // itself, a bare "..", a climb above /media, and an address under a route that does not exist.
  // Each gives 404 and none leaks the secret file's bytes.
  const std::string refused[] = {
      "/media/" + caseID + "/../case.json",
      "/media/" + caseID + "/..%2Fcase.json",
      "/media/" + caseID + "/%2e%2e%2f%2e%2e%2f" + caseID + "%2fcase.json",
      "/media/" + caseID + "/" + orphan.filename().string(),
      "/media/" + caseID + "/" + otherFile,
      "/media/" + evidenceCase.id.uppercased() + "/" +
          storedFile(evidenceCase, before).filename().string(),
      "/media/" + caseID + "/" + before.id.uppercased() + ".png",
      "/media/" + caseID + "/" + before.id.lowercased() + ".PNG",
      "/media/" + caseID + "/" + before.id.lowercased(),
      "/media/" + caseID + "/case.json",
      "/media/" + caseID + "/..",
      "/media/../../secret.txt",
      "/converted/" + caseID + "/" + storedFile(evidenceCase, before).filename().string(),
  };
  for (const std::string &path : refused) {
    SCOPED_TRACE(path);
    httplib::Result result = get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_THAT(result->body, Not(HasSubstr("secret bytes")));
  }

  // A stored file swapped for a link, or a media folder that is a link, is
  // never followed, even to the right bytes.
  std::filesystem::path stored = storedFile(evidenceCase, before);
  std::filesystem::path kept = folder.path() / "kept.png";
  // The stored file becomes a link to its own bytes at another path. Even though the link leads to
  // the correct content, it must not be followed.
  std::filesystem::rename(stored, kept);
  std::filesystem::create_symlink(kept, stored);
  httplib::Result linkedFile = get(mediaURL(evidenceCase, before));
  ASSERT_TRUE(linkedFile);
  EXPECT_EQ(linkedFile->status, 404);

  std::filesystem::path mediaFolder = store.caseFolder(other.id) / "media";
  // The other case's whole media folder is replaced by a link to where it now lives, so the file
  // is found only through that link.
  std::filesystem::rename(mediaFolder, folder.path() / "elsewhere");
  std::filesystem::create_directory_symlink(folder.path() / "elsewhere", mediaFolder);
  httplib::Result linkedFolder = get(mediaURL(other, other.evidence[0].original));
  ASSERT_TRUE(linkedFolder);
  EXPECT_EQ(linkedFolder->status, 404);

  // The case page says what is wrong instead of failing.
  httplib::Result page = get(caseURL(evidenceCase));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("The stored file is missing."));
}

TEST_F(ReviewServerTest, AFileChangedOnDiskIsShownAsChangedAndBlocksApproval) {
  EvidenceCase evidenceCase = pairedCase();
  // The after file is overwritten, so its bytes no longer match the recorded digest.
  writeFile(storedFile(evidenceCase, evidenceCase.evidence[1].original), "other bytes");
  httplib::Result page = get(caseURL(evidenceCase));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("The stored file changed outside Kestrova."));
  // The page still offers to replace or remove it.
  EXPECT_THAT(page->body, HasSubstr(itemURL(evidenceCase, 1) + "/replace"));
  EXPECT_THAT(page->body, HasSubstr(itemURL(evidenceCase, 1) + "/remove"));

  std::string manifest = manifestBytes(evidenceCase);
  // The form carries the recorded digests, so the refusal here comes from the bytes on disk,
  // answered as a redirect with refused=mediaChanged.
  httplib::Result approve = post(caseURL(evidenceCase) + "/approve", evidenceCase);
  ASSERT_TRUE(approve);
  EXPECT_EQ(approve->get_header_value("Location"), caseURL(evidenceCase) + "?refused=mediaChanged");
  EXPECT_EQ(manifestBytes(evidenceCase), manifest);

  // A replacement is a multipart form with the revision as a plain field and the new image as a
  // file part.
  httplib::MultipartFormDataItems upload = {
      {"revision", evidenceCase.revision.lowercased(), "", ""},
      {"file", readFile(media("fixed.png", 6)), "fixed.png", "image/png"}};
  ASSERT_EQ(client().Post(itemURL(evidenceCase, 1) + "/replace", changing(), upload)->status, 303);
  // Reread so the approval carries the revision and digests the replacement produced.
  EvidenceCase replaced = store.evidenceCase(evidenceCase.id);
  EXPECT_EQ(post(caseURL(replaced) + "/approve", replaced)->get_header_value("Location"),
            caseURL(replaced) + "?done=approved");
}

TEST_F(ReviewServerTest, ShowsFormatsBrowsersCannotAsConvertedJPEGs) {
  EvidenceCase evidenceCase = newCase();
  // Each is added in turn, and the case is replaced by the store's answer so the next add uses the
  // current revision.
  for (std::string_view name : {"shot.tiff", "shot.bmp", "shot.heic"})
    evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::before, media(name),
                                     std::nullopt, EvidenceOrigin::agent, std::nullopt);
  httplib::Result page = get(caseURL(evidenceCase));
  ASSERT_TRUE(page);
  for (const EvidenceItem &item : evidenceCase.evidence) {
    SCOPED_TRACE(item.original.originalName);
    // The page's src must be the 800-wide rendition address, since browsers cannot show these
    // originals themselves.
    std::string converted = renditionAddress(evidenceCase.id, item.original, 800);
    EXPECT_THAT(page->body, HasSubstr("src=\"" + converted + "\""));
    httplib::Result jpeg = get(converted);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->status, 200);
    EXPECT_EQ(jpeg->get_header_value("Content-Type"), "image/jpeg");
    // These three bytes start every JPEG stream, whatever the source format.
    EXPECT_EQ(jpeg->body.substr(0, 3), "\xFF\xD8\xFF");
  }
}

TEST_F(ReviewServerTest, TextFromManifestsIsShownAsText) {
  // Title, repository and branch all hold markup or quotes, and the caption added next holds a
  // script tag. Each must reach the page escaped.
  EvidenceCase evidenceCase = store.createCase({.title = "Dialog <img src=x onerror=alert(1)>",
                                                .repository = std::string("acme/\"quoted\""),
                                                .branch = std::string("feature/<b>")});
  evidenceCase =
      store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("before.png"),
                        "<script>alert(1)</script>", EvidenceOrigin::agent, std::nullopt);
  // Both the case page and the list are checked, since both show the title and repository.
  for (const std::string &path : {caseURL(evidenceCase), std::string("/cases")}) {
    SCOPED_TRACE(path);
    httplib::Result page = get(path);
    ASSERT_TRUE(page);
    EXPECT_THAT(page->body, Not(HasSubstr("<script>alert")));
    EXPECT_THAT(page->body, Not(HasSubstr("<img src=x")));
    EXPECT_THAT(page->body, Not(HasSubstr("<b>")));
    EXPECT_THAT(page->body, HasSubstr("Dialog &lt;img src=x onerror=alert(1)&gt;"));
    EXPECT_THAT(page->body, HasSubstr("acme/&quot;quoted&quot;"));
  }
  // The caption is shown escaped inside a textarea, as editable text.
  EXPECT_THAT(get(caseURL(evidenceCase))->body,
              HasSubstr(">&lt;script&gt;alert(1)&lt;/script&gt;</textarea>"));
}

TEST_F(ReviewServerTest, AStaleRevisionChangesNothingAndThePageSaysSo) {
  EvidenceCase shown = pairedCase();
  // The agent adds evidence after the page was shown.
  store.addEvidence(shown.id, EvidenceSlot::after, media("later.png", 9), std::nullopt,
                    EvidenceOrigin::agent, std::nullopt);
  std::string manifest = manifestBytes(shown);
  std::vector<std::string> mediaFiles = folderEntries(store.caseFolder(shown.id) / "media");

  struct Case {
    std::string path;
    httplib::Params fields;
  };
  // Every kind of change, each sent with the stale revision; each must redirect with
  // refused=staleRevision and leave the manifest unchanged.
  const Case cases[] = {
      {caseURL(shown) + "/approve", {}},   {caseURL(shown) + "/draft", {}},
      {caseURL(shown) + "/archive", {}},   {itemURL(shown, 0) + "/caption", {{"caption", "x"}}},
      {itemURL(shown, 0) + "/remove", {}}, {itemURL(shown, 1) + "/revert", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Result result = post(c.path, shown, c.fields);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 303);
    EXPECT_THAT(result->get_header_value("Location"), HasSubstr("?refused=staleRevision"));
    EXPECT_EQ(manifestBytes(shown), manifest);
  }
  httplib::MultipartFormDataItems upload = {
      {"revision", shown.revision.lowercased(), "", ""},
      {"file", readFile(media("edited.png", 5)), "edited.png", "image/png"}};
  // A stale upload is refused too, and its file is not kept: the media folder lists the same
  // entries as before.
  httplib::Result replaced = client().Post(itemURL(shown, 0) + "/replace", changing(), upload);
  ASSERT_TRUE(replaced);
  EXPECT_THAT(replaced->get_header_value("Location"), HasSubstr("?refused=staleRevision"));
  EXPECT_EQ(manifestBytes(shown), manifest);
  EXPECT_EQ(folderEntries(store.caseFolder(shown.id) / "media"), mediaFiles);

  httplib::Result page = get(caseURL(shown) + "?refused=staleRevision");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("The case changed since the page was shown, so nothing was "
                                    "changed."));
  // The page names the current revision in data-version, so a reload carries the one that is now
  // valid.
  EXPECT_THAT(page->body,
              HasSubstr("data-version=\"" + store.evidenceCase(shown.id).revision.lowercased()));
}

TEST_F(ReviewServerTest, EachActionChangesTheManifestAsTheStoreOperationDoes) {
  std::filesystem::path edited = media("edited.jpg", 7);
  struct Case {
    std::string name;
    std::function<httplib::Result(const EvidenceCase &)> request;
    /// The same change made on the store directly, on a twin case.
    std::function<EvidenceCase(const EvidenceCase &)> operation;
    std::string done;
  };
  const Case cases[] = {
      {"approve", [&](const EvidenceCase &c) { return post(caseURL(c) + "/approve", c); },
       [&](const EvidenceCase &c) { return store.approve(c.id, c.revision); }, "approved"},
      {"archive", [&](const EvidenceCase &c) { return post(caseURL(c) + "/archive", c); },
       [&](const EvidenceCase &c) { return store.setArchived(true, c.id, c.revision); },
       "archived"},
      {"caption",
       [&](const EvidenceCase &c) {
         // A caption with surrounding spaces, a newline, an ampersand and quotes, which the page
         // must pass on to the store exactly as typed.
         return post(itemURL(c, 1) + "/caption", c, {{"caption", "  Pay now & \"later\"\n"}});
       },
       [&](const EvidenceCase &c) {
         return store.setCaption("  Pay now & \"later\"\n", c.evidence[1].id, c.id, c.revision);
       },
       "caption"},
      {"replace",
       [&](const EvidenceCase &c) {
         httplib::MultipartFormDataItems form = {
             {"revision", c.revision.lowercased(), "", ""},
             {"file", readFile(edited), "edited.jpg", "image/jpeg"}};
         return client().Post(itemURL(c, 0) + "/replace", changing(), form);
       },
       [&](const EvidenceCase &c) {
         return store.setEditedFile(edited, c.evidence[0].id, c.id, c.revision);
       },
       "replaced"},
      {"remove", [&](const EvidenceCase &c) { return post(itemURL(c, 0) + "/remove", c); },
       [&](const EvidenceCase &c) {
         return store.removeEvidence(c.evidence[0].id, c.id, c.revision);
       },
       "removed"},
  };
  // What the two ways must agree on: everything but the fresh ids and times.
  auto comparable = [](EvidenceCase c) {
    c.id = {};
    c.title.clear();
    c.revision = {};
    c.updatedAt = {};
    for (EvidenceItem &item : c.evidence) {
      item.id = {};
      item.original.id = {};
      if (item.edited)
        item.edited->id = {};
    }
    return c;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Two twin cases made the same way: one is changed through the page, the other through the
    // store.
    EvidenceCase viaPage = pairedCase(c.name);
    EvidenceCase viaStore = pairedCase(c.name);
    httplib::Result result = c.request(viaPage);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 303);
    EXPECT_THAT(result->get_header_value("Location"),
                ::testing::StartsWith(caseURL(viaPage) + "?done=" + c.done));
    EvidenceCase after = store.evidenceCase(viaPage.id);
    // A successful change always moves the revision, so a page shown before it becomes stale.
    EXPECT_NE(after.revision, viaPage.revision);
    EXPECT_EQ(comparable(after), comparable(c.operation(viaStore)));
  }
}

TEST_F(ReviewServerTest, GoingBackDraftRestoreAndRevert) {
  EvidenceCase evidenceCase = pairedCase();
  // An approved case is returned to draft; the store's revision is used so the draft form is
  // current.
  evidenceCase = store.approve(evidenceCase.id, evidenceCase.revision);
  ASSERT_EQ(post(caseURL(evidenceCase) + "/draft", evidenceCase)->status, 303);
  evidenceCase = store.evidenceCase(evidenceCase.id);
  EXPECT_EQ(evidenceCase.status, EvidenceCaseStatus::draft);

  // Archived through the store first, then restored through the page with the new revision.
  evidenceCase = store.setArchived(true, evidenceCase.id, evidenceCase.revision);
  ASSERT_EQ(post(caseURL(evidenceCase) + "/restore", evidenceCase)->status, 303);
  evidenceCase = store.evidenceCase(evidenceCase.id);
  EXPECT_FALSE(evidenceCase.isArchived);

  evidenceCase = store.setEditedFile(media("edited.png", 4), evidenceCase.evidence[0].id,
                                     evidenceCase.id, evidenceCase.revision);
  // The path of the edited file, checked after the revert to show it is deleted from disk as well
  // as dropped from the manifest.
  std::filesystem::path editedFile = storedFile(evidenceCase, *evidenceCase.evidence[0].edited);
  httplib::Result reverted = post(itemURL(evidenceCase, 0) + "/revert", evidenceCase);
  ASSERT_TRUE(reverted);
  EXPECT_THAT(reverted->get_header_value("Location"), HasSubstr("?done=reverted"));
  EXPECT_FALSE(store.evidenceCase(evidenceCase.id).evidence[0].edited);
  EXPECT_FALSE(std::filesystem::exists(editedFile));
}

TEST_F(ReviewServerTest, RefusalsComeBackAsTheStoreSentence) {
  EvidenceCase unpaired = newCase("Unpaired");
  unpaired = store.addEvidence(unpaired.id, EvidenceSlot::before, media("before.png"), std::nullopt,
                               EvidenceOrigin::agent, std::nullopt);
  // A case with only a before file cannot be approved; the refusal's code word appears in the
  // redirect.
  httplib::Result result = post(caseURL(unpaired) + "/approve", unpaired);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get_header_value("Location"),
            caseURL(unpaired) + "?refused=comparisonRequired");
  httplib::Result page = get(result->get_header_value("Location"));
  // The page shows the store's own sentence for that code, HTML-escaped.
  EXPECT_THAT(page->body, HasSubstr(escapedHTML(message(EvidenceCaseStoreError(
                              EvidenceCaseStoreError::Code::comparisonRequired)))));
  // Only known words become sentences: an address cannot put its own text
  // on the page.
  EXPECT_THAT(get(caseURL(unpaired) + "?refused=%3Cb%3Eyou%20won")->body, Not(HasSubstr("won")));

  // A replace form with a revision but no file part is refused as an upload problem, with no store
  // call to fail.
  httplib::MultipartFormDataItems empty = {{"revision", unpaired.revision.lowercased(), "", ""}};
  httplib::Result noFile = client().Post(itemURL(unpaired, 0) + "/replace", changing(), empty);
  ASSERT_TRUE(noFile);
  EXPECT_THAT(noFile->get_header_value("Location"), HasSubstr("?refused=upload"));
}

TEST_F(ReviewServerTest, ForgetsAnInterruptedPublicationButNeverARunningOne) {
  const std::string pullRequest = "https://github.com/acme/shop/pull/7";
  EvidenceCase stuck = pairedCase();
  stuck = store.approve(stuck.id, stuck.revision);
  // The manifest is written by hand with a pending publication and no running attempt, as a
  // publication interrupted midway would leave it.
  stuck.pendingPullRequest = pullRequest;
  writeFile(store.manifestPath(stuck.id), encodeManifest(stuck));

  httplib::Result page = get(caseURL(stuck));
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("Forget Pending Publication"));
  // The confirm text and the link both name the pending pull request. Approval and return to draft
  // are withheld while it is pending.
  EXPECT_THAT(page->body,
              HasSubstr("data-confirm=\"Forget the pending publication to " + pullRequest + "?"));
  EXPECT_THAT(page->body, HasSubstr("<a href=\"" + pullRequest + "\""));
  EXPECT_THAT(page->body, Not(HasSubstr("Approve Comparison</button>")));
  EXPECT_THAT(page->body, Not(HasSubstr("Return to Draft")));

  // Forgetting clears only the pending publication; the case stays approved.
  httplib::Result forgotten = post(caseURL(stuck) + "/abandon", stuck);
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->get_header_value("Location"), caseURL(stuck) + "?done=abandoned");
  EvidenceCase after = store.evidenceCase(stuck.id);
  EXPECT_FALSE(after.pendingPullRequest);
  EXPECT_EQ(after.status, EvidenceCaseStatus::approved);

  // While a process holds the publication (this test process, here), the
  // page offers nothing to forget and the store refuses it.
  EvidenceCase running = after;
  running.pendingPullRequest = pullRequest;
  // An attempt recorded for this process, which is alive, so the publication counts as running.
  // The page then offers neither forgetting nor archiving.
  running.publicationAttempt = currentPublicationAttempt();
  writeFile(store.manifestPath(running.id), encodeManifest(running));
  std::string manifest = manifestBytes(running);
  httplib::Result busyPage = get(caseURL(running));
  EXPECT_THAT(busyPage->body, HasSubstr("is running now"));
  EXPECT_THAT(busyPage->body, Not(HasSubstr("Forget Pending Publication")));
  EXPECT_THAT(busyPage->body, Not(HasSubstr(">Archive<")));
  // The store refuses as publicationBusy, and the manifest bytes stay exactly as written.
  httplib::Result refused = post(caseURL(running) + "/abandon", running);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("Location"), caseURL(running) + "?refused=publicationBusy");
  EXPECT_EQ(manifestBytes(running), manifest);
}

TEST_F(ReviewServerTest, ADamagedFolderIsListedAndAnEmptyOneMayBeRemoved) {
  // A valid case exists, so the list also has active content beside the damaged folders.
  newCase();
  // Two case folders with no manifest: one empty, one holding a file the app did not write.
  const Uuid empty = Uuid::random(), holding = Uuid::random();
  std::filesystem::create_directories(store.caseFolder(empty));
  writeFile(store.caseFolder(holding) / "notes.txt", "someone's notes");

  httplib::Result listed = get("/cases");
  ASSERT_TRUE(listed);
  EXPECT_THAT(listed->body, HasSubstr("<h2>Damaged</h2>"));
  // Each damaged folder is listed by its full path.
  for (const Uuid &id : {empty, holding})
    EXPECT_THAT(listed->body, HasSubstr(store.caseFolder(id).string()));
  const std::string form = "action=\"/cases/" + empty.lowercased() + "/remove-empty\"";
  EXPECT_THAT(listed->body, HasSubstr(form + " data-confirm=\"Remove the empty folder " +
                                      empty.lowercased() + "?"));
  EXPECT_THAT(listed->body, HasSubstr("Remove Empty Folder"));
  // Only the empty folder offers removal, with a confirm that names it.
  EXPECT_THAT(listed->body, Not(HasSubstr("/cases/" + holding.lowercased() + "/remove-empty")));

  // Without a revision: there is no manifest to hold one.
  httplib::Result removed = client().Post("/cases/" + empty.lowercased() + "/remove-empty",
                                          changing(), httplib::Params{});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->get_header_value("Location"), "/cases?done=folderRemoved");
  EXPECT_FALSE(std::filesystem::exists(store.caseFolder(empty)));
  EXPECT_THAT(get("/cases?done=folderRemoved")->body,
              HasSubstr("The empty case folder is removed."));

  // A folder that holds anything stays, whatever the form says.
  httplib::Result refused = client().Post("/cases/" + holding.lowercased() + "/remove-empty",
                                          changing(), httplib::Params{});
  ASSERT_TRUE(refused);
  // The server refuses whatever the request asks, because the folder holds a file; the file and
  // its content remain.
  EXPECT_EQ(refused->get_header_value("Location"), "/cases?refused=folderNotEmpty");
  EXPECT_EQ(readFile(store.caseFolder(holding) / "notes.txt"), "someone's notes");
  EXPECT_THAT(
      get("/cases?refused=folderNotEmpty")->body,
      HasSubstr(message(EvidenceCaseStoreError(EvidenceCaseStoreError::Code::folderNotEmpty))));
}

TEST_F(ReviewServerTest, TheSettingsPageChoosesTheFolderAndShowsTheRegistration) {
  httplib::Result page = get("/settings/coding-agents");
  ASSERT_TRUE(page);
  // The registration command joins the server executable and the current cases folder.
  EXPECT_THAT(page->body, HasSubstr("/opt/kestrova/bin/kestrova-mcp --cases-directory " +
                                    store.folder().string()));
  EXPECT_THAT(page->body, HasSubstr("No agent has connected"));
  // Once the store records a connection, the page names the agent in place of the empty notice.
  store.recordAgentConnection("claude-code");
  EXPECT_THAT(get("/settings/coding-agents")->body, HasSubstr("<strong>claude-code</strong>"));

  // A relative path is refused with a code of its own, and no settings file is written.
  httplib::Result relative = client().Post("/settings/coding-agents/folder", changing(),
                                           httplib::Params{{"folder", "relative/cases"}});
  ASSERT_TRUE(relative);
  EXPECT_THAT(relative->get_header_value("Location"), HasSubstr("refused=folder-notAbsolute"));
  EXPECT_FALSE(std::filesystem::exists(settingsFile()));

  // "~" expands to the fixture's home, so the folder chosen here is home/Reviews, which is created
  // and saved in the settings.
  httplib::Result chosen = client().Post("/settings/coding-agents/folder", changing(),
                                         httplib::Params{{"folder", "~/Reviews"}});
  ASSERT_TRUE(chosen);
  EXPECT_THAT(chosen->get_header_value("Location"), HasSubstr("done=folder"));
  std::filesystem::path expected = folder.path() / "Reviews";
  EXPECT_EQ(AppSettings(settingsFile()).casesDirectory(), expected);
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  EXPECT_THAT(get("/settings/coding-agents")->body,
              HasSubstr("--cases-directory " + expected.string()));
  // The list now reads the new, empty folder, so no case made earlier appears.
  EXPECT_THAT(get("/cases")->body, HasSubstr("No active cases"));
}

/// Every file under `folder`, with its size and modification time, to show
/// that nothing was written there.
std::vector<std::string> everythingUnder(const std::filesystem::path &folder) {
  std::vector<std::string> entries;
  // Records each entry's path, its size (0 for anything not a regular file) and its modification
  // time, so a rewrite with the same size still shows.
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
    entries.push_back(entry.path().string() + " " +
                      std::to_string(entry.is_regular_file() ? entry.file_size() : 0) + " " +
                      std::to_string(entry.last_write_time().time_since_epoch().count()));
  // Sorted because directory iteration order is unspecified, so two listings of an unchanged tree
  // compare equal.
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_F(ReviewServerTest, MediaIsKeptForGoodUnderItsDigestAndPagesNever) {
  EvidenceCase evidenceCase = newCase();
  std::filesystem::path wide = folder.path() / "sources" / "wide.png";
  // A 1000 by 500 image: wider than the 800 column, narrower than the 1600 rendition for dense
  // screens.
  writeTestImage(wide, TestImage::noise(1000, 500));
  evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::before, wide, std::nullopt,
                                   EvidenceOrigin::agent, std::nullopt);
  evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::after, media("after.png", 2),
                                   std::nullopt, EvidenceOrigin::agent, std::nullopt);
  const EvidenceFile &before = evidenceCase.evidence[0].original;
  // Taken before any request, to show later that serving and rendering wrote nothing under the
  // cases folder.
  std::vector<std::string> casesFolder = everythingUnder(store.folder());

  httplib::Result page = get(caseURL(evidenceCase));
  ASSERT_TRUE(page);
  // Pages are never cached, since they carry the revision and the digests of what they show.
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(page->has_header("ETag"));
  // The page offers a column-wide rendition and one for dense screens, no
  // wider than the image, and never the original itself.
  std::string renditions = "/renditions/" + evidenceCase.id.lowercased();
  std::string name = before.id.lowercased() + ".png?sha256=" + before.sha256;
  EXPECT_THAT(page->body, HasSubstr("src=\"" + renditions + "/800/" + name + "\""));
  // The 1600 rendition is labelled 1000w because it is capped at the image's own width of 1000.
  EXPECT_THAT(page->body, HasSubstr("srcset=\"" + renditions + "/800/" + name + " 800w, " +
                                    renditions + "/1600/" + name + " 1000w\""));
  EXPECT_THAT(page->body, Not(HasSubstr("src=\"/media/")));

  struct Case {
    std::string address;
    std::string tag;
    int width; // of the answer, 0 for the original's bytes
  };
  const std::string media = "/media/" + evidenceCase.id.lowercased() + "/" + name;
  // Every width is capped at the original's: 1600 and 2400 both give 1000, while 800 and 144 keep
  // theirs. Each rendition's ETag is the digest plus the width asked for, not the width made.
  const Case cases[] = {
      {media, "\"" + before.sha256 + "\"", 0},
      {renditions + "/800/" + name, "\"" + before.sha256 + "-800\"", 800},
      {renditions + "/1600/" + name, "\"" + before.sha256 + "-1600\"", 1000},
      {renditions + "/2400/" + name, "\"" + before.sha256 + "-2400\"", 1000},
      {renditions + "/144/" + name, "\"" + before.sha256 + "-144\"", 144},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    httplib::Result first = get(c.address);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    EXPECT_EQ(first->get_header_value("ETag"), c.tag);
    // Addresses carrying the digest name one content forever, so they may be cached for a year
    // without asking again.
    EXPECT_EQ(first->get_header_value("Cache-Control"), "private, max-age=31536000, immutable");
    if (c.width == 0) {
      EXPECT_EQ(first->body, readFile(storedFile(evidenceCase, before)));
    } else {
      EXPECT_EQ(first->get_header_value("Content-Type"), "image/jpeg");
      std::filesystem::path jpeg = folder.path() / "answer.jpg";
      writeFile(jpeg, first->body);
      std::optional<TestImage> image = readTestImage(jpeg);
      ASSERT_TRUE(image);
      EXPECT_EQ(image->width, c.width);
      // Height is half the width, as in the 2:1 original: a 144 wide answer is 72 high.
      EXPECT_EQ(image->height, c.width / 2);
    }
    // A matching tag answers 304 with no body, whether it comes alone, weak, or second in a list.
    for (const std::string &held : {c.tag, "W/" + c.tag, "\"other\", " + c.tag}) {
      httplib::Headers asking = signedIn();
      asking.emplace("If-None-Match", held);
      httplib::Result again = client().Get(c.address, asking);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 304) << held;
      EXPECT_TRUE(again->body.empty());
      EXPECT_EQ(again->get_header_value("ETag"), c.tag);
    }
    httplib::Headers otherCopy = signedIn();
    // A tag for other bytes gets the full answer.
    otherCopy.emplace("If-None-Match", "\"" + std::string(64, '0') + "\"");
    EXPECT_EQ(client().Get(c.address, otherCopy)->status, 200);
  }

  // Without the digest the address is asked about each time; with another
  // digest it names nothing.
  httplib::Result bare =
      get("/media/" + evidenceCase.id.lowercased() + "/" + before.id.lowercased() + ".png");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);
  // With no digest in the address, the answer may be kept but must be checked again each time.
  EXPECT_EQ(bare->get_header_value("Cache-Control"), "private, no-cache");
  std::string otherDigest = std::string(64, 'a');
  // These name nothing: another digest, for media or a rendition; a width not offered (640); and
  // an extension with a letter added.
  for (const std::string &address :
       {"/media/" + evidenceCase.id.lowercased() + "/" + before.id.lowercased() +
            ".png?sha256=" + otherDigest,
        renditions + "/800/" + before.id.lowercased() + ".png?sha256=" + otherDigest,
        renditions + "/640/" + name, renditions + "/800/" + name.substr(0, name.find('?')) + "x"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(get(address)->status, 404);
  }

  // Renditions are made once, in the private folder; the shared cases
  // folder is left exactly as it was.
  EXPECT_EQ(everythingUnder(store.folder()), casesFolder);
  // One rendition per width asked, named by the digest and that width, in the private renditions
  // folder.
  for (int width : {800, 1600, 2400, 144})
    EXPECT_TRUE(std::filesystem::is_regular_file(
        folder.path() / "renditions" /
        ("r1-" + before.sha256 + "-" + std::to_string(width) + ".jpg")));
}

TEST_F(ReviewServerTest, RefusesBytesThatNoLongerHaveTheRecordedDigest) {
  EvidenceCase evidenceCase = pairedCase();
  const EvidenceFile &after = evidenceCase.evidence[1].original;
  std::filesystem::path stored = storedFile(evidenceCase, after);
  // Shown and sent once, so whatever the app remembers about the file is
  // remembered.
  ASSERT_EQ(get(caseURL(evidenceCase))->status, 200);
  ASSERT_EQ(get(mediaAddress(evidenceCase.id, after))->status, 200);

  // The bytes change while size and modification time stay the same, so only reading the content
  // can tell.
  rewriteKeepingSizeAndTime(stored);
  std::string changed = readFile(stored);
  for (const std::string &address :
       {mediaAddress(evidenceCase.id, after), renditionAddress(evidenceCase.id, after, 800)}) {
    SCOPED_TRACE(address);
    httplib::Result refused = get(address);
    ASSERT_TRUE(refused);
    // Both the media and its rendition answer 409, with no ETag and no-store. The body does not
    // hold 64 bytes from the middle of the new content.
    EXPECT_EQ(refused->status, 409);
    EXPECT_FALSE(refused->has_header("ETag"));
    EXPECT_EQ(refused->get_header_value("Cache-Control"), "no-store");
    EXPECT_THAT(refused->body, Not(HasSubstr(changed.substr(changed.size() / 2, 64))));
  }
  httplib::Result page = get(caseURL(evidenceCase));
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("The stored file changed outside Kestrova."));
  // The page says the file changed and offers no rendition address for it.
  EXPECT_THAT(page->body, Not(HasSubstr(renditionAddress(evidenceCase.id, after, 800))));
}

/// The value of the hidden field that carries what the page showed.
std::string shownOnPage(const std::string &page) {
  std::smatch match;
  static const std::regex field("name=\"shown\" value=\"([^\"]*)\"");
  // When no field matches, "(no field)" is returned, which names no file and shows plainly in a
  // failure message.
  return std::regex_search(page, match, field) ? match[1].str() : "(no field)";
}

TEST_F(ReviewServerTest, ApprovalCarriesTheDigestsThePageShowed) {
  EvidenceCase evidenceCase = pairedCase();
  const EvidenceFile &before = evidenceCase.evidence[0].original;
  const EvidenceFile &after = evidenceCase.evidence[1].original;
  // Each entry is a lowercased file id, a colon and the file's digest.
  std::string beforeShown = before.id.lowercased() + ":" + before.sha256;
  std::string afterShown = after.id.lowercased() + ":" + after.sha256;
  std::string field = shownOnPage(get(caseURL(evidenceCase))->body);
  EXPECT_THAT(field, HasSubstr(beforeShown));
  EXPECT_THAT(field, HasSubstr(afterShown));

  std::string manifest = manifestBytes(evidenceCase);
  // Refused: an empty field, one file left out, a wrong digest for the after file, and an extra id
  // the case does not hold. Each comes back as staleRevision and leaves the manifest unchanged.
  const std::string refused[] = {
      "",
      beforeShown,
      beforeShown + " " + after.id.lowercased() + ":" + std::string(64, '0'),
      beforeShown + " " + afterShown + " " + Uuid::random().lowercased() + ":" + before.sha256,
  };
  for (const std::string &shown : refused) {
    SCOPED_TRACE(shown);
    httplib::Result result =
        post(caseURL(evidenceCase) + "/approve", evidenceCase, httplib::Params{{"shown", shown}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_header_value("Location"),
              caseURL(evidenceCase) + "?refused=staleRevision");
    EXPECT_EQ(manifestBytes(evidenceCase), manifest);
  }
  // Leaving the field out entirely is a malformed form, 400, not a stale one.
  httplib::Result withoutField =
      client().Post(caseURL(evidenceCase) + "/approve", changing(),
                    httplib::Params{{"revision", evidenceCase.revision.lowercased()}});
  ASSERT_TRUE(withoutField);
  EXPECT_EQ(withoutField->status, 400);
  EXPECT_EQ(manifestBytes(evidenceCase), manifest);

  // A page shown while a file held other bytes did not show that file; once
  // the bytes are back its approval is still refused, as the reviewer never
  // saw them.
  std::filesystem::path stored = storedFile(evidenceCase, after);
  std::string recorded = readFile(stored);
  // While the after file holds other bytes, the page's field leaves that file out.
  writeFile(stored, "other bytes");
  std::string pageWithoutAfter = shownOnPage(get(caseURL(evidenceCase))->body);
  EXPECT_THAT(pageWithoutAfter, Not(HasSubstr(after.id.lowercased())));
  // The recorded bytes are back, yet the field from that page still lacks the after file, so
  // approving from it stays refused.
  writeFile(stored, recorded);
  EXPECT_EQ(post(caseURL(evidenceCase) + "/approve", evidenceCase,
                 httplib::Params{{"shown", pageWithoutAfter}})
                ->get_header_value("Location"),
            caseURL(evidenceCase) + "?refused=staleRevision");
  EXPECT_EQ(manifestBytes(evidenceCase), manifest);

  // A field taken from a page shown now, with every file intact, is accepted.
  EXPECT_EQ(post(caseURL(evidenceCase) + "/approve", evidenceCase,
                 httplib::Params{{"shown", shownOnPage(get(caseURL(evidenceCase))->body)}})
                ->get_header_value("Location"),
            caseURL(evidenceCase) + "?done=approved");
  EXPECT_EQ(store.evidenceCase(evidenceCase.id).status, EvidenceCaseStatus::approved);
}

TEST_F(ReviewServerTest, AReplacedFileGetsANewNameAndItsOldAddressNamesNothing) {
  EvidenceCase evidenceCase = pairedCase();
  std::vector<EvidenceFile> shown = {evidenceCase.evidence[0].original};
  // Each upload uses the revision reread after the one before it, so neither is stale.
  for (unsigned seed : {5u, 6u}) {
    httplib::MultipartFormDataItems upload = {
        {"revision", evidenceCase.revision.lowercased(), "", ""},
        {"file", readFile(media("edited.png", seed)), "edited.png", "image/png"}};
    ASSERT_EQ(client().Post(itemURL(evidenceCase, 0) + "/replace", changing(), upload)->status,
              303);
    evidenceCase = store.evidenceCase(evidenceCase.id);
    shown.push_back(evidenceCase.evidence[0].effectiveFile());
  }
  // Each replacement gets a new file id, so no address of an earlier file names the new bytes.
  EXPECT_NE(shown[1].id, shown[0].id);
  EXPECT_NE(shown[2].id, shown[1].id);
  EXPECT_NE(shown[2].id, shown[0].id);
  // The first edited file is gone with its address; the original and the
  // current one answer their own bytes.
  EXPECT_EQ(get(mediaAddress(evidenceCase.id, shown[1]))->status, 404);
  EXPECT_EQ(get(mediaAddress(evidenceCase.id, shown[0]))->body,
            readFile(storedFile(evidenceCase, shown[0])));
  // The current address serves the second upload's bytes.
  EXPECT_EQ(get(mediaAddress(evidenceCase.id, shown[2]))->body, readFile(media("edited.png", 6)));
}

} // namespace
} // namespace kestrova::test
