/*
 * Tests the app's route table. Links built by linkedPath or address<> must match back to their own
 * route with the same parameters. matchedRoute is checked against methods, doubled and trailing
 * slashes, and unknown paths. Ids must be written in lower case. pathExpression must turn a route
 * into a regular expression in which chosen parameters are fixed as literal text.
 */
#include "app/AppRoutes.h"

#include <gmock/gmock.h>

#include <regex>

namespace kestrova::test {
namespace {

// Every method other than get is written as POST.
std::string methodOf(const Route &route) {
  return route.method == RouteMethod::get ? "GET" : "POST";
}

/// Distinct values for a route's parameters, none of them a word of any
/// pattern.
std::vector<RouteParameter> sampleParameters(const Route &route) {
  std::vector<RouteParameter> parameters;
  // The values "value0", "value1", … differ by index, so a parameter given back in the wrong place
  // shows up as a mismatch below.
  for (std::size_t i = 0; i < route.parameterCount(); ++i)
    parameters.emplace_back("value" + std::to_string(i));
  return parameters;
}

TEST(AppRoutesTest, EveryLinkMatchesItsOwnRouteAndGivesBackItsParameters) {
  for (const Route &route : appRoutes) {
    SCOPED_TRACE(route.pattern);
    std::vector<RouteParameter> parameters = sampleParameters(route);
    std::string path = linkedPath(route, parameters);
    // Each route is matched with its own method, because the same path can belong to different
    // routes under GET and POST.
    std::optional<MatchedRoute> matched = matchedRoute(methodOf(route), path);
    ASSERT_TRUE(matched) << path;
    // An earlier route of the same shape would take this one's requests.
    EXPECT_EQ(matched->name(), route.name) << path;
    // Walks the pattern's {name} placeholders from left to right and pairs the i-th one with
    // parameters[i]. This relies on linkedPath filling the placeholders in pattern order.
    std::size_t index = 0;
    std::string_view pattern = route.pattern;
    for (std::size_t open = pattern.find('{'); open != std::string_view::npos;
         open = pattern.find('{', open + 1)) {
      // The name runs from just after '{' up to the next '}', so its length is close − open − 1.
      std::string_view name = pattern.substr(open + 1, pattern.find('}', open) - open - 1);
      EXPECT_EQ((*matched)[name], parameters[index++].text) << name;
    }
  }
}

TEST(AppRoutesTest, MatchesAddressesAsBrowsersAskForThem) {
  struct Case {
    std::string_view method, path;
    std::optional<RouteName> name;
  };
  // HEAD is answered by the GET route. A trailing slash or doubled slashes still match. The same
  // path gives caseState under GET but caseAction under POST. Methods or paths that no route lists
  // give no match.
  const Case cases[] = {
      {"GET", "/", RouteName::home},
      {"HEAD", "/cases", RouteName::cases},
      {"GET", "/cases/", RouteName::cases},
      {"GET", "//cases//abc", RouteName::casePage},
      {"GET", "/cases/abc/state", RouteName::caseState},
      {"POST", "/cases/abc/state", RouteName::caseAction},
      {"POST", "/cases/abc/items/def/caption", RouteName::itemAction},
      {"GET", "/renditions/abc/360/def.png", RouteName::rendition},
      {"GET", "/settings", RouteName::settings},
      {"POST", "/settings/coding-agents/folder", RouteName::chooseFolder},
      {"POST", "/cases", std::nullopt},
      {"GET", "/cases/abc/approve", std::nullopt},
      {"GET", "/cases/abc/items/def", std::nullopt},
      {"PUT", "/cases", std::nullopt},
      {"DELETE", "/cases/abc/archive", std::nullopt},
      {"GET", "/nothing", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    std::optional<MatchedRoute> matched = matchedRoute(c.method, c.path);
    // Presence is asserted first, so *c.name is read only when both sides have a value.
    ASSERT_EQ(matched.has_value(), c.name.has_value());
    if (matched) {
      EXPECT_EQ(matched->name(), *c.name);
    }
  }
  std::optional<MatchedRoute> item = matchedRoute("POST", "/cases/abc/items/def/caption");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["case"], "abc");
  EXPECT_EQ((*item)["item"], "def");
  EXPECT_EQ((*item)["action"], "caption");
}

TEST(AppRoutesTest, LinksWriteIdsInLowerCase) {
  // Parsing accepts upper-case text, while every link writes the id in lower case.
  Uuid caseID = *Uuid::parse("0C1D2E3F-4A5B-4C6D-8E7F-8091A2B3C4D5");
  Uuid itemID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(address<RouteName::home>(), "/");
  EXPECT_EQ(address<RouteName::casePage>(caseID), "/cases/0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5");
  EXPECT_EQ(address<RouteName::itemAction>(caseID, itemID, "caption"),
            "/cases/0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5/items/"
            "11111111-2222-4333-8444-555555555555/caption");
  EXPECT_EQ(address<RouteName::rendition>(caseID, 360, "a.png"),
            "/renditions/0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5/360/a.png");
}

TEST(AppRoutesTest, ExpressionsMatchWhatTheRouteMatchesWithTheFixedValues) {
  // Only the action is fixed here; the case and item still match any single path segment. The
  // four-segment path is rejected, which shows a parameter cannot span a slash.
  std::regex replace(pathExpression(route(RouteName::itemAction), {{"action", "replace"}}));
  EXPECT_TRUE(std::regex_match("/cases/abc/items/def/replace", replace));
  EXPECT_FALSE(std::regex_match("/cases/abc/items/def/caption", replace));
  EXPECT_FALSE(std::regex_match("/cases/abc/replace", replace));
  EXPECT_FALSE(std::regex_match("/cases/a/b/items/def/replace", replace));

  // With no fixed values, every parameter is free. A path without the action segment still fails
  // to match.
  std::regex anyAction(pathExpression(route(RouteName::caseAction), {}));
  EXPECT_TRUE(std::regex_match("/cases/abc/approve", anyAction));
  EXPECT_FALSE(std::regex_match("/cases/abc", anyAction));
  // A fixed value is matched as text, not as an expression.
  std::regex dotted(pathExpression(route(RouteName::asset), {{"name", "app.css"}}));
  EXPECT_TRUE(std::regex_match("/assets/app.css", dotted));
  // The dot in the fixed name is escaped, so it no longer matches an arbitrary character.
  EXPECT_FALSE(std::regex_match("/assets/appxcss", dotted));
}

} // namespace
} // namespace kestrova::test
