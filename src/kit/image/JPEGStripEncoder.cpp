// A JPEG encoder that shares the transform out among threads. libjpeg
// compresses on one thread, and with optimised Huffman tables it keeps the
// quantised coefficients of the whole picture anyway, to code them once the
// statistics are known. Here each thread compresses strips of the picture
// with libjpeg itself, takes the quantised coefficients where libjpeg hands
// them to its Huffman coder, and counts the symbols that will code them as
// libjpeg's first pass would. The tables are then made from the counts by
// libjpeg's own procedure, and the whole set of coefficients is handed with
// them to libjpeg's transcoder, which writes the same file its compressor
// would have: same tables, same markers, same dummy blocks at the edges,
// same codes.

#include "kit/image/JPEGStripEncoder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>
// The Huffman coder's interface, where the coded blocks are taken.
#include <jpegint.h>

// libjpeg's construction of optimal Huffman tables (Annex K.2, with its own
// tie-breaking), exported by the library since version 6 though declared in
// an internal header.
extern "C" void jpeg_gen_optimal_table(j_compress_ptr info, JHUFF_TBL *table, long frequencies[]);

namespace kestrova {

namespace {

/// libjpeg reports a fatal error by calling error_exit, which must not
/// return: it jumps back to the guard around the library calls.
struct ErrorManager {
  jpeg_error_mgr library{};
  std::jmp_buf jump{};
};

[[noreturn]] void jumpOut(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager *>(info->err)->jump, 1);
}

void keepQuiet(j_common_ptr) {}

void setUp(ErrorManager &errors) {
  jpeg_std_error(&errors.library);
  errors.library.error_exit = jumpOut;
  errors.library.output_message = keepQuiet;
}

/// Runs `calls`, which call libjpeg, and says whether they got through
/// without a fatal error. `calls` and everything they call may hold nothing
/// that needs destroying while libjpeg runs: the jump passes over them.
template <typename Calls> bool guarded(ErrorManager &errors, const Calls &calls) {
  if (setjmp(errors.jump) != 0)
    return false;
  calls();
  return true;
}

/// Where libjpeg writes a file: memory that grows as it fills.
struct Destination {
  jpeg_destination_mgr library{};
  std::string bytes;

  static Destination &of(j_compress_ptr info) {
    return *reinterpret_cast<Destination *>(info->dest);
  }

  /// Makes room after the first `used` bytes; false when memory runs out.
  bool grow(size_t used) noexcept {
    try {
      bytes.resize(std::max<size_t>(64u << 10, bytes.size() * 2));
    } catch (const std::bad_alloc &) {
      return false;
    }
    library.next_output_byte = reinterpret_cast<JOCTET *>(bytes.data()) + used;
    library.free_in_buffer = bytes.size() - used;
    return true;
  }

  Destination() {
    library.init_destination = [](j_compress_ptr info) {
      Destination &destination = of(info);
      if (!destination.grow(0))
        ERREXIT(info, JERR_OUT_OF_MEMORY);
    };
    library.empty_output_buffer = [](j_compress_ptr info) -> boolean {
      Destination &destination = of(info);
      if (!destination.grow(destination.bytes.size()))
        ERREXIT(info, JERR_OUT_OF_MEMORY);
      return TRUE;
    };
    library.term_destination = [](j_compress_ptr info) {
      Destination &destination = of(info);
      destination.bytes.resize(destination.bytes.size() - destination.library.free_in_buffer);
    };
  }
  Destination(const Destination &) = delete;
  Destination &operator=(const Destination &) = delete;
};

/// The settings libvips' jpegsave uses with "strip": its defaults, the
/// quality's tables forced to baseline, chroma at full resolution from
/// quality 90 up, and no JFIF marker.
void configure(jpeg_compress_struct &info, int width, int height, int quality) {
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (quality >= 90)
    for (int i = 0; i < info.num_components; ++i) {
      info.comp_info[i].h_samp_factor = 1;
      info.comp_info[i].v_samp_factor = 1;
    }
  info.write_JFIF_header = FALSE;
}

int divideRoundingUp(int value, int divisor) { return (value + divisor - 1) / divisor; }

/// How the coefficients of one picture are laid out: per component, its
/// blocks across and down, and where each strip's blocks go.
struct Layout {
  static constexpr int components = 3;
  int width = 0;
  int height = 0;
  int quality = 0;
  /// Pixel rows per row of MCUs: strips start on these.
  int mcuRows = 0;
  int maxHorizontal = 1;
  int maxVertical = 1;
  int horizontal[components] = {};
  int vertical[components] = {};
  int blocksAcross[components] = {};

