#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kestrova {

/// How rows of media are laid out in a pull request description.
enum class MediaLayout { table, sections };

/// Raw values in declaration order.
inline constexpr std::array<std::string_view, 2> mediaLayoutRawValues = {"table", "sections"};

inline std::string_view rawValue(MediaLayout layout) {
  return mediaLayoutRawValues[static_cast<size_t>(layout)];
}

inline std::optional<MediaLayout> mediaLayout(std::string_view rawValue) {
  for (size_t i = 0; i < mediaLayoutRawValues.size(); ++i)
    if (mediaLayoutRawValues[i] == rawValue)
      return static_cast<MediaLayout>(i);
  return std::nullopt;
}

} // namespace kestrova
