#include "app/ReviewServer.h"

#include "app/HTTPText.h"
#include "app/Pages.h"
#include "app/ReviewActions.h"
#include "kit/support/JSONValue.h"
#include "kit/support/ScratchFolder.h"
#include "kit/support/TemporaryDirectory.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace kestrova {

namespace {

constexpr std::string_view listeningAddress = "127.0.0.1";
/// Large enough for a long screen recording; requests are only read this
/// far once they have shown the token.
constexpr std::size_t maximumRequestBytes = std::size_t(8) << 30;
constexpr std::size_t maximumFormBytes = 1 << 20;

constexpr const char *contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

/// A scratch folder of its own for one upload, or nothing when none can be
/// made (the upload is then refused as missing its file).
std::optional<ScratchFolder> uploadFolder(const std::filesystem::path &parent) {
  try {
    return ScratchFolder(parent, "upload-");
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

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

void refuse(httplib::Response &response, std::string_view sentence) {
  response.status = 403;
  response.set_content(renderMessagePage("Not allowed", sentence), "text/html; charset=utf-8");
}

} // namespace

std::string newAccessToken() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (count < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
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
  Implementation(ReviewRoutes &routesToServe, std::string accessToken,
                 std::filesystem::path uploads)
      : routes(routesToServe), token(std::move(accessToken)), scratchFolder(std::move(uploads)) {}

  ReviewRoutes &routes;
  std::string token;
  std::filesystem::path scratchFolder;
  httplib::Server server;
  int port = 0;

  std::string origin() const { return "http://" + host(); }
  std::string host() const { return std::string(listeningAddress) + ":" + std::to_string(port); }
  std::string cookieName() const { return "kestrova-" + std::to_string(port); }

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

    if (request.get_header_value_count("Host") != 1 || request.get_header_value("Host") != host()) {
      refuse(response, "This address belongs to another host.");
      return Outcome::Handled;
    }
    bool reading = isReading(request);
    if (!reading && (request.get_header_value_count("Origin") != 1 ||
                     request.get_header_value("Origin") != origin())) {
      refuse(response, "Changes are only accepted from Kestrova's own pages.");
      return Outcome::Handled;
    }
    // Before routing, the parameters are the query's alone: no body is read yet.
    if (reading && request.has_param("token")) {
      if (!equalInConstantTime(request.get_param_value("token"), token)) {
        refuse(response, "This address is out of date. Use the one \"kestrova open\" printed.");
        return Outcome::Handled;
      }
      response.set_header("Set-Cookie",
                          cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      response.set_redirect(request.path.empty() ? "/" : request.path, 303);
      return Outcome::Handled;
    }
    std::optional<std::string> cookie =
        cookieValue(request.get_header_value("Cookie"), cookieName());
    if (!cookie || !equalInConstantTime(*cookie, token)) {
      refuse(response, "Open Kestrova with the address \"kestrova open\" printed.");
      return Outcome::Handled;
    }
    return Outcome::Unhandled;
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

  void send(const AppResponse &answer, httplib::Response &response) const {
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
    response.set_content_provider(
        static_cast<std::size_t>(file->size()), answer.contentType,
        [file](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
          std::vector<char> buffer(std::min<std::size_t>(length, 262144));
          std::size_t count = file->read(offset, buffer.data(), buffer.size());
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
    send(routes.respond(incoming), response);
  }

  /// An upload: the file goes straight to a scratch folder, never into
  /// memory whole.
  void handleUpload(const httplib::Request &request, httplib::Response &response,
                    const httplib::ContentReader &reader) {
    AppRequest incoming = appRequest(request);
    const std::optional<ScratchFolder> folder = uploadFolder(scratchFolder);
    if (!request.is_multipart_form_data()) {
      std::string body;
      reader([&](const char *data, std::size_t length) {
        body.append(data, length);
        return body.size() <= maximumFormBytes;
      });
      incoming.form = decodedForm(body);
      send(routes.respond(incoming), response);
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
            std::filesystem::path path = folder->path() / uploadName(part.filename);
            output = FileDescriptor(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (output)
              incoming.upload = path;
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
            ssize_t written = ::write(output.get(), data, length);
            if (written < 0 && errno == EINTR)
              continue;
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
      // The upload could not be saved (a full disk, say): back to the case.
      std::size_t caseEnd = request.path.find('/', request.path.find('/', 1) + 1);
      response.set_redirect(request.path.substr(0, caseEnd) + "?refused=fileSystem", 303);
      return;
    }
    incoming.form["revision"] = revision;
    send(routes.respond(incoming), response);
  }
};

ReviewServer::ReviewServer(ReviewRoutes &routes, std::string token,
                           std::filesystem::path scratchFolder)
    : implementation_(
          std::make_unique<Implementation>(routes, std::move(token), std::move(scratchFolder))) {
  Implementation &self = *implementation_;
  httplib::Server &server = self.server;
  server.set_payload_max_length(maximumRequestBytes);
  server.set_pre_routing_handler(
      [&self](const httplib::Request &request, httplib::Response &response) {
        return self.guard(request, response);
      });
  auto handle = [&self](const httplib::Request &request, httplib::Response &response) {
    self.handle(request, response);
  };
  for (const ReviewAction &action : reviewActions())
    if (action.input == ActionInput::file)
      server.Post(std::string(action.target == ActionTarget::item ? "/cases/[^/]+/items/[^/]+/"
                                                                  : "/cases/[^/]+/") +
                      std::string(action.name),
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
        response.status = 500;
        response.set_content(renderMessagePage("Something went wrong",
                                               "Kestrova could not answer this request. Reload "
                                               "the page to try again."),
                             "text/html; charset=utf-8");
      });
}

ReviewServer::~ReviewServer() = default;

bool ReviewServer::bind(int port) {
  Implementation &self = *implementation_;
  if (port == 0) {
    self.port = self.server.bind_to_any_port(std::string(listeningAddress));
    return self.port > 0;
  }
  if (!self.server.bind_to_port(std::string(listeningAddress), port))
    return false;
  self.port = port;
  return true;
}

int ReviewServer::port() const { return implementation_->port; }

void ReviewServer::serve() { implementation_->server.listen_after_bind(); }

void ReviewServer::stop() { implementation_->server.stop(); }

std::string ReviewServer::address(std::string_view path) const {
  return implementation_->origin() + std::string(path) + "?token=" + implementation_->token;
}

std::string ReviewServer::cookieName() const { return implementation_->cookieName(); }

namespace {

/// Starts xdg-open on the address and leaves it to itself; its chatter goes
/// to /dev/null, not into our standard output.
void openInBrowser(const std::string &address) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const char *arguments[] = {"xdg-open", address.c_str(), nullptr};
  pid_t child = 0;
  int failed = ::posix_spawnp(&child, "xdg-open", &actions, nullptr,
                              const_cast<char *const *>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed == 0)
    std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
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

  ReviewRoutes routes(configuration);
  ReviewServer server(routes, newAccessToken(), userTemporaryDirectory() / "kestrova-app");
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
  if (options.opensBrowser)
    openInBrowser(address);

  std::atomic<bool> serving = true;
  std::thread waiter([&] {
    timespec interval{.tv_sec = 0, .tv_nsec = 200'000'000};
    while (serving) {
      if (::sigtimedwait(&endings, nullptr, &interval) > 0) {
        server.stop();
        return;
      }
    }
  });
  server.serve();
  serving = false;
  waiter.join();
  return 0;
}

} // namespace kestrova
