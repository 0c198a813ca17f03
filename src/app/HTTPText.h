#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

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

/// Whether an If-None-Match header names the entity tag `tag` (compared
/// weakly, as the header asks) or is `*`.
bool namesEntityTag(std::string_view ifNoneMatch, std::string_view tag);

/// Whether two secrets are equal, looking at every byte whatever the first
/// difference, so the time taken tells nothing about the secret.
bool equalInConstantTime(std::string_view a, std::string_view b);

} // namespace kestrova
