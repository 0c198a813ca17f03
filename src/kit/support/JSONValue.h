#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

/// A JSON value: protocol lines, tool arguments and results, schemas and case
/// manifests are all read and written through this one type.
///
/// Numbers are doubles; integers are told apart only when writing. Accessors
/// never convert between cases: the string "1" has no number and the number 0
/// has no boolean, which is what lets argument readers treat a value of the
/// wrong JSON type as absent.
///
/// A value takes 16 bytes: strings of up to 14 bytes are held in place, and
/// longer strings, arrays and objects in one allocation each (none for an
/// empty array or object). So an array element costs little more than its
/// text even for a line of a million small numbers.
class JSONValue {
public:
  using Array = std::vector<JSONValue>;
  /// Object members, kept sorted by key (byte order) with unique keys, which
  /// is also the order in which they are written.
  using Members = std::vector<std::pair<std::string, JSONValue>>;

  enum class Kind : std::uint8_t { boolean, number, string, array, object, null };

  JSONValue() noexcept = default; // null
  JSONValue(std::nullptr_t) noexcept {}
  JSONValue(bool value) noexcept : kind_(Kind::boolean) { store(value); }
  JSONValue(double value) noexcept : kind_(Kind::number) { store(value); }
  JSONValue(int value) noexcept : JSONValue(static_cast<double>(value)) {}
  JSONValue(std::int64_t value) noexcept : JSONValue(static_cast<double>(value)) {}
  JSONValue(std::uint64_t value) noexcept : JSONValue(static_cast<double>(value)) {}
  JSONValue(const char *value) : JSONValue(std::string_view(value)) {}
  JSONValue(const std::string &value) : JSONValue(std::string_view(value)) {}
  JSONValue(std::string_view value);
  JSONValue(Array value);

  JSONValue(const JSONValue &other);
  JSONValue(JSONValue &&other) noexcept;
  JSONValue &operator=(const JSONValue &other);
  JSONValue &operator=(JSONValue &&other) noexcept;
  ~JSONValue() { release(); }

  /// An object from key/value pairs; a later duplicate key replaces an earlier.
  static JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members = {});
  static JSONValue array(std::initializer_list<JSONValue> elements = {}) {
    return JSONValue(Array(elements));
  }

  /// Parses one JSON document (RFC 8259, UTF-8). Fails, with no detail, on
  /// anything that is not strictly valid, including invalid UTF-8, lone
  /// surrogate escapes, numbers beyond the range of a double and nesting
  /// deeper than `maxDepth`.
  static std::optional<JSONValue> decode(std::string_view text);
  static constexpr int maxDepth = 400;

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }

  /// Absent and null differ: a missing key (or a value that is not an object)
  /// yields nullptr, while a member holding JSON null yields a null value.
  const JSONValue *operator[](std::string_view key) const;

  std::optional<bool> boolValue() const;
  std::optional<double> numberValue() const;
  /// The text of a string, valid while this value is neither changed nor
  /// moved; absent for any other value.
  std::optional<std::string_view> stringValue() const;
  const Array *arrayValue() const;
  /// The members of an object, sorted by key; nullptr for any other value.
  const Members *objectValue() const;

  /// Sets a member of an object, keeping keys sorted. A value that is not an
  /// object becomes an empty object first.
  void set(std::string_view key, JSONValue value);
  /// Appends to an array. A value that is not an array becomes an empty array
  /// first.
  void append(JSONValue value);

  /// JSON text with sorted keys and an unescaped solidus; pretty output puts
  /// one element per line, indented by two spaces, with `"key" : value`.
  /// When the value holds a number that is not finite, the text is `null`.
  std::string serialized(bool pretty) const;

  /// Same case and equal payloads; numbers compare as doubles.
  friend bool operator==(const JSONValue &a, const JSONValue &b);

private:
  static constexpr std::size_t inlineCapacity = 14;
  /// `inlineSize_` of a string held in its own allocation.
  static constexpr std::uint8_t outOfLine = 0xFF;

  /// A string too long to hold in place: its size, then its bytes.
  struct LongString;

  // The payload sits in raw bytes, read and written with memcpy: a boolean,
  // a double, the text of a short string, or the pointer to a long string,
  // an array or the members of an object (nullptr for an empty one).
  template <typename T> T load() const noexcept {
    T value;
    std::memcpy(&value, payload_, sizeof value);
    return value;
  }
  template <typename T> void store(T value) noexcept {
    std::memcpy(payload_, &value, sizeof value);
  }

  void release() noexcept;
  /// Makes this value an array or object with its container allocated.
  Array &mutableArray();
  Members &mutableMembers();

  alignas(8) char payload_[inlineCapacity] = {};
  std::uint8_t inlineSize_ = 0;
  Kind kind_ = Kind::null;

  friend class JSONWriter;
  friend class JSONParser;
};

static_assert(sizeof(JSONValue) == 16);

} // namespace kestrova
