#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// Text made safe to stand anywhere in a page: between tags and inside a
/// quoted attribute. The five characters that mean something in HTML become
/// references, and bytes that are not UTF-8 become U+FFFD. This is the one
/// escaping function of the app; every text that did not come from our own
/// source goes through it.
std::string escapedHTML(std::string_view text);

/// Markup that is safe to send. It is built only from literal markup in this
/// program's source and from text that went through `escapedHTML`, so a page
/// made of `HTML` pieces cannot carry a title, caption, path or error message
/// raw: the easy way to put text in a page is the safe one.
class HTML {
public:
  HTML() = default;

  /// Text from anywhere (a manifest, a path, an error), escaped.
  static HTML text(std::string_view text) { return HTML(escapedHTML(text)); }
  /// Markup written in this program's source. Only a character array binds
  /// here, which in practice means a string literal.
  template <std::size_t size> static HTML literal(const char (&markup)[size]) {
    return HTML(std::string(markup, size - 1));
  }

  HTML &operator+=(const HTML &other) {
    markup_ += other.markup_;
    return *this;
  }
  friend HTML operator+(HTML a, const HTML &b) { return a += b; }

  const std::string &string() const { return markup_; }
  bool empty() const { return markup_.empty(); }

private:
  explicit HTML(std::string markup) : markup_(std::move(markup)) {}
  friend HTML fillPattern(std::string_view pattern, const std::vector<HTML> &pieces);

  std::string markup_;
};

namespace detail {
inline HTML htmlPiece(const HTML &markup) { return markup; }
inline HTML htmlPiece(std::string_view text) { return HTML::text(text); }
inline HTML htmlPiece(const std::string &text) { return HTML::text(text); }
inline HTML htmlPiece(const char *text) { return HTML::text(text); }
template <std::integral Number> HTML htmlPiece(Number number) {
  return HTML::text(std::to_string(number));
}
} // namespace detail

/// `pattern` with each `{}` replaced by the next piece in order.
HTML fillPattern(std::string_view pattern, const std::vector<HTML> &pieces);

/// Literal markup with `{}` holes: `HTML` pieces go in as they are, texts and
/// numbers are escaped. `html("<h1>{}</h1>", evidenceCase.title)`.
template <std::size_t size, typename... Pieces>
HTML html(const char (&pattern)[size], const Pieces &...pieces) {
  return fillPattern(std::string_view(pattern, size - 1), {detail::htmlPiece(pieces)...});
}

} // namespace kestrova
