/*
 * Holds a JSON value in 16 bytes and converts it to and from text. Each value keeps a one-byte
 * kind and a 14-byte payload that holds a boolean, a double or a short string in place, or else
 * points to a long string, an array or an object's members; copying and destruction go through the
 * kind. JSONParser reads text by recursive descent with one cursor, gathering container elements
 * on shared stacks and each string's text in one scratch buffer before building exact-size values.
 * JSONWriter walks a value depth-first into one output string, and `serialized` turns any failure
 * there into `null`.
 */
#include "kit/support/JSONValue.h"

#include "kit/support/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrova {

namespace {

// Binary search over members that must already be sorted by key: it returns the first member whose
// key is not less than `key`, so callers still check for equality, and the same position is where
// a new key keeps the order.
template <typename Members> auto findMember(Members &members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const auto &member, std::string_view k) { return member.first < k; });
}

// Returned by the accessors when an array or object holds a null pointer, so an empty container
// never needs an allocation and callers still get a non-null container.
const JSONValue::Array emptyArray;
const JSONValue::Members emptyMembers;

} // namespace

// A size header followed directly by the bytes, at `this + 1`, in one allocation with no
// terminating NUL.
struct JSONValue::LongString {
  std::size_t size;

  char *bytes() { return reinterpret_cast<char *>(this + 1); }
  std::string_view text() { return {bytes(), size}; }

  static LongString *make(std::string_view text) {
    // One block for the header and the text: a 20-byte string takes sizeof(LongString) + 20 bytes.
    auto *string = static_cast<LongString *>(::operator new(sizeof(LongString) + text.size()));
    string->size = text.size();
    std::memcpy(string->bytes(), text.data(), text.size());
    return string;
  }
  // Matches the plain `::operator new` in `make`; the header has only a size, so no destructor
  // needs to run.
  static void destroy(LongString *string) { ::operator delete(string); }
};

JSONValue::JSONValue(std::string_view value) : kind_(Kind::string) {
  // Up to 14 bytes stay in place: "hello" is copied into payload_ with inlineSize_ 5. A 15-byte
  // string goes out of line and inlineSize_ takes 0xFF, which no inline size can reach.
  if (value.size() <= inlineCapacity) {
    std::memcpy(payload_, value.data(), value.size());
    inlineSize_ = static_cast<std::uint8_t>(value.size());
  } else {
    store(LongString::make(value));
    inlineSize_ = outOfLine;
  }
}

JSONValue::JSONValue(Array value) : kind_(Kind::array) {
  // An empty array stores nullptr and allocates nothing; arrayValue maps that pointer to the
  // shared empty array.
  store(value.empty() ? nullptr : new Array(std::move(value)));
}

// kind_ stays null until the copied allocation has succeeded. An empty array or object holds
// nullptr and falls through to the byte copy, which copies that null pointer.
JSONValue::JSONValue(const JSONValue &other) {
  switch (other.kind_) {
  case Kind::string:
    if (other.inlineSize_ == outOfLine) {
      store(LongString::make(*other.stringValue()));
      inlineSize_ = outOfLine;
      kind_ = Kind::string;
      return;
    }
    break;
  case Kind::array:
    if (const Array *array = other.load<Array *>()) {
      store(new Array(*array));
      kind_ = Kind::array;
      return;
    }
    break;
  case Kind::object:
    if (const Members *members = other.load<Members *>()) {
      store(new Members(*members));
      kind_ = Kind::object;
      return;
    }
    break;
  default:
    break;
  }
  // Everything else is held in place and copied as bytes.
  std::memcpy(payload_, other.payload_, sizeof payload_);
  inlineSize_ = other.inlineSize_;
  kind_ = other.kind_;
}

// The bytes, any owned pointer included, pass over as they are; marking the source null means only
// this value ever frees them.
JSONValue::JSONValue(JSONValue &&other) noexcept {
  std::memcpy(payload_, other.payload_, sizeof payload_);
  inlineSize_ = other.inlineSize_;
  kind_ = other.kind_;
  other.kind_ = Kind::null;
}

// Builds the copy first and then move-assigns it, so if an allocation throws, this value is left
// as it was.
JSONValue &JSONValue::operator=(const JSONValue &other) {
  if (this != &other)
    *this = JSONValue(other);
  return *this;
}

