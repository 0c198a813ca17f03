#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace kestrova {

/// One media file ready for upload: the input itself when it passed through,
/// else the JPEG written for it.
struct PreparedMediaFile {
  /// The input as passed in.
  std::filesystem::path source;
  /// The file to upload.
  std::filesystem::path url;
  std::int64_t originalByteCount = 0;
  /// Size of the file at `url`; equal to `originalByteCount` when passed through.
  std::int64_t byteCount = 0;
  friend bool operator==(const PreparedMediaFile &, const PreparedMediaFile &) = default;
};

/// Turns local media files into the files to upload: still images are scaled
/// down to a maximum width and re-encoded as JPEG when that helps, animations
/// and videos pass through, and anything GitHub would not accept is refused.
///
/// The images of one call are decoded and encoded on several threads at once,
/// each image by one worker, with the cores the workers leave over scaling
/// and encoding inside the images, while results are written and reported in
/// input order: what a call returns, throws and leaves on disk is the same
/// for any number of workers and threads.
class MediaPreparer {
public:
  /// About one worker per core, but no more than four: each holds one
  /// decoded image (some 25 MB for a Retina screenshot), and beyond four the
  /// gain is small next to the memory.
  static constexpr unsigned maximumWorkers = 4;
  static unsigned defaultWorkerCount();

  /// Threads working for one call at most, the workers and the threads
  /// inside their images together: one per core, but no more than eight.
  /// A lone screenshot is scaled by all of them; four images each get two.
  static constexpr unsigned maximumThreads = 8;
  static unsigned defaultThreadCount();

  /// `workers` images at most are decoded at once; 1 prepares one file after
  /// another on the calling thread. `threads` are shared out among the
  /// images being prepared, at least one each.
  explicit MediaPreparer(unsigned workers = defaultWorkerCount(),
                         unsigned threads = defaultThreadCount());

  /// The width and JPEG quality screenshots are prepared with unless a
  /// caller asks otherwise.
  static constexpr int defaultMaxWidth = 1200;
  static constexpr double defaultQuality = 0.8;

  struct Settings {
    /// When false, PNG and JPEG files pass through; formats GitHub does not
    /// accept (HEIC, TIFF, BMP) are converted regardless.
    bool compress = true;
    /// Widest image in pixels; images are never enlarged.
    int maxWidth = defaultMaxWidth;
    /// JPEG quality, 0.1 … 1.
    double quality = defaultQuality;
    /// Where JPEGs are written; created only when one is.
    std::filesystem::path directory;
    /// Whether a stored orientation is applied to the pixels.
    bool preservesOrientation = false;
    /// Told the zero-based position of each file once it is prepared, in
    /// input order, on the calling thread.
    std::function<void(size_t)> didPrepare{};
  };

  /// One result per file, in order. The first failure in input order (a
  /// MediaToolError with the sentence for the agent) ends the whole
  /// operation; JPEGs already written for earlier files stay on disk, and
  /// none is written for a later one. A cancellation is noticed before each
  /// file: images already being decoded are finished, then dropped.
  std::vector<PreparedMediaFile> prepared(const std::vector<std::filesystem::path> &files,
                                          const Settings &settings,
                                          const std::stop_token &cancellation = {}) const;

private:
  unsigned workers_;
  unsigned threads_;
};

} // namespace kestrova
