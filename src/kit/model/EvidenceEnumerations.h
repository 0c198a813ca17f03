#pragma once

// The four enumerations of the case model. Each is stored in manifests as its
// raw value, compared exactly (letter case included); a text that is not a
// raw value converts to no value, which makes the manifest holding it
// unreadable.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrova {

/// The side of a comparison an item belongs to.
enum class EvidenceSlot { before, after };
/// Whether an item is a still image or a screen recording; images are only
/// ever paired with images, videos with videos.
enum class EvidenceKind { image, video };
/// Who added an item: a human through the review app or `kestrova`, or an
/// agent through the case tools.
enum class EvidenceOrigin { app, agent };
/// Review and publication state of a case.
enum class EvidenceCaseStatus { draft, approved, published };

inline constexpr std::array<EvidenceSlot, 2> allEvidenceSlots = {EvidenceSlot::before,
                                                                 EvidenceSlot::after};

namespace detail {

inline constexpr std::array<std::string_view, 2> evidenceSlotRawValues = {"before", "after"};
inline constexpr std::array<std::string_view, 2> evidenceKindRawValues = {"image", "video"};
inline constexpr std::array<std::string_view, 2> evidenceOriginRawValues = {"app", "agent"};
inline constexpr std::array<std::string_view, 3> evidenceCaseStatusRawValues = {"draft", "approved",
                                                                                "published"};

template <typename Enumeration, std::size_t count>
std::optional<Enumeration> fromRawValue(const std::array<std::string_view, count> &rawValues,
                                        std::string_view text) {
  for (std::size_t i = 0; i < count; ++i)
    if (rawValues[i] == text)
      return static_cast<Enumeration>(i);
  return std::nullopt;
}

} // namespace detail

inline std::string_view rawValue(EvidenceSlot slot) {
  return detail::evidenceSlotRawValues[static_cast<std::size_t>(slot)];
}
inline std::string_view rawValue(EvidenceKind kind) {
  return detail::evidenceKindRawValues[static_cast<std::size_t>(kind)];
}
inline std::string_view rawValue(EvidenceOrigin origin) {
  return detail::evidenceOriginRawValues[static_cast<std::size_t>(origin)];
}
inline std::string_view rawValue(EvidenceCaseStatus status) {
  return detail::evidenceCaseStatusRawValues[static_cast<std::size_t>(status)];
}

inline std::optional<EvidenceSlot> evidenceSlot(std::string_view rawValue) {
  return detail::fromRawValue<EvidenceSlot>(detail::evidenceSlotRawValues, rawValue);
}
inline std::optional<EvidenceKind> evidenceKind(std::string_view rawValue) {
  return detail::fromRawValue<EvidenceKind>(detail::evidenceKindRawValues, rawValue);
}
inline std::optional<EvidenceOrigin> evidenceOrigin(std::string_view rawValue) {
  return detail::fromRawValue<EvidenceOrigin>(detail::evidenceOriginRawValues, rawValue);
}
inline std::optional<EvidenceCaseStatus> evidenceCaseStatus(std::string_view rawValue) {
  return detail::fromRawValue<EvidenceCaseStatus>(detail::evidenceCaseStatusRawValues, rawValue);
}

} // namespace kestrova
