#pragma once

#include "kit/support/Uuid.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

// Every address of the review app, in one table. A route's pattern is both
// what a request's path is matched against and what a link is built from,
// so a page can only link to an address that some route answers, and the
// routes, the pages, the HTTP layer and the terminal commands spell no path
// of their own. Adding an address is adding one line here: it makes the
// route's name and its entry, and the compiler then asks for its handler in
// `ReviewRoutes::respond`.

/// Each route as ROUTE(name, method, pattern). A pattern's segments are
/// separated by `/`; `{name}` stands for any one segment, which the handler
/// reads by that name. GET also answers HEAD. A request is answered by the
/// first route that matches it.
#define KESTROVA_APP_ROUTES(ROUTE)                                                                 \
  ROUTE(home, get, "/")                                                                            \
  ROUTE(asset, get, "/assets/{name}")                                                              \
  ROUTE(cases, get, "/cases")                                                                      \
  ROUTE(listingState, get, "/state")                                                               \
  ROUTE(casePage, get, "/cases/{case}")                                                            \
  ROUTE(caseState, get, "/cases/{case}/state")                                                     \
  /* A review action on a whole case, or on a damaged case folder. */                              \
  ROUTE(caseAction, post, "/cases/{case}/{action}")                                                \
  ROUTE(itemAction, post, "/cases/{case}/items/{item}/{action}")                                   \
  ROUTE(media, get, "/media/{case}/{file}")                                                        \
  ROUTE(rendition, get, "/renditions/{case}/{width}/{file}")                                       \
  ROUTE(difference, get, "/difference/{case}/{before}/{after}")                                    \
  ROUTE(differenceSummary, get, "/difference-summary/{case}/{before}/{after}")                     \
  ROUTE(settings, get, "/settings")                                                                \
  ROUTE(codingAgents, get, "/settings/coding-agents")                                              \
  ROUTE(chooseFolder, post, "/settings/coding-agents/folder")

enum class RouteName {
#define KESTROVA_ROUTE_NAME(name, method, pattern) name,
  KESTROVA_APP_ROUTES(KESTROVA_ROUTE_NAME)
#undef KESTROVA_ROUTE_NAME
};

enum class RouteMethod { get, post };

struct Route {
  RouteName name;
  RouteMethod method;
  std::string_view pattern;

  constexpr std::size_t parameterCount() const {
    std::size_t count = 0;
    for (char c : pattern)
      count += c == '{';
    return count;
  }
};

/// The routes in the order of their names.
inline constexpr Route appRoutes[] = {
#define KESTROVA_ROUTE_ENTRY(name, method, pattern) {RouteName::name, RouteMethod::method, pattern},
    KESTROVA_APP_ROUTES(KESTROVA_ROUTE_ENTRY)
#undef KESTROVA_ROUTE_ENTRY
};

/// The table's entry for `name`.
constexpr const Route &route(RouteName name) { return appRoutes[static_cast<std::size_t>(name)]; }

/// A request's path matched to a route, with the segments that stood for
/// its parameters.
class MatchedRoute {
public:
  MatchedRoute(const Route &route, std::vector<std::string> parameters)
      : route_(&route), parameters_(std::move(parameters)) {}

  const Route &route() const { return *route_; }
  RouteName name() const { return route_->name; }
  /// The segments in the pattern's order.
  const std::vector<std::string> &parameters() const { return parameters_; }
  /// The segment that stood for `{parameter}`; the pattern must have it.
  const std::string &operator[](std::string_view parameter) const;

private:
  const Route *route_;
  std::vector<std::string> parameters_;
};

/// The route that answers `method` (GET, HEAD or POST) at `path` (already
/// percent-decoded, without the query); empty segments are passed over.
std::optional<MatchedRoute> matchedRoute(std::string_view method, std::string_view path);

/// A value that fills one parameter of a link: ids are written in lower
/// case. Values are single segments, with no `/` in them.
struct RouteParameter {
  RouteParameter(const Uuid &id) : text(id.lowercased()) {}
  RouteParameter(std::string_view value) : text(value) {}
  RouteParameter(const std::string &value) : text(value) {}
  RouteParameter(const char *value) : text(value) {}
  RouteParameter(int number) : text(std::to_string(number)) {}

  std::string text;
};

/// A regular expression (ECMAScript) for the paths `route` matches, its
/// parameters any one segment but those `fixed` names, which stand for the
/// value given: for a server that dispatches by expression.
std::string pathExpression(const Route &route,
                           const std::vector<std::pair<std::string_view, std::string_view>> &fixed);

/// The path of `route` with its parameters filled in order.
std::string linkedPath(const Route &route, const std::vector<RouteParameter> &parameters);

/// The path of the route `name` with its parameters, in the pattern's
/// order: `address<RouteName::casePage>(caseID)` is `/cases/<id>`. A link
/// given too few or too many parameters does not compile.
template <RouteName name, class... Parameters>
std::string address(const Parameters &...parameters) {
  static_assert(sizeof...(Parameters) == route(name).parameterCount(),
                "a link fills every parameter of its route's pattern");
  return linkedPath(route(name), {RouteParameter(parameters)...});
}

} // namespace kestrova
