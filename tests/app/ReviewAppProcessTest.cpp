#include "support/ChildProcess.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <deque>
#include <iostream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "AppClient.h"
#include "AppFixtures.h"

namespace kestrova::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

/// `kestrova open` running on this test's store, with its temporary
/// folder (and so its working folder) inside the test's folder.
class ReviewAppProcessTest : public AppTest {
protected:
  std::filesystem::path temporary() const { return folder.path() / "tmp"; }

  std::unique_ptr<ChildProcess> openApp(std::vector<std::string> environment = {}) const {
    std::filesystem::create_directories(temporary());
    environment.push_back("TMPDIR=" + temporary().string());
    environment.push_back("XDG_CONFIG_HOME=" + configHome().string());
    environment.push_back("XDG_CACHE_HOME=" + (folder.path() / "cache").string());
    return std::make_unique<ChildProcess>(KESTROVA_APP_EXECUTABLE,
                                          std::vector<std::string>{"open", "--no-browser",
                                                                   "--cases-directory",
                                                                   store.folder().string()},
                                          environment);
  }

  /// Ends the app as Ctrl+C would and checks that it stopped cleanly.
  static void stop(ChildProcess &app) {
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.finish(), 0) << app.standardError();
  }
};

/// A connection to 127.0.0.1 that the test holds open; -1 when none could
/// be made.
int connectedSocket(int port) {
  int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (descriptor >= 0 &&
      ::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

/// Sends all of `bytes` on `descriptor`; whether all went.
bool sentAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

/// The head of the answer on `descriptor` (up to its blank line), or what
/// came before the peer closed or a minute passed.
std::string answerHead(int descriptor) {
  timeval wait{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n") && ::recv(descriptor, &byte, 1, 0) == 1)
    head += byte;
  return head;
}

/// A signed-in POST's head to `path` announcing a body of `length` bytes.
std::string postHead(const AppSession &session, const std::string &path, std::uint64_t length,
                     std::string_view extra = {}) {
  return "POST " + path + " HTTP/1.1\r\nHost: " + session.host + "\r\nCookie: " + session.cookie +
         "\r\nOrigin: " + session.origin() + "\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + std::string(extra) + "\r\n";
}

TEST_F(ReviewAppProcessTest, SlowAndIdleClientsDoNotHoldUpTheReviewer) {
  constexpr int idle = 1000, slow = 8;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2 * idle) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * idle);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2 * idle)
    GTEST_SKIP() << "this test needs " << 2 * idle << " open files; the limit is "
                 << limit.rlim_cur;

  pairedCase("Still answered");
  std::unique_ptr<ChildProcess> app = openApp();
  std::optional<std::string> address = app->readLine();
  ASSERT_TRUE(address);
  int port = parsedAddress(*address).value_or(AppAddress{}).port;

  // Clients that connect and send nothing, and clients that send a request
  // head a little at a time and never finish it; all stay connected.
  std::vector<int> held;
  for (int i = 0; i < idle; ++i)
    held.push_back(connectedSocket(port));
  for (int i = 0; i < slow; ++i) {
    int descriptor = connectedSocket(port);
    held.push_back(descriptor);
    for (std::string_view part : {"GET /cases HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "X-Slow: "})
      EXPECT_EQ(::send(descriptor, part.data(), part.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(part.size()));
  }
  EXPECT_EQ(std::count(held.begin(), held.end(), -1), 0);

  // The reviewer still opens the app and sees the case.
  std::optional<AppSession> session = signIn(*address);
  ASSERT_TRUE(session);
  httplib::Result page = session->client().Get("/cases", session->signedIn());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("Still answered"));

  for (int descriptor : held)
    if (descriptor >= 0)
      ::close(descriptor);
  stop(*app);
}

/// Another client on the machine that opens connections to the port as
/// fast as it can and sends nothing on them, keeping the newest `kept`
/// open, until it is stopped.
class IdleFlood {
public:
  IdleFlood(int port, std::size_t kept) : thread_([this, port, kept] { run(port, kept); }) {}
  ~IdleFlood() { stop(); }
  IdleFlood(const IdleFlood &) = delete;
  IdleFlood &operator=(const IdleFlood &) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  std::size_t opened() const { return opened_; }

private:
  void run(int port, std::size_t kept) {
    std::deque<int> held;
    while (!stopping_) {
      int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A connection the app does not take in a second is given up, so
      // that the flood notices when it is stopped.
      timeval wait{.tv_sec = 1, .tv_usec = 0};
      ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        held.push_back(descriptor);
        ++opened_;
      } else {
        ::close(descriptor);
      }
      while (held.size() > kept) {
        closeAtOnce(held.front());
        held.pop_front();
      }
    }
    for (int descriptor : held)
      closeAtOnce(descriptor);
  }

  /// Closes with a reset rather than a goodbye, which leaves nothing in
  /// TIME_WAIT: tens of thousands of those would use up the local ports
  /// that the reviewer and other tests connect from.
  static void closeAtOnce(int descriptor) {
    linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(descriptor);
  }

  std::atomic<bool> stopping_ = false;
  std::atomic<std::size_t> opened_ = 0;
  std::thread thread_;
};

TEST_F(ReviewAppProcessTest, AFloodOfIdleConnectionsDoesNotKeepTheReviewerOut) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // More idle connections at once than the app lets wait, and than the
  // usual soft limit of 1,024 descriptors.
  const std::size_t kept = std::min<std::size_t>(3000, limit.rlim_cur / 2);
  if (kept < 1500)
    GTEST_SKIP() << "this test needs 3000 open files; the limit is " << limit.rlim_cur;

  EvidenceCase evidenceCase = pairedCase("Still answered");
  const std::string casePage = "/cases/" + evidenceCase.id.lowercased();
  std::unique_ptr<ChildProcess> app = openApp();
  std::optional<std::string> address = app->readLine();
  ASSERT_TRUE(address);
  std::optional<AppSession> session = signIn(*address);
  ASSERT_TRUE(session);
  // A browser's kept-alive connection, already signed in, and new ones.
  httplib::Client keptAlive = session->client();
  keptAlive.set_keep_alive(true);
  keptAlive.set_connection_timeout(120);
  ASSERT_EQ(keptAlive.Get("/cases", session->signedIn())->status, 200);
  auto fresh = [&] {
    httplib::Client client = session->client();
    client.set_connection_timeout(120);
    return client;
  };

  IdleFlood flood(session->port, kept);
  // The flood is under way, with more connections than the app lets wait,
  // before the reviewer goes on; then the reviewer's requests run for as
  // long as the flood opens as many again.
  while (flood.opened() < 2 * kept)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::size_t floodBefore = flood.opened();
  int rounds = 0;
  for (; rounds < 20 || (flood.opened() < floodBefore + 2 * kept && rounds < 2000); ++rounds) {
    SCOPED_TRACE(rounds);
    httplib::Result list = keptAlive.Get("/cases", session->signedIn());
    ASSERT_TRUE(list) << httplib::to_string(list.error());
    EXPECT_EQ(list->status, 200);
    EXPECT_THAT(list->body, HasSubstr("Still answered"));
    httplib::Result page = fresh().Get(casePage, session->signedIn());
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
  }
  flood.stop();
  std::cout << "reviewer: " << 2 * rounds << " requests answered while "
            << flood.opened() - floodBefore << " idle connections were opened\n";
  stop(*app);
}

