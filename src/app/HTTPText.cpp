/*
 * Reads and builds the small pieces of HTTP text the app handles itself: percent-coding, form
 * bodies, cookies, request paths, request heads, and If-None-Match and Range headers. Each parser
 * walks a string_view, cutting off one piece at a separator and keeping the rest, so any input
 * bytes give a result. Two private helpers trim spaces and tabs and read decimal numbers that
 * saturate instead of overflowing.
 */
#include "app/HTTPText.h"

#include "kit/support/Text.h"

#include <algorithm>
#include <cstdint>

namespace kestrova {

namespace {

std::string_view trimmedSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

/// A run of decimal digits, saturating at the largest value; absent when
/// `text` is empty or holds anything else.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!isASCIIDigit(c))
      return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // This is the test value*10+digit > UINT64_MAX, rearranged so the check itself cannot
    // overflow; for example, twenty nines give UINT64_MAX instead of wrapping.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

} // namespace

std::string percentDecoded(std::string_view text, bool plusIsSpace) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The hex digits are read only when two characters follow and the first is valid, so a
    // trailing "%4" or "%zG" passes through unchanged; a decoded byte may be any value, NUL
    // included.
    int high = c == '%' && i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
    int low = high >= 0 ? hexDigitValue(text[i + 2]) : -1;
    if (low >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      decoded += ' ';
    } else {
      decoded += c;
    }
  }
  return decoded;
}

std::string percentEncoded(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    if (isASCIIAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      // Hex digits are upper case; for example, a space becomes "%20", and the two UTF-8 bytes of
      // "é" become "%C3%A9".
      encoded += digits[byte >> 4];
      encoded += digits[byte & 0xF];
    }
  }
  return encoded;
}