  int blocksDown(int component, int rows) const {
    return divideRoundingUp(rows * vertical[component], maxVertical * DCTSIZE);
  }
};

/// How often each Huffman symbol is coded, per table (0 for luma, 1 for
/// chroma): what libjpeg counts in its first pass to optimise the tables.
struct SymbolCounts {
  static constexpr int tables = 2;
  static constexpr int symbols = 257;
  long dc[tables][symbols] = {};
  long ac[tables][symbols] = {};

  void add(const SymbolCounts &other) {
    for (int t = 0; t < tables; ++t)
      for (int s = 0; s < symbols; ++s) {
        dc[t][s] += other.dc[t][s];
        ac[t][s] += other.ac[t][s];
      }
  }
};

/// The DC values a strip codes first and last, per component. A block's DC
/// is coded as the difference from the one before it, so the first block of
/// each strip is counted once the strip before it is known.
struct StripEnds {
  int first[Layout::components] = {};
  int last[Layout::components] = {};
};

/// What the threads share: the strips to take and where their coefficients
/// go, each strip's block rows its own.
struct Work {
  Work(const Layout &picture, const RGBRowReaderOpener &opener)
      : layout(picture), openReader(opener) {}

  const Layout &layout;
  const RGBRowReaderOpener &openReader;
  int stripRows = 0;
  int strips = 0;
  /// Block rows of the whole picture, per component.
  JBLOCKARRAY blockRows[Layout::components] = {};
  std::vector<StripEnds> ends;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex countsMutex;
  SymbolCounts counts;
};

/// The bits needed for the magnitude of `value`: its Huffman category.
int category(int value) {
  return std::bit_width(static_cast<unsigned>(value < 0 ? -value : value));
}

/// The largest categories baseline coding has for 8-bit samples.
constexpr int largestDCCategory = 11;
constexpr int largestACCategory = 10;

/// One thread's compressor, kept from strip to strip. Its blocks are taken
/// from libjpeg where they would be Huffman coded: each MCU as coded, with
/// the blocks that fill out the MCUs at the right and bottom edges (the DC
/// of the block before, no AC), which are counted but not kept.
class StripCoder {
public:
  StripCoder() {
    setUp(errors_);
    compressor_.err = &errors_.library;
    ready_ = guarded(errors_, [this] { jpeg_create_compress(&compressor_); });
    compressor_.dest = &destination_.library;
    compressor_.client_data = this;
  }
  ~StripCoder() {
    // Safe on an object whose creation failed.
    jpeg_destroy_compress(&compressor_);
  }
  StripCoder(const StripCoder &) = delete;
  StripCoder &operator=(const StripCoder &) = delete;

  /// Compresses the strip from `top` whose rows are `rows`, puts its
  /// coefficients into place and counts its symbols. False when libjpeg
  /// fails or a coefficient is beyond baseline's range.
  bool code(Work &work, int strip, int top, const std::vector<const std::uint8_t *> &rows) {
    if (!ready_)
      return false;
    const Layout &layout = work.layout;
    const int count = static_cast<int>(rows.size());
    work_ = &work;
    ends_ = &work.ends[static_cast<size_t>(strip)];
    mcusAcross_ = divideRoundingUp(layout.width, layout.maxHorizontal * DCTSIZE);
    firstMCURow_ = top / layout.mcuRows;
    mcus_ = 0;
    inRange_ = true;
    std::fill(std::begin(started_), std::end(started_), false);
    const bool compressed = guarded(errors_, [&] {
      configure(compressor_, layout.width, count, layout.quality);
      jpeg_start_compress(&compressor_, TRUE);
      // Set by the pass that has just started; the pass has no other.
      compressor_.entropy->encode_mcu = take;
      // libjpeg reads the rows, never writes them.
      auto *samples = reinterpret_cast<JSAMPROW *>(const_cast<std::uint8_t **>(rows.data()));
      while (compressor_.next_scanline < compressor_.image_height)
        jpeg_write_scanlines(&compressor_, samples + compressor_.next_scanline,
                             compressor_.image_height - compressor_.next_scanline);
      jpeg_finish_compress(&compressor_);
    });
    if (!compressed) {
      jpeg_abort_compress(&compressor_);
      ready_ = false;
      return false;
    }
    std::copy(std::begin(last_), std::end(last_), std::begin(ends_->last));
    return inRange_ && mcus_ == mcusAcross_ * divideRoundingUp(count, layout.mcuRows);
  }

  /// The symbols of every strip coded so far.
  const SymbolCounts &counts() const { return counts_; }

private:
  static boolean take(j_compress_ptr info, JBLOCKROW *blocks) {
    static_cast<StripCoder *>(info->client_data)->take(blocks);
    return TRUE;
  }