TEST_F(ReviewAppProcessTest, UploadsWaitInThePrivateWorkingFolder) {
  EvidenceCase evidenceCase = pairedCase();
  // Another user got to the shared temporary folder first: the names the app
  // and the agents' servers would use lead into a folder of theirs.
  std::filesystem::path theirs = temporary() / "theirs";
  std::filesystem::create_directories(theirs);
  std::filesystem::permissions(theirs, std::filesystem::perms::all);
  for (std::string_view name : {"kestrova-app", "kestrova-mcp"})
    std::filesystem::create_directory_symlink(theirs, temporary() / name);

  std::unique_ptr<ChildProcess> app = openApp({"KESTROVA_KEEP_SCRATCH=1"});
  std::optional<std::string> address = app->readLine();
  ASSERT_TRUE(address);
  std::optional<AppSession> session = signIn(*address);
  ASSERT_TRUE(session);
  httplib::MultipartFormDataItems upload = {
      {"revision", evidenceCase.revision.lowercased(), "", ""},
      {"file", readFile(media("edited.png", 5)), "edited.png", "image/png"}};
  httplib::Result replaced =
      session->client().Post("/cases/" + evidenceCase.id.lowercased() + "/items/" +
                                 evidenceCase.evidence[0].id.lowercased() + "/replace",
                             session->changing(), upload);
  ASSERT_TRUE(replaced);
  EXPECT_THAT(replaced->get_header_value("Location"), HasSubstr("?done=replaced"));
  stop(*app);

  EXPECT_TRUE(store.evidenceCase(evidenceCase.id).evidence[0].edited);
  EXPECT_EQ(folderEntries(theirs), std::vector<std::string>{});
  // The upload waited in this user's own working folder beside the planted
  // name (kept here for the test to see).
  std::filesystem::path own = temporary() / ("kestrova-mcp-" + std::to_string(::geteuid()));
  struct stat status {};
  ASSERT_EQ(::lstat(own.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  std::vector<std::string> uploads = folderEntries(own);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0], StartsWith("app-upload-"));
  EXPECT_EQ(folderEntries(own / uploads[0]), std::vector<std::string>{"edited.png"});
}

