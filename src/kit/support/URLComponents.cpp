#include "kit/support/URLComponents.h"

#include <curl/curl.h>

#include <dlfcn.h>
#include <memory>
#include <stdexcept>

namespace kestrova {

namespace {

/// The five functions of libcurl's URL API. libcurl links some thirty
/// libraries (TLS, Kerberos, LDAP, ...) that a URL parser never uses and that
/// would triple the server's start-up time, so it is loaded on the first
/// address that is parsed and stays loaded.
struct CurlURLAPI {
  decltype(&::curl_url) create;
  decltype(&::curl_url_cleanup) cleanup;
  decltype(&::curl_url_set) set;
  decltype(&::curl_url_get) get;
  decltype(&::curl_free) free;
};

const CurlURLAPI &curlURLAPI() {
  static const CurlURLAPI api = [] {
    void *library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library)
      throw std::runtime_error("libcurl could not be loaded: " + std::string(::dlerror()));
    auto symbol = [library](const char *name) {
      void *address = ::dlsym(library, name);
      if (!address)
        throw std::runtime_error(std::string("libcurl lacks ") + name);
      return address;
    };
    return CurlURLAPI{
        .create = reinterpret_cast<decltype(&::curl_url)>(symbol("curl_url")),
        .cleanup = reinterpret_cast<decltype(&::curl_url_cleanup)>(symbol("curl_url_cleanup")),
        .set = reinterpret_cast<decltype(&::curl_url_set)>(symbol("curl_url_set")),
        .get = reinterpret_cast<decltype(&::curl_url_get)>(symbol("curl_url_get")),
        .free = reinterpret_cast<decltype(&::curl_free)>(symbol("curl_free")),
    };
  }();
  return api;
}

using Handle = std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)>;

/// One part, absent when the URL lacks it; fails (nothing in `ok`) on any
/// other error, such as a path whose percent escapes do not decode.
std::optional<std::string> part(CURLU *handle, CURLUPart which, unsigned flags, bool &ok) {
  char *value = nullptr;
  CURLUcode code = curlURLAPI().get(handle, which, &value, flags);
  if (code != CURLUE_OK) {
    bool missing = code == CURLUE_NO_SCHEME || code == CURLUE_NO_USER ||
                   code == CURLUE_NO_PASSWORD || code == CURLUE_NO_HOST || code == CURLUE_NO_PORT ||
                   code == CURLUE_NO_QUERY || code == CURLUE_NO_FRAGMENT;
    if (!missing)
      ok = false;
    return std::nullopt;
  }
  std::string text(value);
  curlURLAPI().free(value);
  return text;
}

} // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  // libcurl reads C strings: a NUL inside would silently shorten the URL.
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const CurlURLAPI &curl = curlURLAPI();
  Handle handle(curl.create(), curl.cleanup);
  if (!handle)
    return std::nullopt;
  const std::string url(text);
  if (curl.set(handle.get(), CURLUPART_URL, url.c_str(),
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
