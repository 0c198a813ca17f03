/*
 * Matches request paths against the route table and builds links and path expressions from the
 * same patterns. Each operation works on a pattern's non-empty segments, so a doubled or trailing
 * slash changes nothing. A `{name}` segment is a parameter, and parameter values are kept in the
 * pattern's order. matchedRoute collects them, operator[] finds one by counting parameter segments
 * before it, and linkedPath fills them back in.
 */
#include "app/AppRoutes.h"

#include <algorithm>
#include <cassert>

namespace kestrova {

namespace {

/// The non-empty segments of a path.
std::vector<std::string_view> segments(std::string_view path) {
  // For example, "/cases//x/" gives {"cases", "x"}, and "/" or "" gives none.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty())
      parts.push_back(part);
    // With no slash left, substr has already taken the whole remainder.
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool isParameter(std::string_view segment) {
  // "{}" counts as a parameter with an empty name; a lone "{" does not.
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

} // namespace

const std::string &MatchedRoute::operator[](std::string_view parameter) const {
  std::size_t index = 0;
  // The index is the parameter's position among parameters only: in
  // "/cases/{case}/items/{item}/{action}", "item" is index 1.
  for (std::string_view segment : segments(route_->pattern)) {
    if (!isParameter(segment))
      continue;
    if (segment.substr(1, segment.size() - 2) == parameter)
      return parameters_[index];
    ++index;
  }
  // Without assertions, an unknown name yields a shared empty string.
  assert(false && "the route's pattern has no such parameter");
  static const std::string none;
  return none;
}

std::optional<MatchedRoute> matchedRoute(std::string_view method, std::string_view path) {
  std::optional<RouteMethod> asked;
  // HEAD is matched as GET; any other method has no route.
  if (method == "GET" || method == "HEAD")
    asked = RouteMethod::get;
  else if (method == "POST")
    asked = RouteMethod::post;
  if (!asked)
    return std::nullopt;
  std::vector<std::string_view> parts = segments(path);
  // Routes are tried in table order and the first full match wins.
  for (const Route &candidate : appRoutes) {
    if (candidate.method != *asked)
      continue;
    std::vector<std::string_view> expected = segments(candidate.pattern);
    // Segment counts must agree, so a parameter never spans a slash and an extra segment rules a
    // route out.
    if (expected.size() != parts.size())
      continue;
    std::vector<std::string> parameters;
    bool matches = true;
    for (std::size_t i = 0; matches && i < parts.size(); ++i) {
      if (isParameter(expected[i]))
        parameters.emplace_back(parts[i]);
      else
        matches = expected[i] == parts[i];
    }
    if (matches)
      return MatchedRoute(candidate, std::move(parameters));
  }
  return std::nullopt;
}

std::string
pathExpression(const Route &route,
               const std::vector<std::pair<std::string_view, std::string_view>> &fixed) {
  // Backslash-escapes ECMAScript metacharacters so literal segments and fixed values match only
  // themselves, e.g. "a.b" becomes "a\.b".
  auto escaped = [](std::string_view text) {
    std::string result;
    for (char c : text) {
      if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos)
        result += '\\';
      result += c;
    }
    return result;
  };
  std::string expression;
  for (std::string_view segment : segments(route.pattern)) {
    expression += '/';
    if (!isParameter(segment)) {
      expression += escaped(segment);
      continue;
    }
    std::string_view name = segment.substr(1, segment.size() - 2);
    auto given = std::find_if(fixed.begin(), fixed.end(),
                              [&](const auto &parameter) { return parameter.first == name; });
    // An unfixed parameter becomes one non-empty segment: rendition with width fixed to "640"
    // gives "/renditions/[^/]+/640/[^/]+".
    expression += given == fixed.end() ? "[^/]+" : escaped(given->second);
  }
  // The root pattern has no segments, so it would otherwise give an empty expression.
  return expression.empty() ? "/" : expression;
}

std::string linkedPath(const Route &route, const std::vector<RouteParameter> &parameters) {
  // Values fill parameter segments in order, advanced by index alongside the pattern's segments.
  assert(parameters.size() == route.parameterCount());
  std::string path;
  std::size_t index = 0;
  for (std::string_view segment : segments(route.pattern)) {
    path += '/';
    if (isParameter(segment))
      path += parameters[index++].text;
    else
      path += segment;
  }
  // The home route "/" has no segments and would otherwise give "".
  return path.empty() ? "/" : path;
}

} // namespace kestrova