TEST_F(ReviewAppProcessTest, WithEveryWorkingFolderNameTakenUploadsUseAFolderOfTheirOwn) {
  EvidenceCase evidenceCase = pairedCase();
  std::filesystem::path theirs = temporary() / "theirs";
  std::filesystem::create_directories(theirs);
  std::filesystem::permissions(theirs, std::filesystem::perms::all);
  for (std::string name :
       {std::string("kestrova-mcp"), "kestrova-mcp-" + std::to_string(::geteuid())})
    std::filesystem::create_directory_symlink(theirs, temporary() / name);
  const std::filesystem::path runtime = folder.path() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

  auto replaceOnce = [&](std::vector<std::string> environment) {
    std::unique_ptr<ChildProcess> app = openApp(std::move(environment));
    std::optional<std::string> address = app->readLine();
    ASSERT_TRUE(address);
    std::optional<AppSession> session = signIn(*address);
    ASSERT_TRUE(session);
    const EvidenceCase current = store.evidenceCase(evidenceCase.id);
    httplib::MultipartFormDataItems upload = {
        {"revision", current.revision.lowercased(), "", ""},
        {"file", readFile(media("edited.png", 5)), "edited.png", "image/png"}};
    httplib::Result replaced =
        session->client().Post("/cases/" + current.id.lowercased() + "/items/" +
                                   current.evidence[0].id.lowercased() + "/replace",
                               session->changing(), upload);
    ASSERT_TRUE(replaced);
    EXPECT_THAT(replaced->get_header_value("Location"), HasSubstr("?done=replaced"));
    stop(*app);
  };

  // The runtime folder, which only this user can write to, comes next.
  replaceOnce({"XDG_RUNTIME_DIR=" + runtime.string(), "KESTROVA_KEEP_SCRATCH=1"});
  std::vector<std::string> uploads = folderEntries(runtime / "kestrova-mcp");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0], StartsWith("app-upload-"));

  // Without one, a fresh folder of the app's own, gone when it stops.
  const Uuid revision = store.evidenceCase(evidenceCase.id).revision;
  replaceOnce({"XDG_RUNTIME_DIR"});
  EXPECT_NE(store.evidenceCase(evidenceCase.id).revision, revision);
  EXPECT_EQ(folderEntries(theirs), std::vector<std::string>{});
  for (const std::string &name : folderEntries(temporary()))
    EXPECT_THAT(name, Not(StartsWith("kestrova-app-")));
}

