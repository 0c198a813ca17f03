#include "kit/support/JSONValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrova {

namespace {

auto findMember(const JSONValue::Members &members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const auto &member, std::string_view k) { return member.first < k; });
}

} // namespace

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> members) {
  JSONValue value;
  value.storage_ = Object{};
  for (const auto &[key, member] : members)
    value.set(key, member);
  return value;
}

const JSONValue *JSONValue::operator[](std::string_view key) const {
  const Object *object = std::get_if<Object>(&storage_);
  if (!object)
    return nullptr;
  auto it = findMember(object->members, key);
  if (it == object->members.end() || it->first != key)
    return nullptr;
  return &it->second;
}

std::optional<bool> JSONValue::boolValue() const {
  if (const bool *value = std::get_if<bool>(&storage_))
    return *value;
  return std::nullopt;
}

std::optional<double> JSONValue::numberValue() const {
  if (const double *value = std::get_if<double>(&storage_))
    return *value;
  return std::nullopt;
}

const std::string *JSONValue::stringValue() const { return std::get_if<std::string>(&storage_); }

const JSONValue::Array *JSONValue::arrayValue() const { return std::get_if<Array>(&storage_); }

const JSONValue::Members *JSONValue::objectValue() const {
  const Object *object = std::get_if<Object>(&storage_);
  return object ? &object->members : nullptr;
}

void JSONValue::set(std::string_view key, JSONValue value) {
  if (!std::holds_alternative<Object>(storage_))
    storage_ = Object{};
  Members &members = std::get<Object>(storage_).members;
  auto it =
      std::lower_bound(members.begin(), members.end(), key,
                       [](const auto &member, std::string_view k) { return member.first < k; });
  if (it != members.end() && it->first == key)
    it->second = std::move(value);
  else
    members.emplace(it, std::string(key), std::move(value));
}

void JSONValue::append(JSONValue value) {
  if (!std::holds_alternative<Array>(storage_))
    storage_ = Array{};
  std::get<Array>(storage_).push_back(std::move(value));
}

bool operator==(const JSONValue &a, const JSONValue &b) {
  // Doubles compare with ==, so NaN differs from itself and 0 equals -0.
  return a.storage_ == b.storage_;
}

// MARK: - Decoding

class JSONParser {
public:
  explicit JSONParser(std::string_view text) : text_(text) {}

  std::optional<JSONValue> document() {
    JSONValue value;
    skipWhitespace();
    if (!parseValue(value, 0))
      return std::nullopt;
    skipWhitespace();
    if (position_ != text_.size())
      return std::nullopt;
    return value;
  }

private:
  std::string_view text_;
  size_t position_ = 0;

  bool atEnd() const { return position_ >= text_.size(); }
  char peek() const { return text_[position_]; }

  void skipWhitespace() {
    while (!atEnd()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        return;
      ++position_;
    }
  }

  bool consumeLiteral(std::string_view literal) {
    if (text_.substr(position_, literal.size()) != literal)
      return false;
    position_ += literal.size();
    return true;
  }

  bool parseValue(JSONValue &out, int depth) {
    if (atEnd())
      return false;
    switch (peek()) {
    case 'n':
      out = JSONValue();
      return consumeLiteral("null");
    case 't':
      out = JSONValue(true);
      return consumeLiteral("true");
    case 'f':
      out = JSONValue(false);
      return consumeLiteral("false");
    case '"': {
      std::string text;
      if (!parseString(text))
        return false;
      out = JSONValue(std::move(text));
      return true;
    }
    case '[':
      return parseArray(out, depth + 1);
    case '{':
      return parseObject(out, depth + 1);
    default:
      return parseNumber(out);
    }
  }

  bool parseArray(JSONValue &out, int depth) {
    if (depth > JSONValue::maxDepth)
      return false;
    ++position_; // '['
    JSONValue::Array elements;
    skipWhitespace();
    if (!atEnd() && peek() == ']') {
      ++position_;
      out = JSONValue(std::move(elements));
      return true;
    }
    elements.reserve(4);
    for (;;) {
      skipWhitespace();
      JSONValue element;
      if (!parseValue(element, depth))
        return false;
      elements.push_back(std::move(element));
      skipWhitespace();
      if (atEnd())
        return false;
      char c = text_[position_++];
      if (c == ']')
        break;
      if (c != ',')
        return false;
    }
    out = JSONValue(std::move(elements));
    return true;
  }

