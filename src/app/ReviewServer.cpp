#include "app/ReviewServer.h"

#include "app/AppHTTPServer.h"
#include "app/ConnectionWaiter.h"
#include "app/HTTPText.h"
#include "app/Pages.h"
#include "app/ReviewActions.h"
#include "app/WorkerPool.h"
#include "kit/support/JSONValue.h"
#include "kit/support/RetryAfterSignal.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/Subprocess.h"
#include "kit/support/TemporaryDirectory.h"
#include "kit/support/Text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view listeningAddress = "127.0.0.1";
/// The longest form a page posts: a caption is the longest field.
constexpr std::size_t maximumFormBytes = 64 * 1024;
/// The longest upload: the store sets no limit of its own, and a screen
/// recording of some minutes stays well below this.
constexpr std::size_t maximumUploadBytes = std::size_t(4) << 30;
/// How long the token of the redirect from 127.0.0.1 to the app's own host
/// name stays good: the browser follows it at once.
constexpr std::chrono::seconds handoverLifetime{30};
/// Workers answer requests whose head has arrived; only the user's own
/// browser, once signed in, can keep one busy for long (a large upload, a
/// video it reads slowly), and it opens at most six connections to a host.
constexpr std::size_t workerCount = 16;
constexpr std::size_t requestsPerConnection = 100;
/// How long a worker waits for a signed-in client to send more of a body or
/// to take more of an answer.
constexpr std::chrono::milliseconds transferTimeout = std::chrono::seconds(10);

constexpr const char *contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

/// How many connections may be open at once: most of the descriptors the
/// process may open, the rest left for the files and processes that
/// answering needs.
std::size_t connectionBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 16384;
  rlim_t reserve = std::max<rlim_t>(128, limit.rlim_cur / 4);
  rlim_t budget = limit.rlim_cur > reserve ? limit.rlim_cur - reserve : 0;
  return static_cast<std::size_t>(std::clamp<rlim_t>(budget, 32, 16384));
}

/// Set while a worker answers a request when the guard in front of the
/// routes answered it: the request was refused or redirected before its
/// body, if any, was read, so the connection is not used again.
thread_local bool answeredByGuard = false;

/// The name an upload is saved under: the last component of what the
/// browser sent, with no separators or control characters, so that the
/// store records the name the user chose.
std::string uploadName(std::string_view sent) {
  std::size_t slash = sent.find_last_of("/\\");
  if (slash != std::string_view::npos)
    sent.remove_prefix(slash + 1);
  std::string name;
  for (char c : sent)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
      name += c;
  if (name.size() > 200)
    name.erase(0, name.size() - 200);
  if (name.empty() || name == "." || name == "..")
    name = "upload";
  return name;
}

bool isReading(const httplib::Request &request) {
  return request.method == "GET" || request.method == "HEAD";
}

/// Whether the route is that of an action that takes a file.
bool takesUpload(const std::optional<MatchedRoute> &route) {
  const ReviewAction *action = route ? reviewAction(*route) : nullptr;
  return action && action->input == ActionInput::file;
}

/// The longest body a request may announce, by the route it matched: none
/// for reading, a file for an upload, else a form.
std::uint64_t allowedBody(bool reading, const std::optional<MatchedRoute> &route) {
  if (reading)
    return 0;
  return takesUpload(route) ? maximumUploadBytes : maximumFormBytes;
}

void answerWith(httplib::Response &response, int status, std::string_view title,
                std::string_view sentence) {
  response.status = status;
  response.set_content(renderMessagePage(title, sentence), "text/html; charset=utf-8");
}

/// What a request's Host header names: a name in lower case, and the port
/// as the browser wrote it (":" and digits, or nothing for port 80).
struct RequestHost {
  std::string name;
  std::string portSuffix;
  /// One of the names a browser on this machine, or at the near end of a
  /// forwarded port, reaches loopback by.
  bool isLoopback = false;
};

/// The Host header's parts; absent when it is not a host name or loopback
/// address with an optional port.
std::optional<RequestHost> requestHost(std::string_view header) {
  RequestHost host;
  std::string_view name = header;
  if (std::size_t colon = header.rfind(':');
      colon != std::string_view::npos && header.find(']', colon) == std::string_view::npos) {
    std::string_view port = header.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isASCIIDigit) ||
        port.front() == '0' || std::stoi(std::string(port)) > 65535)
      return std::nullopt;
    host.portSuffix = ":" + std::string(port);
    name = header.substr(0, colon);
  }
  host.name = asciiLowercased(name);
  host.isLoopback = host.name == "127.0.0.1" || host.name == "localhost" || host.name == "[::1]";
  if (host.name.empty() ||
      (!host.isLoopback && !std::all_of(host.name.begin(), host.name.end(), [](char c) {
        return isASCIIDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '.';
      })))
    return std::nullopt;
  return host;
}

