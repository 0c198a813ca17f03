#include "support/ChildProcess.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <csignal>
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

TEST_F(ReviewAppProcessTest, SaysSoWhenNoBrowserCouldBeStarted) {
  // Stand-in xdg-open programs: one that finds no browser, as xdg-open does
  // without a desktop or a browser to hand.
  const std::filesystem::path failing = folder.path() / "failing";
  writeFile(failing / "xdg-open", "#!/bin/sh\nexit 3\n");
  std::filesystem::permissions(failing / "xdg-open", std::filesystem::perms::owner_all);
  const std::filesystem::path empty = folder.path() / "empty";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(temporary());

  const std::string openByHand = " Open the address above in a browser.\n";
  struct Case {
    std::string name;
    std::vector<std::string> environment;
    std::string said;
  };
  const Case cases[] = {
      {"no graphical session",
       {"DISPLAY", "WAYLAND_DISPLAY"},
       "No browser was started: there is no graphical session here (neither DISPLAY nor "
       "WAYLAND_DISPLAY is set)." +
           openByHand},
      {"xdg-open finds no browser",
       {"DISPLAY=:93", "PATH=" + failing.string()},
       "No browser could be started: xdg-open ended with status 3." + openByHand},
      {"no xdg-open",
       {"WAYLAND_DISPLAY=wayland-93", "PATH=" + empty.string()},
       "No browser was started: xdg-open cannot be run (No such file or directory)." + openByHand},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment = c.environment;
    environment.push_back("TMPDIR=" + temporary().string());
    environment.push_back("XDG_CONFIG_HOME=" + configHome().string());
    ChildProcess app(KESTROVA_APP_EXECUTABLE,
                     {"open", "--cases-directory", store.folder().string()}, environment);
    std::optional<std::string> address = app.readLine();
    ASSERT_TRUE(address);
    EXPECT_THAT(*address, StartsWith("http://127.0.0.1:"));
    // The sentence follows once xdg-open has ended; the app serves on.
    for (int wait = 0; wait < 600 && app.standardError().find(c.said) == std::string::npos; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(app.standardError(), c.said);
    EXPECT_TRUE(signIn(*address));
    stop(app);
  }

  // Declined, nothing is said.
  std::unique_ptr<ChildProcess> declined = openApp({"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(declined->readLine());
  stop(*declined);
  EXPECT_EQ(declined->standardError(), "");
}

} // namespace
} // namespace kestrova::test
