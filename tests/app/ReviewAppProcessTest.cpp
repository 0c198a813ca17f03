#include "kit/image/ImageBudget.h"
#include "kit/support/Sha256.h"
#include "support/ChildProcess.h"
#include "support/TestImages.h"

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

  /// Opens the app with `environment`, signs in and replaces the first item
  /// of the case with an upload, as the case page's Replace does.
  void replaceFirstItem(const Uuid &caseID, std::vector<std::string> environment) const {
    std::unique_ptr<ChildProcess> app = openApp(std::move(environment));
    std::optional<std::string> address = app->readLine();
    ASSERT_TRUE(address);
    std::optional<AppSession> session = signIn(*address);
    ASSERT_TRUE(session);
    const EvidenceCase current = store.evidenceCase(caseID);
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

  replaceFirstItem(evidenceCase.id, {"KESTROVA_KEEP_SCRATCH=1"});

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

  // The runtime folder, which only this user can write to, comes next.
  replaceFirstItem(evidenceCase.id,
                   {"XDG_RUNTIME_DIR=" + runtime.string(), "KESTROVA_KEEP_SCRATCH=1"});
  std::vector<std::string> uploads = folderEntries(runtime / "kestrova-mcp");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0], StartsWith("app-upload-"));

  // Without one, a fresh folder of the app's own, gone when it stops.
  const Uuid revision = store.evidenceCase(evidenceCase.id).revision;
  replaceFirstItem(evidenceCase.id, {"XDG_RUNTIME_DIR"});
  EXPECT_NE(store.evidenceCase(evidenceCase.id).revision, revision);
  EXPECT_EQ(folderEntries(theirs), std::vector<std::string>{});
  for (const std::string &name : folderEntries(temporary()))
    EXPECT_THAT(name, Not(StartsWith("kestrova-app-")));
}

/// Puts `bytes` in place of the stored file `index` of the case and records
/// their digest in the manifest, as anything that can write the shared
/// folder can.
void planted(const EvidenceCaseStore &store, const EvidenceCase &evidenceCase, std::size_t index,
             const std::string &bytes) {
  const EvidenceFile &file = evidenceCase.evidence[index].original;
  writeFile(store.mediaURL(file, evidenceCase.id), bytes);
  Sha256 hasher;
  hasher.update(bytes.data(), bytes.size());
  const std::string digest = Sha256::hex(hasher.finish());
  std::string manifest = readFile(store.manifestPath(evidenceCase.id));
  for (std::size_t at = manifest.find(file.sha256); at != std::string::npos;
       at = manifest.find(file.sha256, at))
    manifest.replace(at, file.sha256.size(), digest);
  writeFile(store.manifestPath(evidenceCase.id), manifest);
}

/// Bytes under `folder`, counted by the blocks files take.
std::uint64_t diskUse(const std::filesystem::path &folder) {
  std::uint64_t bytes = 0;
  std::error_code error;
  for (auto entry = std::filesystem::recursive_directory_iterator(folder, error);
       !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
    struct stat status {};
    if (::lstat(entry->path().c_str(), &status) == 0)
      bytes += std::uint64_t(status.st_blocks) * 512;
  }
  return bytes;
}