void refuse(httplib::Response &response, std::string_view sentence) {
  answerWith(response, 403, "Not allowed", sentence);
}

} // namespace

std::string newAccessToken() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t count = retryAfterSignal(-1, ::getrandom, bytes + filled, sizeof bytes - filled, 0);
    if (count < 0)
      throw std::system_error(errno, std::generic_category(), "getrandom");
    filled += static_cast<std::size_t>(count);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += digits[byte >> 4];
    token += digits[byte & 15];
  }
  return token;
}

struct ReviewServer::Implementation {
  Implementation(ReviewRoutes &routesToServe, Options givenOptions)
      : routes(routesToServe), options(std::move(givenOptions)),
        server([this](int socket) { waiter.admit(socket); }),
        waiter(ConnectionWaiter::Limits{.total = connectionBudget()},
               [this](ArrivedRequest arrived) {
                 bool first = arrived.session;
                 workers.enqueue(first, [this, arrived = std::move(arrived)]() mutable {
                   answerOn(std::move(arrived));
                 });
               }),
        workers(workerCount) {
    if (options.workingFolder)
      workingFolder = openedPrivateFolder(*options.workingFolder);
  }
  ~Implementation() { stopWorkers(); }

  ReviewRoutes &routes;
  Options options;
  /// The app's host name, and the session value its cookie carries: each
  /// random, and neither ever shown outside the browser.
  const std::string hostName = newAccessToken() + ".localhost";
  const std::string session = newAccessToken();
  /// Tokens that open the app once, with the moment each stops working.
  std::mutex tokensMutex;
  std::vector<std::pair<std::string, Clock::time_point>> tokens;
  /// The private working folder, opened without following a link and
  /// checked on the descriptor; uploads are made from it with openat.
  FileDescriptor workingFolder;
  AppHTTPServer server;
  ConnectionWaiter waiter;
  /// Requests on connections that carried the session are answered first.
  WorkerPool workers;
  bool workersStopped = false;
  /// Set once the server stops: requests still queued are not answered.
  std::atomic<bool> stopping = false;
  int port = 0;

  std::string portSuffix() const { return ":" + std::to_string(port); }
  std::string loopbackHost() const { return std::string(listeningAddress) + portSuffix(); }
  std::string cookieName() const { return "kestrova-" + std::to_string(port); }

  static FileDescriptor openedPrivateFolder(const std::filesystem::path &path) {
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
      return FileDescriptor();
    return folder;
  }

  void stopWorkers() {
    stopping = true;
    waiter.stop();
    if (!workersStopped)
      workers.shutdown();
    workersStopped = true;
  }

  std::string newToken(std::chrono::seconds lifetime) {
    std::string token = newAccessToken();
    std::lock_guard lock(tokensMutex);
    tokens.emplace_back(token, Clock::now() + lifetime);
    return token;
  }

  /// Whether `token` is one that still works; it works no more.
  bool tookToken(std::string_view token) {
    Clock::time_point now = Clock::now();
    std::lock_guard lock(tokensMutex);
    bool found = false;
    std::erase_if(tokens, [&](const auto &entry) {
      bool matches = equalInConstantTime(token, entry.first);
      found = found || (matches && now < entry.second);
      return matches || now >= entry.second;
    });
    return found;
  }

