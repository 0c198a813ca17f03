#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// A compiled Perl-compatible regular expression over bytes. Patterns are
/// ours, never outside input, so a pattern that does not compile is a bug and
/// throws std::invalid_argument. Subjects may hold any bytes, NUL included.
class RegularExpression {
public:
  /// The byte range of the whole match and of each capturing group; a group
  /// that did not take part is absent.
  struct Match {
    struct Range {
      size_t offset;
      size_t length;
    };
    std::vector<std::optional<Range>> groups; ///< groups[0] is the whole match
  };

  enum class Lines {
    /// "^" and "$" match only at the ends of the subject (and "$" also
    /// before a final line break).
    whole,
    /// "^" and "$" also match at the start and end of every line.
    each,
  };

  explicit RegularExpression(std::string_view pattern, Lines lines = Lines::whole);

  /// Whether the pattern matches anywhere in `subject`.
  bool matches(std::string_view subject) const { return firstMatch(subject).has_value(); }
  /// The first match at or after byte `start`.
  std::optional<Match> firstMatch(std::string_view subject, size_t start = 0) const;

  /// `literal` with every character that has a meaning in a pattern escaped.
  static std::string escaped(std::string_view literal);

private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

} // namespace kestrova