TEST_F(ReviewAppProcessTest, ABombCaseStaysWithinTheBudgetWhileTheCasesPageAnswers) {
  // Two TIFFs of a few hundred kilobytes declaring 16384 × 16384 pixels of
  // four 32-bit floats (4 GiB each), turned a quarter.
  EvidenceCase evidenceCase = newCase();
  store.addEvidence(evidenceCase.id, EvidenceSlot::before, media("before.tiff", 1), std::nullopt,
                    EvidenceOrigin::agent, std::nullopt);
  evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::after, media("after.tiff", 2),
                                   std::nullopt, EvidenceOrigin::agent, std::nullopt);
  const std::filesystem::path bomb = folder.path() / "bomb.tif";
  writeDeclaredFloatTIFF(bomb, 16384, 16384, 6);
  planted(store, evidenceCase, 0, readFile(bomb));
  planted(store, evidenceCase, 1, readFile(bomb));
  evidenceCase = store.evidenceCase(evidenceCase.id);

  const std::uint64_t budget = std::uint64_t{64} << 20;
  std::unique_ptr<ChildProcess> app = openApp({"KESTROVA_IMAGE_BUDGET_MIB=64"});
  std::optional<std::string> address = app->readLine();
  ASSERT_TRUE(address);
  std::optional<AppSession> session = signIn(*address);
  ASSERT_TRUE(session);
  httplib::Client client = session->client();
  client.set_read_timeout(std::chrono::seconds(120));
  const std::string id = evidenceCase.id.lowercased();
  httplib::Result page = client.Get("/cases/" + id, session->signedIn());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Both renditions, as the page asks for them, are refused at once, and
  // the originals stay downloadable.
  for (const EvidenceItem &item : evidenceCase.evidence) {
    httplib::Result rendition =
        client.Get("/renditions/" + id + "/800/" + item.original.storedName(), session->signedIn());
    ASSERT_TRUE(rendition);
    EXPECT_NE(rendition->status, 500);
    httplib::Result original =
        client.Get("/media/" + id + "/" + item.original.storedName(), session->signedIn());
    ASSERT_TRUE(original);
    EXPECT_EQ(original->status, 200);
    EXPECT_EQ(original->body.size(), std::filesystem::file_size(bomb));
  }
  // The comparison the page started says why there is none, and the Cases
  // page answers meanwhile.
  const std::string summary = "/difference-summary/" + id + "/" +
                              evidenceCase.evidence[0].original.storedName() + "/" +
                              evidenceCase.evidence[1].original.storedName();
  std::string said;
  while (said.find("Too large") == std::string::npos) {
    httplib::Result cases = client.Get("/cases", session->signedIn());
    ASSERT_TRUE(cases);
    EXPECT_EQ(cases->status, 200);
    httplib::Result state = client.Get(summary, session->signedIn());
    ASSERT_TRUE(state);
    ASSERT_EQ(state->status, 200);
    said = state->body;
    if (said.find("pending") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    else
      ASSERT_THAT(said, HasSubstr("Too large to compare (16384\u00d716384)"));
  }
  page = client.Get("/cases/" + id, session->signedIn());
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("Too large to compare (16384\u00d716384)"));
  const long peak = app->peakResidentKiB();
  const std::uint64_t disk = diskUse(temporary()) + diskUse(folder.path() / "cache");
  std::cout << "bomb case: peak resident " << peak / 1024 << " MiB, temporary and cache disk "
            << disk / 1024 << " KiB, budget " << (budget >> 20) << " MiB\n";
  EXPECT_LT(std::uint64_t(peak) * 1024, budget + (std::uint64_t{64} << 20))
      << "the program itself takes some tens of MiB beside what it decodes";
  EXPECT_LT(disk, budget);
  stop(*app);
}

TEST_F(ReviewAppProcessTest, AFIFOInPlaceOfAStoredFileHoldsNoRequestAndTheAppStillStops) {
  EvidenceCase evidenceCase = pairedCase();
  const EvidenceFile &after = evidenceCase.evidence[1].original;
  const std::filesystem::path stored = store.mediaURL(after, evidenceCase.id);
  std::filesystem::remove(stored);
  ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);

  std::unique_ptr<ChildProcess> app = openApp();
  std::optional<std::string> address = app->readLine();
  ASSERT_TRUE(address);
  std::optional<AppSession> session = signIn(*address);
  ASSERT_TRUE(session);
  httplib::Client client = session->client();
  // Each request is waited for, but not forever: a FIFO must not hold it.
  client.set_read_timeout(std::chrono::seconds(60));
  const std::string id = evidenceCase.id.lowercased();
  const std::string names =
      evidenceCase.evidence[0].original.storedName() + "/" + after.storedName();
  for (const std::string &path :
       {"/difference/" + id + "/" + names, "/difference-summary/" + id + "/" + names,
        "/renditions/" + id + "/800/" + after.storedName(), "/cases/" + id,
        std::string("/cases")}) {
    SCOPED_TRACE(path);
    httplib::Result answer = client.Get(path, session->signedIn());
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_NE(answer->status, 500);
  }
  stop(*app);
}

