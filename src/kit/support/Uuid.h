#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// A 128-bit identifier in its canonical 8-4-4-4-12 hexadecimal text form.
/// Read in either letter case; written in lower case for folder names, file
/// names and tool answers, in upper case inside manifests and scratch names.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// A new random (version 4) identifier.
  static Uuid random();
  /// Parses the canonical 36-character form in either letter case; nothing
  /// else (no braces, no missing hyphens) is accepted.
  static std::optional<Uuid> parse(std::string_view text);

  std::string lowercased() const;
  std::string uppercased() const;

  friend auto operator<=>(const Uuid &, const Uuid &) = default;
  friend bool operator==(const Uuid &, const Uuid &) = default;
};

} // namespace kestrova
