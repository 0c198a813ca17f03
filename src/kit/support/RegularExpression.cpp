/*
 * Wraps PCRE2's byte API: the constructor compiles a pattern into a shared Code holder that frees
 * it along with the last copy, firstMatch runs it over a byte view from an offset and turns the
 * offset vector into one optional range per group, and escaped quotes a literal so it matches
 * itself.
 */
#include "kit/support/RegularExpression.h"

#include "kit/support/Text.h"

// Must come before pcre2.h; 8 selects the byte-unit functions used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace kestrova {

struct RegularExpression::Code {
  pcre2_code *code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

RegularExpression::RegularExpression(std::string_view pattern, Lines lines) {
  auto compiled = std::make_shared<Code>();
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  const uint32_t flags = lines == Lines::each ? PCRE2_MULTILINE : 0;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 flags, &errorCode, &errorOffset, nullptr);
  if (!compiled->code)
    throw std::invalid_argument("regular expression does not compile: " + std::string(pattern));
  code_ = std::move(compiled);
}

std::optional<RegularExpression::Match> RegularExpression::firstMatch(std::string_view subject,
                                                                      size_t start) const {
  // A start past the end is no match rather than a PCRE2 error; a start equal to the size still
  // tries an empty match at the end.
  if (start > subject.size())
    return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  if (!data)
    throw std::bad_alloc();
  // An empty view may have no storage; PCRE2 wants a valid pointer.
  const char *bytes = subject.empty() ? "" : subject.data();
  int result = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(bytes), subject.size(), start,
                           0, data.get(), nullptr);
  if (result < 0)
    return std::nullopt;
  uint32_t captureCount = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &captureCount);
  const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data.get());
  Match match;
  for (uint32_t group = 0; group <= captureCount; ++group) {
    PCRE2_SIZE from = ovector[2 * group], to = ovector[2 * group + 1];
    // pcre2_match returns one more than the highest group that matched, so pairs from there on are
    // not read: "(a)|(b)" on "b" gives 3, group 1 unset and absent, group 2 at offset 0, length 1.
    if (group < static_cast<uint32_t>(result) && from != PCRE2_UNSET && to >= from)
      match.groups.push_back(Match::Range{from, to - from});
    else
      match.groups.push_back(std::nullopt);
  }
  return match;
}

std::string RegularExpression::escaped(std::string_view literal) {
  std::string text;
  for (char c : literal) {
    bool alphanumeric = isASCIIAlphanumeric(c);
    // Letters and digits after a backslash are escapes of their own, and a
    // NUL cannot be written literally; every other byte is quoted.
    if (c == '\0') {
      text += "\\x{0}";
    } else {
      // ASCII bytes other than letters, digits and "_" get a backslash, so "a.b" becomes "a\.b";
      // bytes from 0x80 up pass unchanged.
      if (!alphanumeric && c != '_' && static_cast<unsigned char>(c) < 0x80)
        text += '\\';
      text += c;
    }
  }
  return text;
}

} // namespace kestrova