TEST_F(ReviewAppProcessTest, LargePicturesAreComparedReducedWithinTheBudgetAndThePageSaysSo) {
  // With a budget of 64 MiB a comparison takes at most 2 Mi pixels: a pair
  // of 2048 × 1536 (9 MiB each decoded) is compared reduced, within the
  // budget, and the change is still found.
  const std::uint64_t budget = std::uint64_t{64} << 20;
  std::filesystem::create_directories(folder.path() / "sources");
  TestImage before = TestImage::noise(2048, 1536);
  TestImage after = before;
  for (int y = 500; y < 700; ++y)
    for (int x = 1000; x < 1400; ++x)
      for (int band = 0; band < 3; ++band)
        after.at(x, y, band) = 20;
  writeTestImage(folder.path() / "sources" / "before.png", before);
  writeTestImage(folder.path() / "sources" / "after.png", after);
  EvidenceCase evidenceCase = newCase();
  store.addEvidence(evidenceCase.id, EvidenceSlot::before, folder.path() / "sources" / "before.png",
                    std::nullopt, EvidenceOrigin::agent, std::nullopt);
  evidenceCase = store.addEvidence(evidenceCase.id, EvidenceSlot::after,
                                   folder.path() / "sources" / "after.png", std::nullopt,
                                   EvidenceOrigin::agent, std::nullopt);

  std::unique_ptr<ChildProcess> app = openApp({"KESTROVA_IMAGE_BUDGET_MIB=64"});
  std::optional<std::string> address = app->readLine();
  ASSERT_TRUE(address);
  std::optional<AppSession> session = signIn(*address);
  ASSERT_TRUE(session);
  httplib::Client client = session->client();
  client.set_read_timeout(std::chrono::seconds(120));
  const std::string id = evidenceCase.id.lowercased();
  const std::string names = evidenceCase.evidence[0].original.storedName() + "/" +
                            evidenceCase.evidence[1].original.storedName();
  // The image module is loaded before the measure starts.
  httplib::Result page = client.Get("/cases/" + id, session->signedIn());
  ASSERT_TRUE(page);
  const long startingPeak = app->peakResidentKiB();
  httplib::Result picture = client.Get("/difference/" + id + "/" + names, session->signedIn());
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->status, 200);
  const long peak = app->peakResidentKiB();
  std::cout << "a pair of 2048 x 1536 with a 64 MiB budget: peak resident " << startingPeak / 1024
            << " MiB before comparing, " << peak / 1024 << " MiB after\n";
  // AddressSanitizer keeps freed memory aside for a while and pads every
  // block, so what the app holds is only measured without it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROVA_TEST_UNDER_ADDRESS_SANITIZER
#endif
#endif
#if !defined(KESTROVA_TEST_UNDER_ADDRESS_SANITIZER) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::uint64_t(peak - startingPeak) * 1024, budget);
#endif
  page = client.Get("/cases/" + id, session->signedIn());
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("Compared at a reduced size: "));
  EXPECT_THAT(page->body, HasSubstr(" of 2048\u00d71536"));
  EXPECT_THAT(page->body, Not(HasSubstr("Sizes differ")));
  EXPECT_THAT(page->body, Not(HasSubstr("No pixel changed")));
  httplib::Result summary =
      client.Get("/difference-summary/" + id + "/" + names, session->signedIn());
  ASSERT_TRUE(summary);
  std::optional<JSONValue> json = JSONValue::decode(summary->body);
  ASSERT_TRUE(json);
  ASSERT_TRUE((*json)["width"] && (*json)["height"]);
  const double width = *(*json)["width"]->numberValue(), height = *(*json)["height"]->numberValue();
  EXPECT_LT(width, 2048);
  EXPECT_LE(width * height, double(budget / comparisonBytesPerPixel));
  EXPECT_NEAR(width / height, 4.0 / 3.0, 0.02);
  stop(*app);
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
