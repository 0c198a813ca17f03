#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

/// Makes rows of an 8-bit RGB picture on one thread: fills `rows` with
/// pointers to `count` rows from `top` down, which stay valid until the next
/// call. False when they cannot be made.
using RGBRowReader =
    std::function<bool(int top, int count, std::vector<const std::uint8_t *> &rows)>;

/// Opens a reader for the thread it is called on; the reader is dropped on
/// that thread too.
using RGBRowReaderOpener = std::function<RGBRowReader()>;

/// A `width` × `height` 8-bit RGB picture encoded as baseline JPEG at
/// `quality` (1 to 100) on up to `threads` threads, byte for byte the file
/// libvips' jpegsave writes with "strip" and "optimize_coding": the same
/// quantisation, chroma halved both ways below quality 90, no markers but
/// the tables, optimised Huffman tables.
///
/// Each thread takes strips of whole block rows, transforms them and keeps
/// their quantised coefficients; only the entropy coding, which needs the
/// whole picture's statistics for its tables, is done by one thread at the
/// end. A coefficient depends only on the pixels of its own block, so the
/// file does not depend on the number of threads. Absent when a reader
/// fails or the JPEG library does (out of memory).
std::optional<std::string> encodedJPEGInStrips(int width, int height, int quality, int threads,
                                               const RGBRowReaderOpener &openReader);

} // namespace kestrova
