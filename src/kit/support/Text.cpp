#include "kit/support/Text.h"

namespace kestrova {

std::string joined(const std::vector<std::string> &pieces, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0)
      text += separator;
    text += pieces[i];
  }
  return text;
}

bool holdsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

} // namespace kestrova
