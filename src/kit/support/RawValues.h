#pragma once

// An enumeration that is stored or exchanged as text is written as one list,
// a line per value, `X(enumerator, "raw value")`:
//
//   #define KESTROVA_EVIDENCE_SLOTS(X) X(before, "before") X(after, "after")
//   enum class EvidenceSlot { KESTROVA_EVIDENCE_SLOTS(KESTROVA_ENUMERATOR) };
//   KESTROVA_RAW_VALUES(EvidenceSlot, allEvidenceSlots, evidenceSlot, KESTROVA_EVIDENCE_SLOTS)
//
// The last line makes, from the same list, `allEvidenceSlots` (every value in
// the list's order), `rawValue(EvidenceSlot)` and the parser `evidenceSlot`,
// which accepts a raw value exactly (letter case included) and nothing else.
// Nothing is kept in step by position: a new value is one entry of its list.
// The raw value is written out rather than made from the enumerator's
// spelling, so renaming an enumerator cannot change what files hold.

#include <array>
#include <optional>
#include <string_view>

#define KESTROVA_ENUMERATOR(enumerator, raw) enumerator,
#define KESTROVA_RAW_VALUE_CASE(enumerator, raw)                                                   \
  case enumerator:                                                                                 \
    return raw;
#define KESTROVA_RAW_VALUE_MATCH(enumerator, raw)                                                  \
  if (word == raw)                                                                                 \
    return enumerator;

#define KESTROVA_RAW_VALUES(Enumeration, allValues, parser, LIST)                                  \
  inline constexpr std::array allValues = [] {                                                     \
    using enum Enumeration;                                                                        \
    return std::array{LIST(KESTROVA_ENUMERATOR)};                                                  \
  }();                                                                                             \
  inline std::string_view rawValue(Enumeration value) {                                            \
    using enum Enumeration;                                                                        \
    switch (value) { LIST(KESTROVA_RAW_VALUE_CASE) }                                               \
    return {};                                                                                     \
  }                                                                                                \
  inline std::optional<Enumeration> parser(std::string_view word) {                                \
    using enum Enumeration;                                                                        \
    LIST(KESTROVA_RAW_VALUE_MATCH)                                                                 \
    return std::nullopt;                                                                           \
  }