// The self-check matters here: release() would otherwise free the payload that is about to be
// taken.
JSONValue &JSONValue::operator=(JSONValue &&other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(payload_, other.payload_, sizeof payload_);
    inlineSize_ = other.inlineSize_;
    kind_ = other.kind_;
    other.kind_ = Kind::null;
  }
  return *this;
}

// Setting the kind to null afterwards makes a second release, or the destructor that follows, free
// nothing. Deleting the nullptr of an empty array or object does nothing.
void JSONValue::release() noexcept {
  switch (kind_) {
  case Kind::string:
    if (inlineSize_ == outOfLine)
      LongString::destroy(load<LongString *>());
    break;
  case Kind::array:
    delete load<Array *>();
    break;
  case Kind::object:
    delete load<Members *>();
    break;
  default:
    break;
  }
  kind_ = Kind::null;
}

// Turns any other value into an empty array and allocates the vector only when it is first needed;
// an existing array keeps its elements.
JSONValue::Array &JSONValue::mutableArray() {
  if (kind_ != Kind::array) {
    release();
    kind_ = Kind::array;
    store<Array *>(nullptr);
  }
  if (!load<Array *>())
    store(new Array());
  return *load<Array *>();
}

JSONValue::Members &JSONValue::mutableMembers() {
  if (kind_ != Kind::object) {
    release();
    kind_ = Kind::object;
    store<Members *>(nullptr);
  }
  if (!load<Members *>())
    store(new Members());
  return *load<Members *>();
}

// Each pair goes through `set`, so keys come out sorted and a repeated key keeps its last value:
// {"b",1},{"a",2},{"a",3} gives a:3, b:1.
JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> members) {
  JSONValue value;
  value.kind_ = Kind::object;
  value.store<Members *>(nullptr);
  for (const auto &[key, member] : members)
    value.set(key, member);
  return value;
}

// Found by binary search over the sorted members; a value that is not an object has no members and
// yields nullptr.
const JSONValue *JSONValue::operator[](std::string_view key) const {
  const Members *members = objectValue();
  if (!members)
    return nullptr;
  auto it = findMember(*members, key);
  if (it == members->end() || it->first != key)
    return nullptr;
  return &it->second;
}

std::optional<bool> JSONValue::boolValue() const {
  if (kind_ != Kind::boolean)
    return std::nullopt;
  return load<bool>();
}

std::optional<double> JSONValue::numberValue() const {
  if (kind_ != Kind::number)
    return std::nullopt;
  return load<double>();
}

// An inline string's view points into this value's own payload_, so moving or changing the value
// leaves the view dangling.
std::optional<std::string_view> JSONValue::stringValue() const {
  if (kind_ != Kind::string)
    return std::nullopt;
  if (inlineSize_ == outOfLine)
    return load<LongString *>()->text();
  return std::string_view(payload_, inlineSize_);
}

const JSONValue::Array *JSONValue::arrayValue() const {
  if (kind_ != Kind::array)
    return nullptr;
  const Array *array = load<Array *>();
  return array ? array : &emptyArray;
}

const JSONValue::Members *JSONValue::objectValue() const {
  if (kind_ != Kind::object)
    return nullptr;
  const Members *members = load<Members *>();
  return members ? members : &emptyMembers;
}

// Because the binary search's position keeps the order, the key is inserted there, which shifts
// the later members; an existing key has its value replaced where it stands.
void JSONValue::set(std::string_view key, JSONValue value) {
  Members &members = mutableMembers();
  auto it = findMember(members, key);
  if (it != members.end() && it->first == key)
    it->second = std::move(value);
  else
    members.emplace(it, std::string(key), std::move(value));
}

void JSONValue::append(JSONValue value) { mutableArray().push_back(std::move(value)); }

// Arrays and objects compare through vector equality, which calls this operator again for each
// element or member. Both sides go through the accessors, so an array that holds nullptr and an
// allocated empty array compare equal.
bool operator==(const JSONValue &a, const JSONValue &b) {
  if (a.kind_ != b.kind_)
    return false;
  switch (a.kind_) {
  case JSONValue::Kind::boolean:
    return *a.boolValue() == *b.boolValue();
  case JSONValue::Kind::number:
    // Doubles compare with ==, so NaN differs from itself and 0 equals -0.
    return *a.numberValue() == *b.numberValue();
  case JSONValue::Kind::string:
    return *a.stringValue() == *b.stringValue();
  case JSONValue::Kind::array:
    return *a.arrayValue() == *b.arrayValue();
  case JSONValue::Kind::object:
    return *a.objectValue() == *b.objectValue();
  case JSONValue::Kind::null:
    return true;
  }
  // Reached only by a kind outside the enumeration.
  return false;
}