TEST_F(ReviewAppProcessTest, ALargeBodyIsRefusedFromItsHeadUnlessItsRouteTakesAFile) {
  EvidenceCase evidenceCase = pairedCase();
  std::unique_ptr<ChildProcess> app = openApp();
  std::optional<std::string> address = app->readLine();
  ASSERT_TRUE(address);
  std::optional<AppSession> session = signIn(*address);
  ASSERT_TRUE(session);
  const std::string caseAddress = "/cases/" + evidenceCase.id.lowercased();
  const std::string item = caseAddress + "/items/" + evidenceCase.evidence[0].id.lowercased();
  constexpr std::uint64_t announced = std::uint64_t(600) << 20;

  // Forms, whatever their last segment says: each is refused on its head
  // alone, without asking for a byte of its body.
  for (const std::string &path :
       {caseAddress + "/replace", caseAddress + "/approve", item + "/caption", item + "/remove",
        std::string("/settings/coding-agents/folder")}) {
    SCOPED_TRACE(path);
    int descriptor = connectedSocket(session->port);
    ASSERT_GE(descriptor, 0);
    ASSERT_TRUE(sentAll(descriptor, postHead(*session, path, announced)));
    EXPECT_THAT(answerHead(descriptor), StartsWith("HTTP/1.1 413 "));
    ::close(descriptor);
  }
  // The upload route asks for the same body.
  int descriptor = connectedSocket(session->port);
  ASSERT_GE(descriptor, 0);
  ASSERT_TRUE(sentAll(descriptor, postHead(*session, item + "/replace", announced,
                                           "Content-Type: multipart/form-data; boundary=x\r\n"
                                           "Expect: 100-continue\r\n")));
  EXPECT_THAT(answerHead(descriptor), StartsWith("HTTP/1.1 100 "));
  ::close(descriptor);

  EXPECT_EQ(store.evidenceCase(evidenceCase.id).revision, evidenceCase.revision);
  stop(*app);
}

TEST_F(ReviewAppProcessTest, AnUploadGoesToDiskAsItArrivesNotIntoMemory) {
  EvidenceCase evidenceCase = newCase();
  evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("clip.mp4"),
                                   std::nullopt, EvidenceOrigin::agent, std::nullopt);
  std::unique_ptr<ChildProcess> app = openApp();
  std::optional<std::string> address = app->readLine();
  ASSERT_TRUE(address);
  std::optional<AppSession> session = signIn(*address);
  ASSERT_TRUE(session);
  // The app has answered a page of the case before the upload.
  httplib::Result page =
      session->client().Get("/cases/" + evidenceCase.id.lowercased(), session->signedIn());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const long before = app->peakResidentKiB();

  // A recording of 256 MiB: a short movie's boxes, then movie data sent a
  // mebibyte at a time.
  constexpr std::size_t movieBytes = std::size_t(256) << 20, chunk = std::size_t(1) << 20;
  const std::string start = validMovie() + movieBoxHeader(8 + movieBytes, "mdat");
  const std::uint64_t fileBytes = start.size() + movieBytes;
  const std::string boundary = "kestrova-upload-boundary";
  const std::string opening = "--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"revision\"\r\n\r\n" +
                              evidenceCase.revision.lowercased() + "\r\n--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"file\"; "
                              "filename=\"recording.mp4\"\r\nContent-Type: video/mp4\r\n\r\n";
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  const std::string item = "/cases/" + evidenceCase.id.lowercased() + "/items/" +
                           evidenceCase.evidence[0].id.lowercased() + "/replace";
  int descriptor = connectedSocket(session->port);
  ASSERT_GE(descriptor, 0);
  ASSERT_TRUE(sentAll(
      descriptor, postHead(*session, item, opening.size() + fileBytes + closing.size(),
                           "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n")));
  ASSERT_TRUE(sentAll(descriptor, opening + start));
  const std::string data(chunk, '\x5a');
  for (std::size_t sent = 0; sent < movieBytes; sent += chunk)
    ASSERT_TRUE(sentAll(descriptor, data));
  ASSERT_TRUE(sentAll(descriptor, closing));
  const std::string answer = answerHead(descriptor);
  ::close(descriptor);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 303 "));
  EXPECT_THAT(answer, HasSubstr("?done=replaced"));
  const long grown = app->peakResidentKiB() - before;
  stop(*app);

  const EvidenceItem replaced = store.evidenceCase(evidenceCase.id).evidence[0];
  ASSERT_TRUE(replaced.edited);
  EXPECT_EQ(replaced.edited->byteCount, static_cast<std::int64_t>(fileBytes));
  // A body held whole would have grown the app by all of it.
  EXPECT_LT(grown, 32 * 1024) << "the app grew by " << grown << " KiB";
}

} // namespace
} // namespace kestrova::test