  /// Decides from the request head alone whether the request reaches the
  /// routes; when not, `response` holds the answer.
  httplib::Server::HandlerResponse guard(const httplib::Request &request,
                                         httplib::Response &response) {
    response.set_header("Content-Security-Policy", contentSecurityPolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    // Not no-referrer: under it browsers send "Origin: null" with a form
    // post, which the Origin check must refuse. Links out carry
    // rel=noreferrer.
    response.set_header("Referrer-Policy", "same-origin");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Cache-Control", "no-store");
    using Outcome = httplib::Server::HandlerResponse;
    answeredByGuard = true;

    const bool reading = isReading(request);
    const std::optional<RequestHost> host = requestHost(
        request.get_header_value_count("Host") == 1 ? request.get_header_value("Host") : "");
    // Redirects are built from the path's checked segments only, never
    // from what the request wrote.
    const std::optional<std::string> path = canonicalPath(request.path);
    // Before routing, the parameters are the query's alone: no body is read yet.
    const bool tokenGiven = reading && request.has_param("token");
    // The browser may reach us through a forwarded port (from another
    // machine, or a container) and by any loopback name: the app's origin
    // is its own name on whatever port the browser came to.
    const std::string origin = host ? "http://" + hostName + host->portSuffix : "";
    if (host && host->isLoopback) {
      // Only the printed address is answered here: its token is traded for
      // one that opens the app under its own host name.
      if (tokenGiven && path && tookToken(request.get_param_value("token"))) {
        response.set_redirect(origin + *path + "?token=" + newToken(handoverLifetime), 303);
        return Outcome::Handled;
      }
      refuse(response, tokenGiven ? "This address was used already or is out of date. Run "
                                    "\"kestrova open\" again for a new one."
                                  : "Open Kestrova with the address \"kestrova open\" printed.");
      return Outcome::Handled;
    }
    if (!host || host->name != hostName) {
      refuse(response, "This address belongs to another host. Open Kestrova with the address "
                       "\"kestrova open\" printed; through a forwarded port, change only its "
                       "port or its host name.");
      return Outcome::Handled;
    }
    if (!reading && (request.get_header_value_count("Origin") != 1 ||
                     request.get_header_value("Origin") != origin)) {
      refuse(response, "Changes are only accepted from Kestrova's own pages. Reload the page and "
                       "try again.");
      return Outcome::Handled;
    }
    if (tokenGiven) {
      if (!path || !tookToken(request.get_param_value("token"))) {
        refuse(response, "This address was used already or is out of date. Run \"kestrova "
                         "open\" again for a new one.");
        return Outcome::Handled;
      }
      response.set_header("Set-Cookie",
                          cookieName() + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
      response.set_redirect(*path, 303);
      return Outcome::Handled;
    }
    std::optional<std::string> cookie =
        cookieValue(request.get_header_value("Cookie"), cookieName());
    if (!cookie || !equalInConstantTime(*cookie, session)) {
      refuse(response, "Open Kestrova with the address \"kestrova open\" printed.");
      return Outcome::Handled;
    }
    if (!path) {
      answerWith(response, 404, "Not found", "There is nothing at this address.");
      return Outcome::Handled;
    }
    // One address per page: a path that begins with two slashes or ends
    // with one would be another origin or another base to the page's script.
    if (percentDecoded(*path, /*plusIsSpace=*/false) != request.path) {
      if (reading)
        response.set_redirect(*path, 303);
      else
        answerWith(response, 404, "Not found", "There is nothing at this address.");
      return Outcome::Handled;
    }
    if (std::optional<Outcome> refused =
            refusedBody(request, reading, matchedRoute(request.method, request.path), response))
      return *refused;
    answeredByGuard = false;
    return Outcome::Unhandled;
  }

  /// The body a request announces, refused when its route takes none or
  /// less: before a byte of it is read.
  static std::optional<httplib::Server::HandlerResponse>
  refusedBody(const httplib::Request &request, bool reading,
              const std::optional<MatchedRoute> &route, httplib::Response &response) {
    using Outcome = httplib::Server::HandlerResponse;
    bool chunked = request.has_header("Transfer-Encoding");
    std::size_t lengthCount = request.get_header_value_count("Content-Length");
    std::string lengthText = request.get_header_value("Content-Length");
    std::optional<std::uint64_t> length;
    if (lengthCount == 1 && !lengthText.empty() && lengthText.size() <= 19 &&
        std::all_of(lengthText.begin(), lengthText.end(), isASCIIDigit))
      length = std::stoull(lengthText);
    std::uint64_t allowed = allowedBody(reading, route);
    if (chunked || lengthCount > 1 || (lengthCount == 1 && !length)) {
      answerWith(response, reading ? 400 : 411, "Not allowed",
                 "Kestrova takes a request body only with its length given first.");
      return Outcome::Handled;
    }
    if (length.value_or(0) > allowed) {
      answerWith(response, 413, "Too large",
                 reading ? "Kestrova takes no request body here."
                         : "This is more than Kestrova takes in one request.");
      return Outcome::Handled;
    }
    return std::nullopt;
  }

  /// Answers the request whose head has arrived, then gives the
  /// connection back to the waiter for the next one, or closes it.
  void answerOn(ArrivedRequest arrived) {
    if (stopping) {
      waiter.close(arrived.socket);
      return;
    }
    // A Range is answered by the handler of a stored file alone.
    TakenHeaders ranges = takenHeaderLines(
        arrived.received, requestHeadLength(arrived.received).value_or(0), "Range");
    ConnectionStream stream(arrived.socket, std::move(ranges.received), transferTimeout);
    answeredByGuard = false;
    bool closed = false;
    bool last = arrived.answered + 1 >= requestsPerConnection;
    bool usable = server.answer(stream, last, closed, ranges.values);
    if (usable && answeredByGuard)
      waiter.drainAndClose(arrived.socket);
    else if (usable && !closed && !last)
      waiter.wait(arrived.socket, stream.unread(), arrived.answered + 1, /*session=*/true);
    else
      waiter.close(arrived.socket);
  }

  AppRequest appRequest(const httplib::Request &request) const {
    AppRequest result;
    result.method = request.method;
    result.path = request.path;
    result.ifNoneMatch = request.get_header_value("If-None-Match");
    // Only pages read the query. The parameters of a POST would also hold
    // the fields of its form, which httplib reads into them.
    if (isReading(request))
      for (const auto &[name, value] : request.params)
        result.query.emplace(name, value); // a name given twice keeps its first value
    return result;
  }

  void send(const httplib::Request &request, const AppResponse &answer,
            httplib::Response &response) const {
    response.status = answer.status;
    if (!answer.location.empty()) {
      response.set_redirect(answer.location, answer.status);
      return;
    }
    if (!answer.entityTag.empty()) {
      response.set_header("ETag", answer.entityTag);
      response.headers.erase("Cache-Control");
      response.set_header("Cache-Control", answer.cacheControl);
    }
    if (answer.status == 304)
      return;
    if (!answer.file) {
      response.set_content(answer.body, answer.contentType.c_str());
      return;
    }
    std::shared_ptr<VerifiedMediaFile> file = answer.file;
    const std::uint64_t size = file->size();
    // A video is read in ranges as it plays and seeks. An If-Range that
    // names another version asks for the whole file.
    ByteRange range;
    if (request.get_header_value_count("Range") == 1 &&
        (!request.has_header("If-Range") ||
         (!answer.entityTag.empty() && request.get_header_value("If-Range") == answer.entityTag)))
      range = requestedRange(request.get_header_value("Range"), size);
    response.set_header("Accept-Ranges", "bytes");
    if (range.kind == ByteRange::Kind::unsatisfiable) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    std::uint64_t start = 0, sent = size;
    if (range.kind == ByteRange::Kind::part) {
      start = range.first;
      sent = range.last - range.first + 1;
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                               std::to_string(range.last) + "/" +
                                               std::to_string(size));
    }
    response.set_content_provider(
        static_cast<std::size_t>(sent), answer.contentType,
        [file, start](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
          std::vector<char> buffer(std::min<std::size_t>(length, 262144));
          std::size_t count = file->read(start + offset, buffer.data(), buffer.size());
          if (count == 0)
            return false; // the file changed: end the answer rather than send other bytes
          return sink.write(buffer.data(), count);
        });
  }

  void handle(const httplib::Request &request, httplib::Response &response) {
    AppRequest incoming = appRequest(request);
    std::string type = request.get_header_value("Content-Type");
    if (request.method == "POST" && type.starts_with("application/x-www-form-urlencoded"))
      incoming.form = decodedForm(request.body);
    send(request, routes.respond(incoming), response);
  }

  /// A scratch folder of its own for one upload in the private working
  /// folder, opened through the working folder's descriptor; nothing when
  /// none can be made (the upload is then refused as missing its file).
  std::optional<std::pair<ScratchFolder, FileDescriptor>> uploadFolder() const {
    if (!workingFolder)
      return std::nullopt;
    try {
      ScratchFolder folder(*options.workingFolder, "app-upload-");
      FileDescriptor opened(::openat(workingFolder.get(), folder.path().filename().c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!opened)
        return std::nullopt;
      return std::pair(std::move(folder), std::move(opened));
    } catch (const std::exception &) {
      return std::nullopt;
    }
  }

  /// An upload: the file goes straight to a scratch folder, never into
  /// memory whole.
  void handleUpload(const httplib::Request &request, httplib::Response &response,
                    const httplib::ContentReader &reader) {
    AppRequest incoming = appRequest(request);
    const std::optional<std::pair<ScratchFolder, FileDescriptor>> folder = uploadFolder();
    if (!request.is_multipart_form_data()) {
      std::string body;
      reader([&](const char *data, std::size_t length) {
        body.append(data, length);
        return body.size() <= maximumFormBytes;
      });
      incoming.form = decodedForm(body);
      send(request, routes.respond(incoming), response);
      return;
    }
    std::string field;
    std::string revision;
    FileDescriptor output;
    bool failed = false;
    reader(
        [&](const httplib::MultipartFormData &part) {
          field = part.name;
          output.reset();
          if (field == "file" && !part.filename.empty() && !incoming.upload && folder) {
            std::string name = uploadName(part.filename);
            output = FileDescriptor(::openat(folder->second.get(), name.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                             0600));
            if (output)
              incoming.upload = folder->first.path() / name;
            else
              failed = true;
          }
          return !failed;
        },
        [&](const char *data, std::size_t length) {
          if (field == "revision") {
            revision.append(data, length);
            return revision.size() <= 64;
          }
          while (output && length > 0) {
            ssize_t written = retryAfterSignal(-1, ::write, output.get(), data, length);
            if (written <= 0) {
              failed = true;
              return false;
            }
            data += written;
            length -= static_cast<std::size_t>(written);
          }
          return true;
        });
    output.reset();
    if (failed) {
      // The upload could not be saved (a full disk, say): back to the case,
      // at the address written in its one form, as the segment came decoded.
      std::optional<MatchedRoute> route = matchedRoute(request.method, request.path);
      std::optional<std::string> casePage =
          route ? canonicalPath(kestrova::address<RouteName::casePage>((*route)["case"]))
                : std::nullopt;
      response.set_redirect(
          casePage.value_or(kestrova::address<RouteName::cases>()) + "?refused=fileSystem", 303);
      return;
    }
    incoming.form["revision"] = revision;
    send(request, routes.respond(incoming), response);
  }
};

ReviewServer::ReviewServer(ReviewRoutes &routes, Options options)
    : implementation_(std::make_unique<Implementation>(routes, std::move(options))) {
  Implementation &self = *implementation_;
  httplib::Server &server = self.server;
  server.set_payload_max_length(maximumUploadBytes);
  server.set_pre_routing_handler(
      [&self](const httplib::Request &request, httplib::Response &response) {
        return self.guard(request, response);
      });
  // A client that waits for "100 Continue" before sending its body gets
  // the guard's refusal instead, and sends nothing.
  server.set_expect_100_continue_handler(
      [&self](const httplib::Request &request, httplib::Response &response) {
        httplib::Response answer;
        if (self.guard(request, answer) == httplib::Server::HandlerResponse::Unhandled)
          return 100;
        response = std::move(answer);
        return response.status;
      });
  auto handle = [&self](const httplib::Request &request, httplib::Response &response) {
    self.handle(request, response);
  };
  for (const ReviewAction &action : reviewActions())
    if (action.input == ActionInput::file)
      server.Post(pathExpression(route(action.target == ActionTarget::item ? RouteName::itemAction
                                                                           : RouteName::caseAction),
                                 {{"action", action.name}}),
                  [&self](const httplib::Request &request, httplib::Response &response,
                          const httplib::ContentReader &reader) {
                    self.handleUpload(request, response, reader);
                  });
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Patch(".*", handle);
  server.Delete(".*", handle);
  server.Options(".*", handle);
  server.set_exception_handler(
      [](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
        answerWith(response, 500, "Something went wrong",
                   "Kestrova could not answer this request. Reload the page to try again.");
      });
}

ReviewServer::~ReviewServer() = default;

bool ReviewServer::bind(int port) {
  Implementation &self = *implementation_;
  if (port == 0)
    self.port = self.server.bind_to_any_port(std::string(listeningAddress));
  else if (self.server.bind_to_port(std::string(listeningAddress), port))
    self.port = port;
  if (self.port <= 0)
    return false;
  self.server.lengthenQueue();
  return true;
}

int ReviewServer::port() const { return implementation_->port; }

void ReviewServer::serve() {
  implementation_->server.listen_after_bind();
  implementation_->stopWorkers();
}

void ReviewServer::stop() { implementation_->server.stop(); }

std::string ReviewServer::address(std::string_view path) {
  Implementation &self = *implementation_;
  return "http://" + self.loopbackHost() + std::string(path) +
         "?token=" + self.newToken(self.options.addressLifetime);
}

std::string ReviewServer::cookieName() const { return implementation_->cookieName(); }

namespace {

/// What became of the browser xdg-open was asked to start: a sentence for
/// the person when it could not, once xdg-open has said so.
struct BrowserLaunch {
  std::mutex mutex;
  std::optional<std::string> failure;
};

constexpr std::string_view openByHand = " Open the address above in a browser.";

/// Starts xdg-open on the address and leaves it to itself; its chatter goes
/// to /dev/null, not into our standard output. Whether it found a browser
/// shows in its exit status, put into `launch` when it ends (a browser may
/// keep xdg-open waiting for as long as it runs, so nobody waits for it).
void openInBrowser(const std::string &address, const std::shared_ptr<BrowserLaunch> &launch) {
  std::optional<Subprocess> child = Subprocess::start(
      {.executable = "xdg-open", .arguments = {address}, .searchPath = true, .tied = false});
  if (!child) {
    const int failed = errno;
    std::lock_guard lock(launch->mutex);
    launch->failure = "No browser was started: xdg-open cannot be run (" +
                      std::string(std::strerror(failed)) + ")." + std::string(openByHand);
    return;
  }
  std::thread([child = std::move(*child), launch]() mutable {
    const std::optional<int> status = child.wait();
    if (!status || *status == 0)
      return;
    std::lock_guard lock(launch->mutex);
    launch->failure = "No browser could be started: xdg-open " +
                      (*status < 128 ? "ended with status " + std::to_string(*status)
                                     : std::string("was ended by a signal")) +
                      "." + std::string(openByHand);
  }).detach();
}

} // namespace

int runReviewApp(const ReviewRoutes::Configuration &configuration, const ReviewAppOptions &options,
                 std::ostream &out, std::ostream &err) {
  // The signals that end the app are taken by one thread that waits for
  // them; every other thread, the server's included, is started with them
  // blocked.
  sigset_t endings;
  sigemptyset(&endings);
  sigaddset(&endings, SIGINT);
  sigaddset(&endings, SIGTERM);
  sigaddset(&endings, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &endings, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor; the soft limit is often a small
  // part of what the system allows this process.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }

  ReviewRoutes routes(configuration);
  // Uploads wait in the private working folder the agents' servers use.
  // When every name it could have is someone else's, a fresh folder of this
  // run's own serves instead, and goes with it.
  std::optional<std::filesystem::path> working =
      privateWorkingDirectory(userTemporaryDirectory() / "kestrova-mcp");
  struct OwnFolder {
    std::optional<std::filesystem::path> path;
    ~OwnFolder() {
      std::error_code ignored;
      if (path)
        std::filesystem::remove_all(*path, ignored);
    }
  } ownWorking;
  if (!working)
    working = ownWorking.path = freshPrivateDirectory(privateRuntimeDirectory(), "kestrova-app-");
  ReviewServer server(routes, {.workingFolder = working});
  if (!server.bind(options.port)) {
    std::string refusal = options.port ? "Port " + std::to_string(options.port) +
                                             " on 127.0.0.1 cannot be used. Choose another with "
                                             "--port, or leave it out."
                                       : std::string("No port on 127.0.0.1 could be opened.");
    if (options.json)
      out << JSONValue::object({{"error", JSONValue::object({{"code", "portUnavailable"},
                                                             {"message", refusal}})}})
                 .serialized(/*pretty=*/true)
          << "\n";
    else
      err << refusal << "\n";
    return 1;
  }
  std::string address = server.address(options.path);
  if (options.json)
    out << JSONValue::object({{"url", address}}).serialized(/*pretty=*/false) << "\n" << std::flush;
  else
    out << address << "\nKestrova is open at this address. Press Ctrl+C to stop it.\n"
        << std::flush;
  auto launch = std::make_shared<BrowserLaunch>();
  if (options.opensBrowser)
    openInBrowser(address, launch);
  else if (!options.withoutBrowser.empty())
    err << options.withoutBrowser << std::string(openByHand) << "\n" << std::flush;

  std::atomic<bool> serving = true;
  std::thread waiter([&] {
    timespec interval{.tv_sec = 0, .tv_nsec = 200'000'000};
    bool reported = false;
    bool ending = false;
    while (serving) {
      if (!reported) {
        std::lock_guard lock(launch->mutex);
        if (launch->failure) {
          err << *launch->failure << "\n" << std::flush;
          reported = true;
        }
      }
      // A stop asked before the server listens is lost, so once a signal
      // has come it is asked again until serving ends.
      if (::sigtimedwait(&endings, nullptr, &interval) > 0)
        ending = true;
      if (ending)
        server.stop();
    }
  });
  server.serve();
  serving = false;
  waiter.join();
  return 0;
}

} // namespace kestrova
