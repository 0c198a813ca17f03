#include "app/HTTPText.h"

#include "kit/support/Text.h"

namespace kestrova {

namespace {

std::string_view trimmedSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

} // namespace

std::string percentDecoded(std::string_view text, bool plusIsSpace) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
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
    if (pair.empty())
      continue;
    std::size_t equals = pair.find('=');
    std::string name = percentDecoded(pair.substr(0, equals), /*plusIsSpace=*/true);
    std::string value = equals == std::string_view::npos
                            ? std::string()
                            : percentDecoded(pair.substr(equals + 1), /*plusIsSpace=*/true);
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
  if (firstLineEnd == 0 || (firstLineEnd == 1 && received[0] == '\r'))
    return firstLineEnd + 1;
  std::size_t blankLine = received.find("\n\r\n");
  if (blankLine == std::string_view::npos)
    return std::nullopt;
  return blankLine + 3;
}

bool namesEntityTag(std::string_view ifNoneMatch, std::string_view tag) {
  if (trimmedSpaces(ifNoneMatch) == "*")
    return true;
  // Tags are quoted and hold no comma, so the list splits at commas.
  while (!ifNoneMatch.empty()) {
    std::size_t comma = ifNoneMatch.find(',');
    std::string_view candidate = trimmedSpaces(ifNoneMatch.substr(0, comma));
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

bool equalInConstantTime(std::string_view a, std::string_view b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  return difference == 0;
}

} // namespace kestrova
