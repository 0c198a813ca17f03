// Publishing 20 screenshots (2880x1800 PNG) to a pull request with
// add_media_to_pull_request's settings, against the stand-in gh of the tests:
//   - the number of gh commands of a fresh publication and of a retry of a
//     finished one
//   - the time of the publication beyond the gh commands themselves (staging,
//     fingerprint, reading and writing blocks), next to the preparation time
//   - peak memory of preparation alone and of preparation and publication,
//     each measured in a child process of its own
// Run: bench_publish [CORPUS] (default /tmp/kestrova-media-corpus, made by
// bench/media/make-corpus; its screenshots/ folder is used). Scratch data goes
// under $TMPDIR/kestrova-publish-bench and is removed at the end.

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubAttachmentUploader.h"
#include "kit/github/GitHubPullRequestTarget.h"
#include "kit/support/TemporaryDirectory.h"
#include "server/MediaMarkdownBuilder.h"
#include "server/MediaPreparer.h"
#include "server/ProcessGitHubCommandRunner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kestrova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// The process runner, counting the commands it runs and the time they take.
class TimedRunner : public GitHubCommandRunning {
public:
  explicit TimedRunner(std::map<std::string, std::string> environment)
      : runner_(std::move(environment)) {}

  GitHubCommandOutput output(const std::vector<std::string> &arguments,
                             const std::optional<std::string> &account,
                             const std::optional<fs::path> &directory) const override {
    const Clock::time_point start = Clock::now();
    GitHubCommandOutput output = runner_.output(arguments, account, directory);
    const std::lock_guard lock(mutex_);
    // A command run as an account is two gh processes: the token, then it.
    commands_ += account ? 2 : 1;
    seconds_ += since(start);
    return output;
  }

  void reset() const {
    commands_ = 0;
    seconds_ = 0;
  }
  int commands() const { return commands_; }
  double seconds() const { return seconds_; }

private:
  ProcessGitHubCommandRunner runner_;
  mutable std::mutex mutex_;
  mutable int commands_ = 0;
  mutable double seconds_ = 0;
};

/// A stand-in state with one account that may push to octo/demo and pull
/// requests 1 to `count`.
void writeState(const fs::path &folder, int count) {
  std::string pullRequests;
  for (int number = 1; number <= count; ++number)
    pullRequests += (number > 1 ? "," : "") + std::string("\"octo/demo#") + std::to_string(number) +
                    "\":{\"body\":\"Fixes the header.\"}";
  fs::create_directories(folder);
  std::ofstream(folder / "state.json")
      << "{\"hosts\":{\"github.com\":[{\"login\":\"bob\",\"active\":true,\"state\":\"success\","
         "\"error\":\"\",\"token\":\"token-bob\"}]},\"permissions\":{\"bob\":{\"octo/demo\":true}},"
         "\"pullRequests\":{"
      << pullRequests << "},\"assets\":[],\"faults\":{}}";
}

std::vector<PreparedMediaFile> prepare(const std::vector<fs::path> &screenshots,
                                       const fs::path &directory) {
  return MediaPreparer().prepared(screenshots, {.compress = true,
                                                .maxWidth = 1200,
                                                .quality = 0.8,
                                                .directory = directory,
                                                .preservesOrientation = false});
}

/// Before/after rows of two, as a table.
std::string markdownFor(const std::vector<fs::path> &files) {
  std::vector<MediaRow> rows;
  for (size_t i = 0; i < files.size(); i += 2)
    rows.push_back({"Screen " + std::to_string(i / 2 + 1),
                    {files[i], files[std::min(i + 1, files.size() - 1)]}});
  return MediaMarkdownBuilder::markdown(
      {.rows = rows, .references = GitHubAttachmentUpload::paths(files)});
}

