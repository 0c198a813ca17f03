#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// Tells the agent's host that a long tool call is still moving: one call per
/// step, with a short sentence ("Prepared 3 of 20") and the number of steps
/// when known. Hosts that restart their request timeout on progress then wait
/// through long uploads. Empty when the request did not ask for progress.
using ToolProgress =
    std::function<void(std::string_view message, std::optional<std::int64_t> total)>;

/// A MediaPreparer hook that reports "Prepared K of N" as each of `count`
/// files is done; nothing when `progress` is empty.
inline std::function<void(size_t)> preparationProgress(const ToolProgress &progress, size_t count,
                                                       std::optional<std::int64_t> total) {
  if (!progress)
    return {};
  return [progress, count, total](size_t position) {
    progress("Prepared " + std::to_string(position + 1) + " of " + std::to_string(count), total);
  };
}

} // namespace kestrova
