// Any bytes as a request to the review app: the first line is the path and
// query, the rest a form body. The text readers never crash, a link built
// from a matched route matches it again, the routes answer every request
// with a page, a redirect or a refusal, and escaped text never carries a
// character that means something in markup.

#include "app/AppRoutes.h"
#include "app/HTML.h"
#include "app/HTTPText.h"
#include "app/ReviewActions.h"
#include "app/ReviewRoutes.h"
#include "kit/support/Unicode.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

/// An empty cases folder, made once and removed when the process ends.
const std::filesystem::path &casesFolder() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "kestrova-fuzz-app-XXXXXX").string();
      if (!::mkdtemp(pattern.data()))
        std::abort();
      path = pattern;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  std::string_view text(reinterpret_cast<const char *>(data), size);

  std::string escaped = escapedHTML(text);
  if (escaped.find_first_of("<>\"'") != std::string::npos || !isValidUTF8(escaped))
    std::abort();
  (void)cookieValue(text, "kestrova-80");
  // A redirect never leaves the app: no doubled slash or backslash opens it,
  // and nothing a header could split on is left.
  if (std::optional<std::string> path = canonicalPath(text)) {
    if (path->empty() || path->front() != '/' || path->find("//") != std::string::npos ||
        path->find_first_of("\\\r\n ") != std::string::npos ||
        canonicalPath(percentDecoded(*path, /*plusIsSpace=*/false)) != path)
      std::abort();
  }
  if (std::optional<std::size_t> head = requestHeadLength(text))
    if (*head == 0 || *head > text.size() || text[*head - 1] != '\n')
      std::abort();
  // A tag holding a comma is never named (lists split at commas) except by
  // `*`, and a tag added to any list is named.
  if (namesEntityTag(text, "\",\"") && text.find('*') == std::string_view::npos)
    std::abort();
  if (!namesEntityTag(std::string(text) + ", \"t\"", "\"t\""))
    std::abort();
  for (const auto &[id, digest] : parsedShownDigests(text))
    if (digest.find(' ') != std::string::npos)
      std::abort();
  // Taking header lines out of a head leaves a head that ends where the
  // shortened one should, and every byte after it.
  if (std::optional<std::size_t> head = requestHeadLength(text)) {
    TakenHeaders taken = takenHeaderLines(text, *head, "Range");
    std::size_t removed = text.size() - taken.received.size();
    if (taken.received.size() > text.size() ||
        requestHeadLength(taken.received) != *head - removed ||
        std::string_view(taken.received).substr(*head - removed) != text.substr(*head))
      std::abort();
  }
  // A part asked for lies inside the file, first to last.
  for (std::uint64_t length :
       {std::uint64_t(0), std::uint64_t(1), std::uint64_t(5000), UINT64_MAX}) {
    ByteRange range = requestedRange(text, length);
    if (range.kind == ByteRange::Kind::part && (range.first > range.last || range.last >= length))
      std::abort();
  }
  if (equalInConstantTime(text, std::string(text) + "x"))
    std::abort();
  if (percentDecoded(percentEncoded(text), /*plusIsSpace=*/true) != text)
    std::abort();
  if (isValidUTF8(text) && !isValidUTF8(caseFolded(text)))
    std::abort();

  std::size_t newline = text.find('\n');
  std::string_view target = text.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? "" : text.substr(newline + 1);
  std::size_t question = target.find('?');
  static ReviewRoutes routes(
      {.casesFolder = casesFolder(), .renditionFolder = casesFolder() / "renditions"});
  for (const char *method : {"GET", "POST"}) {
    AppRequest request{.method = method,
                       .path = percentDecoded(target.substr(0, question), /*plusIsSpace=*/false),
                       .query = question == std::string_view::npos
                                    ? std::map<std::string, std::string>()
                                    : decodedForm(target.substr(question + 1)),
                       .form = decodedForm(body),
                       .ifNoneMatch = std::string(body)};
    // The link made of what a route matched is matched the same way.
    if (std::optional<MatchedRoute> matched = matchedRoute(method, request.path)) {
      std::vector<RouteParameter> parameters(matched->parameters().begin(),
                                             matched->parameters().end());
      std::optional<MatchedRoute> again =
          matchedRoute(method, linkedPath(matched->route(), parameters));
      if (!again || again->name() != matched->name() ||
          again->parameters() != matched->parameters())
        std::abort();
    }
    AppResponse response = routes.respond(request);
    if (response.status != 200 && response.status != 300 && response.status != 303 &&
        response.status != 400 && response.status != 404 && response.status != 405)
      std::abort();
  }
  return 0;
}