/// Peak resident memory (MiB) of `body` run in a child process.
double childPeakMiB(const std::function<void()> &body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the measured child failed\n");
    std::exit(1);
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char **argv) {
  const fs::path corpus = argc > 1 ? argv[1] : "/tmp/kestrova-media-corpus";
  std::vector<fs::path> screenshots;
  if (fs::is_directory(corpus / "screenshots"))
    for (const auto &entry : fs::directory_iterator(corpus / "screenshots"))
      screenshots.push_back(entry.path());
  std::sort(screenshots.begin(), screenshots.end());
  if (screenshots.size() != 20) {
    std::fprintf(stderr, "no corpus of 20 screenshots in %s (run bench/media/make-corpus)\n",
                 corpus.c_str());
    return 2;
  }

  const fs::path scratch = userTemporaryDirectory() / "kestrova-publish-bench";
  fs::remove_all(scratch);
  constexpr int rounds = 5;
  writeState(scratch / "gh", rounds + 2);
  const TimedRunner runner({{"PATH", std::string(KESTROVA_FIXTURES) + "/gh:/usr/bin:/bin"},
                            {"KESTROVA_FAKE_GH_STATE", (scratch / "gh").string()}});

  // Peak memory first, in fresh children, before this process has touched
  // an image.
  const double preparePeak = childPeakMiB([&] { prepare(screenshots, scratch / "memory-a"); });
  const double publishPeak = childPeakMiB([&] {
    const std::vector<PreparedMediaFile> prepared = prepare(screenshots, scratch / "memory-b");
    std::vector<fs::path> files;
    for (const PreparedMediaFile &file : prepared)
      files.push_back(file.url);
    GitHubAttachmentUploader(runner, scratch / "staging", scratch / "locks")
        .upload(GitHubAttachmentUpload(
                    GitHubPullRequestTarget::parse("octo/demo#" + std::to_string(rounds + 2)),
                    files, markdownFor(files)),
                {});
  });

  std::vector<double> preparation, fresh, freshGh, retry, retryGh, staging, fingerprint;
  int freshCommands = 0, retryCommands = 0;
  std::uintmax_t bytes = 0;
  for (int round = 1; round <= rounds; ++round) {
    Clock::time_point start = Clock::now();
    const std::vector<PreparedMediaFile> prepared =
        prepare(screenshots, scratch / ("media-" + std::to_string(round)));
    preparation.push_back(since(start));
    std::vector<fs::path> files;
    bytes = 0;
    for (const PreparedMediaFile &file : prepared) {
      files.push_back(file.url);
      bytes += static_cast<std::uintmax_t>(file.byteCount);
    }
    const GitHubAttachmentUpload upload(
        GitHubPullRequestTarget::parse("octo/demo#" + std::to_string(round)), files,
        markdownFor(files));
    const GitHubAttachmentUploader uploader(runner, scratch / "staging", scratch / "locks");

    // The parts of the publication that are this program's own work.
    start = Clock::now();
    std::optional<ScratchFolder> staged =
        GitHubAttachmentUploader::stage(files, scratch / "staging");
    staging.push_back(since(start));
    start = Clock::now();
    (void)upload.fingerprint();
    fingerprint.push_back(since(start));
    staged.reset();

    runner.reset();
    start = Clock::now();
    uploader.upload(upload, {});
    fresh.push_back(since(start));
    freshGh.push_back(runner.seconds());
    freshCommands = runner.commands();

    runner.reset();
    start = Clock::now();
    uploader.upload(upload, {});
    retry.push_back(since(start));
    retryGh.push_back(runner.seconds());
    retryCommands = runner.commands();
  }
  std::vector<double> freshOwn, retryOwn;
  for (int i = 0; i < rounds; ++i) {
    freshOwn.push_back(fresh[i] - freshGh[i]);
    retryOwn.push_back(retry[i] - retryGh[i]);
  }
  fs::remove_all(scratch);

  std::printf("20 screenshots 2880x1800 PNG, prepared to %.1f MiB of JPEG; median of %d rounds\n\n",
              static_cast<double>(bytes) / 1048576.0, rounds);
  std::printf("| | gh processes | wall | in gh | beyond gh |\n|---|---:|---:|---:|---:|\n");
  std::printf("| preparation (add_media_to_pull_request settings) | 0 | %.0f ms | | |\n",
              median(preparation) * 1000);
  std::printf("| fresh publication | %d | %.0f ms | %.0f ms | %.1f ms |\n", freshCommands,
              median(fresh) * 1000, median(freshGh) * 1000, median(freshOwn) * 1000);
  std::printf("| retry of a finished publication | %d | %.0f ms | %.0f ms | %.1f ms |\n",
              retryCommands, median(retry) * 1000, median(retryGh) * 1000, median(retryOwn) * 1000);
  std::printf("\nOf the fresh publication's own time: staging %.1f ms, fingerprint %.1f ms.\n",
              median(staging) * 1000, median(fingerprint) * 1000);
  std::printf("Peak resident memory: preparation alone %.1f MiB; preparation and publication "
              "%.1f MiB.\n",
              preparePeak, publishPeak);
  return 0;
}
