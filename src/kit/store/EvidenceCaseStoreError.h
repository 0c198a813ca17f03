#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string_view>

namespace kestrova {

/// The failures of the case store. Cases carry no payload; the tool layer
/// turns each into a sentence for the agent.
class EvidenceCaseStoreError : public std::exception {
public:
  /// One enumerator per line of EvidenceCaseStoreErrorCodes.def, where each
  /// code is described.
  enum class Code {
#define KESTROVA_STORE_ERROR(name) name,
#include "kit/store/EvidenceCaseStoreErrorCodes.def"
  };

  /// Every code, in the order of the list.
  static constexpr std::array allCodes = {
#define KESTROVA_STORE_ERROR(name) Code::name,
#include "kit/store/EvidenceCaseStoreErrorCodes.def"
  };

  explicit EvidenceCaseStoreError(Code code) : code_(code) {}

  Code code() const { return code_; }
  /// The case name, for example "staleRevision".
  const char *what() const noexcept override { return name(code_); }

  static const char *name(Code code) noexcept {
    switch (code) {
#define KESTROVA_STORE_ERROR(name)                                                                 \
  case Code::name:                                                                                 \
    return #name;
#include "kit/store/EvidenceCaseStoreErrorCodes.def"
    }
    return "EvidenceCaseStoreError";
  }

  /// The code whose case name is exactly `text`; absent for any other text.
  static std::optional<Code> codeNamed(std::string_view text) {
    for (Code code : allCodes)
      if (text == name(code))
        return code;
    return std::nullopt;
  }

  friend bool operator==(const EvidenceCaseStoreError &a, const EvidenceCaseStoreError &b) {
    return a.code_ == b.code_;
  }

private:
  Code code_;
};

} // namespace kestrova