  void take(const JBLOCKROW *blocks) {
    const Layout &layout = work_->layout;
    const int mcuRow = firstMCURow_ + mcus_ / mcusAcross_;
    const int mcuColumn = mcus_ % mcusAcross_;
    ++mcus_;
    for (int c = 0; c < Layout::components; ++c) {
      const int across = layout.blocksAcross[c];
      const int down = layout.blocksDown(c, layout.height);
      for (int y = 0; y < layout.vertical[c]; ++y) {
        const int row = mcuRow * layout.vertical[c] + y;
        for (int x = 0; x < layout.horizontal[c]; ++x) {
          const JCOEF *block = (*blocks++)[0];
          const int column = mcuColumn * layout.horizontal[c] + x;
          if (row < down && column < across)
            std::memcpy(work_->blockRows[c][row][column], block, sizeof(JBLOCK));
          countSymbols(c, block);
        }
      }
    }
  }

  /// Counts the symbols that code `block` of component `c`, as libjpeg's
  /// first pass does when it optimises the tables.
  void countSymbols(int c, const JCOEF *block) {
    const int table = c == 0 ? 0 : 1;
    const int dc = block[0];
    if (started_[c]) {
      const int bits = category(dc - last_[c]);
      if (bits > largestDCCategory)
        inRange_ = false;
      else
        ++counts_.dc[table][bits];
    } else {
      ends_->first[c] = dc;
      started_[c] = true;
    }
    last_[c] = dc;
    long *acCounts = counts_.ac[table];
    int run = 0;
    for (int k = 1; k < DCTSIZE2; ++k) {
      const int value = block[jpeg_natural_order[k]]; // in zig-zag order
      if (value == 0) {
        ++run;
        continue;
      }
      for (; run > 15; run -= 16)
        ++acCounts[0xF0]; // sixteen zeros
      const int bits = category(value);
      if (bits > largestACCategory) {
        inRange_ = false;
        return;
      }
      ++acCounts[(run << 4) + bits];
      run = 0;
    }
    if (run > 0)
      ++acCounts[0]; // end of block
  }

  ErrorManager errors_;
  /// Takes the strip's markers, which are dropped.
  Destination destination_;
  jpeg_compress_struct compressor_{};
  bool ready_ = false;
  SymbolCounts counts_;
  // The strip being coded.
  Work *work_ = nullptr;
  StripEnds *ends_ = nullptr;
  int mcusAcross_ = 0;
  int firstMCURow_ = 0;
  int mcus_ = 0;
  bool inRange_ = true;
  bool started_[Layout::components] = {};
  int last_[Layout::components] = {};
};

/// Takes strips until none is left or one has failed.
void codeStrips(Work &work) noexcept {
  try {
    // Large (8 KiB of counts): kept off the thread's stack.
    auto coder = std::make_unique<StripCoder>();
    const RGBRowReader reader = work.openReader();
    std::vector<const std::uint8_t *> rows;
    while (!work.failed.load(std::memory_order_relaxed)) {
      const int strip = work.next.fetch_add(1, std::memory_order_relaxed);
      if (strip >= work.strips)
        break;
      const int top = strip * work.stripRows;
      const int count = std::min(work.stripRows, work.layout.height - top);
      rows.clear();
      if (!reader(top, count, rows) || static_cast<int>(rows.size()) != count ||
          !coder->code(work, strip, top, rows))
        work.failed = true;
    }
    const std::lock_guard lock(work.countsMutex);
    work.counts.add(coder->counts());
  } catch (...) {
    work.failed = true;
  }
}

/// The compressor that writes the file, with the whole picture's blocks.
class FileCoder {
public:
  FileCoder() {
    setUp(errors_);
    info_.err = &errors_.library;
  }
  ~FileCoder() { jpeg_destroy_compress(&info_); }
  FileCoder(const FileCoder &) = delete;
  FileCoder &operator=(const FileCoder &) = delete;