// MARK: - Decoding

class JSONParser {
public:
  // Reads with one cursor, position_, and gives up with false at the first error; nothing read
  // before the error is returned.
  explicit JSONParser(std::string_view text) : text_(text) {}

  // The text must hold one value with only whitespace around it: "1 2" reads 1 and then fails the
  // end check.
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
  // Elements and members of the containers being read, innermost last. Each
  // container takes its own off the top when it closes, into storage of
  // exactly its size.
  JSONValue::Array elementStack_;
  JSONValue::Members memberStack_;
  // The text of the string being read.
  std::string scratch_;

  bool atEnd() const { return position_ >= text_.size(); }
  // Callers check atEnd first; at the end this would read past the text.
  char peek() const { return text_[position_]; }

  // Only the four JSON whitespace characters; any other byte ends the run.
  void skipWhitespace() {
    while (!atEnd()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        return;
      ++position_;
    }
  }

  // substr is clamped at the end of the text, so a truncated "tru" compares unequal instead of
  // reading past it.
  bool consumeLiteral(std::string_view literal) {
    if (text_.substr(position_, literal.size()) != literal)
      return false;
    position_ += literal.size();
    return true;
  }

  // depth counts open containers. Anything that is not a literal, a string or a container goes to
  // parseNumber, which rejects a byte that cannot start a number.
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
    case '"':
      if (!parseString())
        return false;
      out = JSONValue(std::string_view(scratch_));
      return true;
    case '[':
      return parseArray(out, depth + 1);
    case '{':
      return parseObject(out, depth + 1);
    default:
      return parseNumber(out);
    }
  }

  // Elements go onto the shared elementStack_ from index `first`. For [1,[2,3]], the outer array
  // pushes 1 at index 0; the inner array starts at 1, pushes 2 and 3, moves them out and trims the
  // stack back to one entry; then the outer array pushes [2,3].
  bool parseArray(JSONValue &out, int depth) {
    if (depth > JSONValue::maxDepth)
      return false;
    ++position_; // '['
    skipWhitespace();
    if (!atEnd() && peek() == ']') {
      ++position_;
      out = JSONValue(JSONValue::Array());
      return true;
    }
    const size_t first = elementStack_.size();
    for (;;) {
      skipWhitespace();
      // Read into a value of its own: a nested array grows the stack, which
      // may move what is already on it.
      JSONValue element;
      // A trailing comma such as "[1,]" fails here, since ']' falls to parseNumber.
      if (!parseValue(element, depth))
        return false;
      elementStack_.push_back(std::move(element));
      skipWhitespace();
      if (atEnd())
        return false;
      char c = text_[position_++];
      if (c == ']')
        break;
      if (c != ',')
        return false;
    }
    const auto begin = elementStack_.begin() + static_cast<std::ptrdiff_t>(first);
    JSONValue::Array elements(std::make_move_iterator(begin),
                              std::make_move_iterator(elementStack_.end()));
    elementStack_.erase(begin, elementStack_.end());
    out = JSONValue(std::move(elements));
    return true;
  }

  // Built the same way as arrays, on memberStack_. Keys must be strings, and the value becomes an
  // object before anything is read, so "{}" needs no further work.
  bool parseObject(JSONValue &out, int depth) {
    if (depth > JSONValue::maxDepth)
      return false;
    ++position_; // '{'
    out = JSONValue::object();
    skipWhitespace();
    if (!atEnd() && peek() == '}') {
      ++position_;
      return true;
    }
    const size_t first = memberStack_.size();
    for (;;) {
      skipWhitespace();
      if (atEnd() || peek() != '"')
        return false;
      if (!parseString())
        return false;
      // Copied, because reading a string member overwrites scratch_.
      std::string key = scratch_;
      skipWhitespace();
      if (atEnd() || text_[position_++] != ':')
        return false;
      skipWhitespace();
      JSONValue member;
      if (!parseValue(member, depth))
        return false;
      memberStack_.emplace_back(std::move(key), std::move(member));
      skipWhitespace();
      if (atEnd())
        return false;
      char c = text_[position_++];
      if (c == '}')
        break;
      if (c != ',')
        return false;
    }
    const auto begin = memberStack_.begin() + static_cast<std::ptrdiff_t>(first);
    JSONValue::Members members(std::make_move_iterator(begin),
                               std::make_move_iterator(memberStack_.end()));
    memberStack_.erase(begin, memberStack_.end());
    // Documents written by this system already have sorted, unique keys; only
    // other input needs sorting. For a repeated key the last occurrence
    // wins, as in most decoders; stable_sort keeps input order among equals.
    auto ascending = [](const auto &a, const auto &b) { return a.first < b.first; };
    // Finds a neighbouring pair that is not strictly ascending, out of order or equal; text that
    // is already sorted with unique keys skips the sort.
    if (std::adjacent_find(members.begin(), members.end(), [](const auto &a, const auto &b) {
          return !(a.first < b.first);
        }) != members.end()) {
      std::stable_sort(members.begin(), members.end(), ascending);
      // Compacts in place. Keys b:1, a:2, b:3 sort stably to a:2, b:1, b:3; the last b then
      // overwrites the value kept at index 1, and the erase leaves a:2, b:3.
      size_t kept = 0;
      for (size_t i = 0; i < members.size(); ++i) {
        if (kept > 0 && members[kept - 1].first == members[i].first)
          members[kept - 1].second = std::move(members[i].second);
        else if (kept++ != i)
          members[kept - 1] = std::move(members[i]);
      }
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
    }
    // out is already an object, so this assigns to its allocated members vector.
    out.mutableMembers() = std::move(members);
    return true;
  }

  // The grammar is checked by hand before converting: an optional '-', then digits with a lone
  // leading zero, an optional fraction and an optional exponent, each needing at least one digit.
  // So "+1", ".5", "1." and "inf" all fail.
  bool parseNumber(JSONValue &out) {
    size_t start = position_;
    auto digit = [&] { return !atEnd() && peek() >= '0' && peek() <= '9'; };
    if (!atEnd() && peek() == '-')
      ++position_;
    if (!digit())
      return false;
    // For "012" only the "0" is read; the caller then meets '1' where it expects a separator and
    // fails.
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
    // The conversion must use up exactly the scanned characters.
    auto [end, error] = std::from_chars(first, last, value);
    if (end != last)
      return false;
    // On out_of_range, from_chars leaves value unchanged, so strtod supplies it instead: "1e400"
    // gives infinity and fails the document, while "1e-400" gives 0 and is kept.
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

  // Encodes one scalar in one to four bytes: U+00E9 gives 0xC3 0xA9. The escape handling passes
  // only values up to 0x10FFFF that are not surrogates.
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

  // Reads exactly four hex digits, most significant first, so "00e9" gives 0xE9; fewer than four
  // left, or a digit for which hexDigitValue is negative, fails.
  bool parseHex4(char32_t &value) {
    if (text_.size() - position_ < 4)
      return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigitValue(text_[position_++]);
      if (digit < 0)
        return false;
      value = (value << 4) | static_cast<char32_t>(digit);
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

  /// Reads a string into scratch_.
  bool parseString() {
    std::string &text = scratch_;
    text.clear();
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

// A new parser for each call, so its stacks and scratch buffer are never shared between calls.
std::optional<JSONValue> JSONValue::decode(std::string_view text) {
  return JSONParser(text).document();
}

// MARK: - Encoding

class JSONWriter {
public:
  // write appends to `out` and returns false for a number that is not finite; that false passes up
  // through every enclosing container.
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
        // Pretty output puts a break before each element and one before the closing bracket: [1,2]
        // at level 0 becomes "[\n  1,\n  2\n]". Compact output adds nothing.
        newline(level + 1);
        if (!write(elements[i], level + 1))
          return false;
      }
      newline(level);
      out += ']';
      return true;
    }
    case JSONValue::Kind::object: {
      const JSONValue::Members &members = *value.objectValue();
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

  // 3.0 is written "3" and -0.0 is written "0" through the int64 cast. 1e20 is integral but not
  // below 2^63, so it takes the scientific form "1e+20". 0.5 uses the shortest form that reads
  // back the same double.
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

  void writeString(std::string_view text) {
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

// If writing fails, the partial text is dropped and the whole result is "null".
std::string JSONValue::serialized(bool pretty) const {
  JSONWriter writer(pretty);
  if (!writer.write(*this, 0))
    return "null";
  return std::move(writer.out);
}

} // namespace kestrova