  bool parseObject(JSONValue &out, int depth) {
    if (depth > JSONValue::maxDepth)
      return false;
    ++position_; // '{'
    JSONValue::Members members;
    skipWhitespace();
    if (!atEnd() && peek() == '}') {
      ++position_;
    } else {
      members.reserve(8);
      for (;;) {
        skipWhitespace();
        if (atEnd() || peek() != '"')
          return false;
        std::string key;
        if (!parseString(key))
          return false;
        skipWhitespace();
        if (atEnd() || text_[position_++] != ':')
          return false;
        skipWhitespace();
        JSONValue member;
        if (!parseValue(member, depth))
          return false;
        members.emplace_back(std::move(key), std::move(member));
        skipWhitespace();
        if (atEnd())
          return false;
        char c = text_[position_++];
        if (c == '}')
          break;
        if (c != ',')
          return false;
      }
    }
    // Documents written by this system already have sorted, unique keys; only
    // other input needs sorting. For a repeated key the last occurrence
    // wins, as in most decoders; stable_sort keeps input order among equals.
    auto ascending = [](const auto &a, const auto &b) { return a.first < b.first; };
    if (std::adjacent_find(members.begin(), members.end(), [](const auto &a, const auto &b) {
          return !(a.first < b.first);
        }) != members.end()) {
      std::stable_sort(members.begin(), members.end(), ascending);
      size_t kept = 0;
      for (size_t i = 0; i < members.size(); ++i) {
        if (kept > 0 && members[kept - 1].first == members[i].first)
          members[kept - 1].second = std::move(members[i].second);
        else if (kept++ != i)
          members[kept - 1] = std::move(members[i]);
      }
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
    }
    out.storage_ = JSONValue::Object{std::move(members)};
    return true;
  }

  bool parseNumber(JSONValue &out) {
    size_t start = position_;
    auto digit = [&] { return !atEnd() && peek() >= '0' && peek() <= '9'; };
    if (!atEnd() && peek() == '-')
      ++position_;
    if (!digit())
      return false;
    if (peek() == '0') {
      ++position_;
    } else {
      while (digit())
        ++position_;
    }
    if (!atEnd() && peek() == '.') {
      ++position_;
      if (!digit())
        return false;
      while (digit())
        ++position_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++position_;
      if (!atEnd() && (peek() == '+' || peek() == '-'))
        ++position_;
      if (!digit())
        return false;
      while (digit())
        ++position_;
    }
    double value = 0;
    const char *first = text_.data() + start;
    const char *last = text_.data() + position_;
    auto [end, error] = std::from_chars(first, last, value);
    if (end != last)
      return false;
    if (error == std::errc::result_out_of_range) {
      // Underflow rounds to zero like any nearest double; overflow has no
      // finite double and fails the document.
      if (std::isinf(std::strtod(std::string(first, last).c_str(), nullptr)))
        return false;
      value = std::strtod(std::string(first, last).c_str(), nullptr);
    } else if (error != std::errc()) {
      return false;
    }
    out = JSONValue(value);
    return true;
  }