std::map<std::string, std::string> decodedForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    std::size_t end = body.find('&');
    std::string_view pair = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped; a pair with no "=" gives its name an empty
    // value.
    if (pair.empty())
      continue;
    std::size_t equals = pair.find('=');
    std::string name = percentDecoded(pair.substr(0, equals), /*plusIsSpace=*/true);
    std::string value = equals == std::string_view::npos
                            ? std::string()
                            : percentDecoded(pair.substr(equals + 1), /*plusIsSpace=*/true);
    // emplace leaves an existing key alone, so the first value of a repeated name is the one kept.
    fields.emplace(std::move(name), std::move(value));
  }
  return fields;
}

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t end = header.find(';');
    std::string_view pair = trimmedSpaces(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    std::size_t equals = pair.find('=');
    // Pieces without "=" are passed over; names must match exactly, case included, and the first
    // match is returned with one pair of surrounding double quotes removed.
    if (equals == std::string_view::npos)
      continue;
    if (trimmedSpaces(pair.substr(0, equals)) == name) {
      std::string_view value = trimmedSpaces(pair.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> canonicalPath(std::string_view decodedPath) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string path;
  while (!decodedPath.empty()) {
    std::size_t slash = decodedPath.find('/');
    std::string_view segment = decodedPath.substr(0, slash);
    decodedPath =
        slash == std::string_view::npos ? std::string_view() : decodedPath.substr(slash + 1);
    if (segment.empty())
      continue;
    // Empty segments are dropped, so "a//b/" becomes "/a/b"; a "." or ".." segment rejects the
    // whole path instead of being resolved.
    if (segment == "." || segment == "..")
      return std::nullopt;
    path += '/';
    for (char c : segment) {
      unsigned char byte = static_cast<unsigned char>(c);
      if (isASCIIAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        path += c;
      } else {
        path += '%';
        path += digits[byte >> 4];
        path += digits[byte & 15];
      }
    }
  }
  return path.empty() ? "/" : path;
}

std::optional<std::size_t> requestHeadLength(std::string_view received) {
  std::size_t firstLineEnd = received.find('\n');
  if (firstLineEnd == std::string_view::npos)
    return std::nullopt;
  // An empty request line, "\n" or "\r\n", ends the head at once.
  if (firstLineEnd == 0 || (firstLineEnd == 1 && received[0] == '\r'))
    return firstLineEnd + 1;
  // Otherwise the head ends after the first LF followed by CR LF; for example, "GET /
  // HTTP/1.1\r\nHost: x\r\n\r\n" gives its full length of 27.
  std::size_t blankLine = received.find("\n\r\n");
  if (blankLine == std::string_view::npos)
    return std::nullopt;
  return blankLine + 3;
}

TakenHeaders takenHeaderLines(std::string_view received, std::size_t headLength,
                              std::string_view name) {
  TakenHeaders taken;
  headLength = std::min(headLength, received.size());
  std::size_t start = received.find('\n');
  // The request line, up to and including its LF, is copied unchanged and never examined as a
  // header.
  start = start == std::string_view::npos || start >= headLength ? headLength : start + 1;
  taken.received.append(received.substr(0, start));
  while (start < headLength) {
    std::size_t end = received.find('\n', start);
    end = end == std::string_view::npos || end >= headLength ? headLength : end + 1;
    std::string_view line = received.substr(start, end - start);
    std::size_t colon = line.find(':');
    // A line cut short at headLength, or ending in a bare LF, is kept instead of taken; the blank
    // line that ends the head has no colon, so it is kept too.
    if (line.ends_with("\r\n") && colon != std::string_view::npos &&
        asciiLowercased(line.substr(0, colon)) == asciiLowercased(name)) {
      std::string_view value = line.substr(colon + 1);
      // Drops the CR LF that the condition above guarantees, before spaces and tabs are trimmed.
      value.remove_suffix(2);
      taken.values.emplace_back(trimmedSpaces(value));
    } else {
      taken.received.append(line);
    }
    start = end;
  }
  taken.received.append(received.substr(headLength));
  return taken;
}

bool namesEntityTag(std::string_view ifNoneMatch, std::string_view tag) {
  // Only a header that is "*" alone matches everything; a "*" inside a list is compared as an
  // ordinary tag.
  if (trimmedSpaces(ifNoneMatch) == "*")
    return true;
  // Tags are quoted and hold no comma, so the list splits at commas.
  while (!ifNoneMatch.empty()) {
    std::size_t comma = ifNoneMatch.find(',');
    std::string_view candidate = trimmedSpaces(ifNoneMatch.substr(0, comma));
    // The weak prefix is stripped from each listed tag but not from `tag`, so `W/"x", "y"` names
    // `"x"`; an empty entry never matches.
    if (candidate.starts_with("W/"))
      candidate.remove_prefix(2);
    if (!candidate.empty() && candidate == tag)
      return true;
    if (comma == std::string_view::npos)
      break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

ByteRange requestedRange(std::string_view header, std::uint64_t size) {
  using Kind = ByteRange::Kind;
  header = trimmedSpaces(header);
  constexpr std::string_view unit = "bytes=";
  // The unit is compared case-insensitively, so "Bytes=" is read as well.
  if (header.size() < unit.size() || asciiLowercased(header.substr(0, unit.size())) != unit)
    return {};
  std::string_view range = trimmedSpaces(header.substr(unit.size()));
  std::size_t dash = range.find('-');
  // A list of ranges, or a range with no dash, is answered with the whole representation.
  if (range.find(',') != std::string_view::npos || dash == std::string_view::npos)
    return {};
  std::string_view firstText = range.substr(0, dash), lastText = range.substr(dash + 1);
  std::optional<std::uint64_t> first = decimal(firstText), last = decimal(lastText);
  if (firstText.empty()) {
    // The last `last` bytes.
    if (!last)
      return {};
    if (*last == 0 || size == 0)
      return {.kind = Kind::unsatisfiable};
    // This is a suffix range: on 1000 bytes, "-500" gives bytes 500 to 999; on 200 bytes, the min
    // keeps it to 0 to 199.
    return {.kind = Kind::part, .first = size - std::min(*last, size), .last = size - 1};
  }
  // A part that is not a number, or a last before the first as in "100-50", falls back to the
  // whole representation.
  if (!first || (!lastText.empty() && (!last || *last < *first)))
    return {};
  if (*first >= size)
    return {.kind = Kind::unsatisfiable};
  // An open end, or one past the size, stops at the last byte: on 1000 bytes, "100-" and
  // "100-5000" both give 100 to 999.
  return {.kind = Kind::part, .first = *first, .last = std::min(last.value_or(size - 1), size - 1)};
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
  // A length mismatch is recorded up front. b is read modulo its length, so the loop, which runs
  // over a's bytes, stays in bounds. An empty b is compared as zero bytes.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  return difference == 0;
}

} // namespace kestrova
