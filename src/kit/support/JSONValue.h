#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova {

/// A JSON value: protocol lines, tool arguments and results, schemas and case
/// manifests are all read and written through this one type.
///
/// Numbers are doubles; integers are told apart only when writing. Accessors
/// never convert between cases: the string "1" has no number and the number 0
/// has no boolean, which is what lets argument readers treat a value of the
/// wrong JSON type as absent.
class JSONValue {
public:
  using Array = std::vector<JSONValue>;
  /// Object members, kept sorted by key (byte order) with unique keys, which
  /// is also the order in which they are written.
  using Members = std::vector<std::pair<std::string, JSONValue>>;

  enum class Kind { boolean, number, string, array, object, null };

  JSONValue() = default; // null
  JSONValue(std::nullptr_t) {}
  JSONValue(bool value) : storage_(value) {}
  JSONValue(double value) : storage_(value) {}
  JSONValue(int value) : storage_(static_cast<double>(value)) {}
  JSONValue(std::int64_t value) : storage_(static_cast<double>(value)) {}
  JSONValue(std::uint64_t value) : storage_(static_cast<double>(value)) {}
  JSONValue(const char *value) : storage_(std::string(value)) {}
  JSONValue(std::string_view value) : storage_(std::string(value)) {}
  JSONValue(std::string value) : storage_(std::move(value)) {}
  JSONValue(Array value) : storage_(std::move(value)) {}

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

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  /// Absent and null differ: a missing key (or a value that is not an object)
  /// yields nullptr, while a member holding JSON null yields a null value.
  const JSONValue *operator[](std::string_view key) const;

  std::optional<bool> boolValue() const;
  std::optional<double> numberValue() const;
  const std::string *stringValue() const;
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
  struct Object {
    Members members;
  };
  friend bool operator==(const Object &a, const Object &b) { return a.members == b.members; }

  std::variant<bool, double, std::string, Array, Object, std::monostate> storage_ =
      std::monostate{};

  friend class JSONWriter;
  friend class JSONParser;
};

} // namespace kestrova