  /// Sets the picture up and makes room for its coefficients; false when
  /// memory runs out.
  bool prepare(Layout &layout, Work &work) {
    return guarded(errors_, [&] {
      jpeg_create_compress(&info_);
      info_.dest = &destination_.library;
      configure(info_, layout.width, layout.height, layout.quality);
      for (int c = 0; c < info_.num_components; ++c) {
        layout.maxHorizontal = std::max(layout.maxHorizontal, info_.comp_info[c].h_samp_factor);
        layout.maxVertical = std::max(layout.maxVertical, info_.comp_info[c].v_samp_factor);
      }
      layout.mcuRows = layout.maxVertical * DCTSIZE;
      // The arrays hold whole MCUs, as the transcoder reads them.
      auto *memory = info_.mem;
      auto *common = reinterpret_cast<j_common_ptr>(&info_);
      int rows[Layout::components] = {};
      for (int c = 0; c < Layout::components; ++c) {
        layout.horizontal[c] = info_.comp_info[c].h_samp_factor;
        layout.vertical[c] = info_.comp_info[c].v_samp_factor;
        layout.blocksAcross[c] =
            divideRoundingUp(layout.width * layout.horizontal[c], layout.maxHorizontal * DCTSIZE);
        const int across =
            divideRoundingUp(layout.blocksAcross[c], layout.horizontal[c]) * layout.horizontal[c];
        rows[c] = divideRoundingUp(layout.blocksDown(c, layout.height), layout.vertical[c]) *
                  layout.vertical[c];
        arrays_[c] = memory->request_virt_barray(
            common, JPOOL_IMAGE, FALSE, static_cast<JDIMENSION>(across),
            static_cast<JDIMENSION>(rows[c]), static_cast<JDIMENSION>(rows[c]));
      }
      memory->realize_virt_arrays(common);
      for (int c = 0; c < Layout::components; ++c)
        work.blockRows[c] = memory->access_virt_barray(common, arrays_[c], 0,
                                                       static_cast<JDIMENSION>(rows[c]), TRUE);
    });
  }

  /// Codes the coefficients into the file with the tables `counts` call
  /// for; absent when libjpeg fails.
  std::optional<std::string> file(const SymbolCounts &counts) {
    if (!guarded(errors_, [&] {
          for (int t = 0; t < SymbolCounts::tables; ++t) {
            // The procedure writes into the counts it is given.
            long frequencies[SymbolCounts::symbols];
            std::copy(std::begin(counts.dc[t]), std::end(counts.dc[t]), frequencies);
            jpeg_gen_optimal_table(&info_, info_.dc_huff_tbl_ptrs[t], frequencies);
            std::copy(std::begin(counts.ac[t]), std::end(counts.ac[t]), frequencies);
            jpeg_gen_optimal_table(&info_, info_.ac_huff_tbl_ptrs[t], frequencies);
          }
          // The tables are made: the transcoder only codes.
          info_.optimize_coding = FALSE;
          jpeg_write_coefficients(&info_, arrays_);
          jpeg_finish_compress(&info_);
        }))
      return std::nullopt;
    return std::move(destination_.bytes);
  }

private:
  ErrorManager errors_;
  Destination destination_;
  jpeg_compress_struct info_{};
  jvirt_barray_ptr arrays_[Layout::components] = {};
};

/// Pixel rows of the tallest strip: a whole number of MCU rows either way.
constexpr int tallestStrip = 256;

} // namespace

std::optional<std::string> encodedJPEGInStrips(int width, int height, int quality, int threads,
                                               const RGBRowReaderOpener &openReader) {
  if (width < 1 || height < 1 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    return std::nullopt;
  Layout layout;
  layout.width = width;
  layout.height = height;
  layout.quality = std::clamp(quality, 1, 100);
  FileCoder file;
  Work work(layout, openReader);
  if (!file.prepare(layout, work))
    return std::nullopt;
  // About three strips per thread, so that one slower thread holds up
  // little, and no taller than `tallestStrip`, so that the rows each thread
  // holds at once stay a few megabytes however large the picture.
  threads = std::clamp(threads, 1, 64);
  work.stripRows = std::min(
      divideRoundingUp(divideRoundingUp(height, 3 * threads), layout.mcuRows) * layout.mcuRows,
      tallestStrip);
  work.strips = divideRoundingUp(height, work.stripRows);
  work.ends.resize(static_cast<size_t>(work.strips));
  threads = std::min(threads, work.strips);

  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(codeStrips, std::ref(work));
    } catch (const std::system_error &) {
      break; // the threads there are take every strip
    }
  }
  codeStrips(work);
  for (std::thread &helper : helpers)
    helper.join();
  if (work.failed)
    return std::nullopt;
  // Each strip's first DC values, coded against the last of the strip above.
  for (int strip = 0; strip < work.strips; ++strip)
    for (int c = 0; c < Layout::components; ++c) {
      const int above = strip == 0 ? 0 : work.ends[static_cast<size_t>(strip - 1)].last[c];
      const int bits = category(work.ends[static_cast<size_t>(strip)].first[c] - above);
      if (bits > largestDCCategory)
        return std::nullopt;
      ++work.counts.dc[c == 0 ? 0 : 1][bits];
    }
  return file.file(work.counts);
}

} // namespace kestrova
