#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// The parts of an absolute URL after RFC 3986. A part that the text does
/// not have is absent; the path is always there, possibly empty.
struct URLComponents {
  std::optional<std::string> scheme; ///< lower case
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::string path; ///< percent-decoded, dot segments left as written
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  /// Nothing when `text` is not an absolute URL of any scheme.
  static std::optional<URLComponents> parse(std::string_view text);
};

} // namespace kestrova