  static void appendUTF8(std::string &text, char32_t scalar) {
    if (scalar < 0x80) {
      text += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
      text += static_cast<char>(0xC0 | (scalar >> 6));
      text += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
      text += static_cast<char>(0xE0 | (scalar >> 12));
      text += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (scalar >> 18));
      text += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (scalar & 0x3F));
    }
  }

  bool parseHex4(char32_t &value) {
    if (text_.size() - position_ < 4)
      return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[position_++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<char32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  /// Copies one well-formed UTF-8 sequence starting at position_ into text.
  bool copyUTF8Sequence(std::string &text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text_[position_ + i]); };
    unsigned char lead = byte(0);
    size_t length;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      minimum = 0x10000;
    } else {
      return false;
    }
    if (text_.size() - position_ < length)
      return false;
    char32_t scalar = lead & (0x3F >> (length - 1));
    for (size_t i = 1; i < length; ++i) {
      if ((byte(i) & 0xC0) != 0x80)
        return false;
      scalar = (scalar << 6) | (byte(i) & 0x3F);
    }
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
      return false;
    text.append(text_.substr(position_, length));
    position_ += length;
    return true;
  }

  bool parseString(std::string &text) {
    ++position_; // opening quote
    for (;;) {
      // Copy a run of plain ASCII at once.
      size_t run = position_;
      while (run < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
          break;
        ++run;
      }
      text.append(text_.substr(position_, run - position_));
      position_ = run;
      if (atEnd())
        return false;
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++position_;
        return true;
      }
      if (c < 0x20)
        return false;
      if (c >= 0x80) {
        if (!copyUTF8Sequence(text))
          return false;
        continue;
      }
      // Escape.
      ++position_;
      if (atEnd())
        return false;
      char escape = text_[position_++];
      switch (escape) {
      case '"':
        text += '"';
        break;
      case '\\':
        text += '\\';
        break;
      case '/':
        text += '/';
        break;
      case 'b':
        text += '\b';
        break;
      case 'f':
        text += '\f';
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      case 'u': {
        char32_t unit;
        if (!parseHex4(unit))
          return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
          return false; // a low surrogate with no high one
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          char32_t low;
          if (!consumeLiteral("\\u") || !parseHex4(low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUTF8(text, unit);
        break;
      }
      default:
        return false;
      }
    }
  }
};

std::optional<JSONValue> JSONValue::decode(std::string_view text) {
  return JSONParser(text).document();
}

// MARK: - Encoding

class JSONWriter {
public:
  explicit JSONWriter(bool pretty) : pretty_(pretty) {}

  bool write(const JSONValue &value, int level) {
    switch (value.kind()) {
    case JSONValue::Kind::null:
      out += "null";
      return true;
    case JSONValue::Kind::boolean:
      out += *value.boolValue() ? "true" : "false";
      return true;
    case JSONValue::Kind::number:
      return writeNumber(*value.numberValue());
    case JSONValue::Kind::string:
      writeString(*value.stringValue());
      return true;
    case JSONValue::Kind::array: {
      const JSONValue::Array &elements = *value.arrayValue();
      if (elements.empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
          out += ',';
        newline(level + 1);
        if (!write(elements[i], level + 1))
          return false;
      }
      newline(level);
      out += ']';
      return true;
    }
    case JSONValue::Kind::object: {
      const JSONValue::Members &members = std::get<JSONValue::Object>(value.storage_).members;
      if (members.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0)
          out += ',';
        newline(level + 1);
        writeString(members[i].first);
        out += pretty_ ? " : " : ":";
        if (!write(members[i].second, level + 1))
          return false;
      }
      newline(level);
      out += '}';
      return true;
    }
    }
    return false;
  }

  std::string out;

private:
  bool pretty_;

  void newline(int level) {
    if (!pretty_)
      return;
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  }

  bool writeNumber(double number) {
    if (!std::isfinite(number))
      return false;
    char buffer[32];
    // Integral values in the signed 64-bit range are written as integers;
    // -2^63 is exact as a double, 2^63 is not representable as int64.
    if (number == std::trunc(number) && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      auto [end, error] =
          std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(number));
      out.append(buffer, end);
      return error == std::errc();
    }
    // Integral values beyond the 64-bit range take the exponent form, so they
    // are never mistaken for exact integers.
    auto [end, error] =
        number == std::trunc(number)
            ? std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific)
            : std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, end);
    return error == std::errc();
  }

  void writeString(const std::string &text) {
    out += '"';
    static const char hex[] = "0123456789abcdef";
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\')
        continue;
      out.append(text, plain, i - plain);
      plain = i + 1;
      switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    }
    out.append(text, plain, std::string::npos);
    out += '"';
  }
};

std::string JSONValue::serialized(bool pretty) const {
  JSONWriter writer(pretty);
  if (!writer.write(*this, 0))
    return "null";
  return std::move(writer.out);
}

} // namespace kestrova
