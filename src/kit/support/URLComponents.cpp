#include "kit/support/URLComponents.h"

#include <curl/curl.h>

#include <memory>

namespace kestrova {

namespace {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

/// One part, absent when the URL lacks it; fails (nothing in `ok`) on any
/// other error, such as a path whose percent escapes do not decode.
std::optional<std::string> part(CURLU *handle, CURLUPart which, unsigned flags, bool &ok) {
  char *value = nullptr;
  CURLUcode code = curl_url_get(handle, which, &value, flags);
  if (code != CURLUE_OK) {
    bool missing = code == CURLUE_NO_SCHEME || code == CURLUE_NO_USER ||
                   code == CURLUE_NO_PASSWORD || code == CURLUE_NO_HOST || code == CURLUE_NO_PORT ||
                   code == CURLUE_NO_QUERY || code == CURLUE_NO_FRAGMENT;
    if (!missing)
      ok = false;
    return std::nullopt;
  }
  std::string text(value);
  curl_free(value);
  return text;
}

} // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  // libcurl reads C strings: a NUL inside would silently shorten the URL.
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  Handle handle(curl_url(), &curl_url_cleanup);
  if (!handle)
    return std::nullopt;
  const std::string url(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  bool ok = true;
  URLComponents components;
  components.scheme = part(handle.get(), CURLUPART_SCHEME, 0, ok);
  components.user = part(handle.get(), CURLUPART_USER, 0, ok);
  components.password = part(handle.get(), CURLUPART_PASSWORD, 0, ok);
  components.host = part(handle.get(), CURLUPART_HOST, 0, ok);
  components.port = part(handle.get(), CURLUPART_PORT, 0, ok);
  components.path = part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE, ok).value_or("");
  components.query = part(handle.get(), CURLUPART_QUERY, 0, ok);
  components.fragment = part(handle.get(), CURLUPART_FRAGMENT, 0, ok);
  if (!ok)
    return std::nullopt;
  return components;
}

} // namespace kestrova
