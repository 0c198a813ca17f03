#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// The few pieces of HTTP text the app reads itself. Browsers and whatever
// else reaches the port send them, so each is total: any bytes give an
// answer, never a failure.

/// `%XX` sequences decoded, and `+` as a space when `plusIsSpace`. A `%` not
/// followed by two hex digits stays as it is.
std::string percentDecoded(std::string_view text, bool plusIsSpace);

/// `text` fit to stand as a value in an address's query: every byte but
/// ASCII letters, digits and `-._~` becomes `%XX`, so `percentDecoded` gives
/// the text back.
std::string percentEncoded(std::string_view text);

/// The fields of an `application/x-www-form-urlencoded` body. A name that
/// occurs twice keeps its first value.
std::map<std::string, std::string> decodedForm(std::string_view body);

/// The value of the cookie `name` in a `Cookie` header, or absent.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name);

/// The path in the one form the app's pages and links use: "/" and the
/// non-empty segments of `decodedPath` joined by "/", each segment
/// percent-encoded but for letters, digits and "-._~". So no doubled or
/// trailing slash, and nothing a browser would read as another host
/// ("//host", "/\\host"). Absent for a path with a "." or ".." segment,
/// which names nothing here.
std::optional<std::string> canonicalPath(std::string_view decodedPath);

/// The length of the request head at the start of `received` (request
/// line, header lines and the blank line that ends them) once all of it has
/// arrived, else absent. Lines end at LF; the head ends at the first line
/// that is CR LF alone, or at once when the request line is empty.
std::optional<std::size_t> requestHeadLength(std::string_view received);

/// A request head with the header lines of one name taken out, and what
/// they held.
struct TakenHeaders {
  /// What was received, less the lines taken out.
  std::string received;
  /// The values of the lines taken out, in order, without the spaces
  /// around them.
  std::vector<std::string> values;
};
/// Takes the header lines called `name` (compared without regard to case,
/// as the text before the line's first colon) out of the head that is the
/// first `headLength` bytes of `received`, as `requestHeadLength` found
/// it. Only lines ending in CR LF count as header lines, and the request
/// line is never one; what follows the head is kept as it is.
TakenHeaders takenHeaderLines(std::string_view received, std::size_t headLength,
                              std::string_view name);

/// Whether an If-None-Match header names the entity tag `tag` (compared
/// weakly, as the header asks) or is `*`.
bool namesEntityTag(std::string_view ifNoneMatch, std::string_view tag);

/// What a `Range` header asks of a representation of `size` bytes.
struct ByteRange {
  enum class Kind {
    /// The whole representation: no header, one the app does not read
    /// (another unit, a malformed one, several ranges) or one it may
    /// ignore, all answered with the whole as the header allows.
    whole,
    /// Bytes `first` to `last`, both included, `last` below `size`.
    part,
    /// A single range that starts at or past the end: 416, with
    /// `Content-Range: bytes */size`.
    unsatisfiable,
  };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
ByteRange requestedRange(std::string_view header, std::uint64_t size);

/// Whether two secrets are equal, looking at every byte whatever the first
/// difference, so the time taken tells nothing about the secret.
bool equalInConstantTime(std::string_view a, std::string_view b);

} // namespace kestrova
