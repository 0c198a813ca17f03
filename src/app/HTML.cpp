/*
 * Escapes untrusted text scalar by scalar and splices already-safe HTML pieces into the `{}` holes
 * of a pattern. Besides HTML's own static members, fillPattern is the only code that may wrap a
 * raw string as HTML, through its friend access to the private constructor.
 */
#include "app/HTML.h"

#include "kit/support/Unicode.h"

#include <cassert>

namespace kestrova {

std::string escapedHTML(std::string_view text) {
  std::string escaped;
  // An extra eighth leaves room for a few references without regrowing; for example, "a<b" becomes
  // "a&lt;b".
  escaped.reserve(text.size() + text.size() / 8);
  for (const UTF8Scalar &scalar : utf8Scalars(text)) {
    switch (scalar.value) {
    case '&':
      escaped += "&amp;";
      break;
    case '<':
      escaped += "&lt;";
      break;
    case '>':
      escaped += "&gt;";
      break;
    case '"':
      escaped += "&quot;";
      break;
    case '\'':
      escaped += "&#39;";
      break;
    case 0:
      escaped += "\uFFFD";
      break;
    default:
      // A malformed byte arrives as U+FFFD with the byte itself attached;
      // writing the scalar rather than the bytes keeps the page UTF-8.
      escaped += scalar.value == 0xFFFD ? utf8Encoded(0xFFFD) : std::string(scalar.bytes);
    }
  }
  return escaped;
}

HTML fillPattern(std::string_view pattern, const std::vector<HTML> &pieces) {
  std::string markup;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      assert(next < pieces.size() && "more holes than pieces");
      // With asserts compiled out, a hole with no piece left is dropped from the output, and extra
      // pieces are ignored.
      if (next < pieces.size())
        markup += pieces[next++].string();
      ++i;
      continue;
    }
    markup += pattern[i];
  }
  assert(next == pieces.size() && "more pieces than holes");
  return HTML(std::move(markup));
}

} // namespace kestrova
