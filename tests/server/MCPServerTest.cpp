/*
 * Tests MCPServer.response, which takes one request line and returns one answer line, or nullopt
 * when no answer is owed. An optional callback receives progress notifications written before the
 * answer. makeServer builds the server with a fake GitHub runner, a path that does not exist, and
 * an optional cases folder. decoded records a failure and returns an empty value so a test can
 * keep going. The checks cover exact envelopes and JSON-RPC error codes, parse errors,
 * notifications, initialize version negotiation, the order of the tool list, tool failures
 * reported as flagged results, and when progress is sent.
 */
#include "server/MCPServer.h"

#include "support/FakeGitHubCommandRunner.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrova;

namespace {

MCPServer makeServer(std::optional<std::filesystem::path> casesFolder = std::nullopt) {
  return MCPServer(MCPToolbox(std::make_shared<test::FakeGitHubCommandRunner>(),
                              "/nonexistent/kestrova-mcp", std::move(casesFolder)),
                   "1.0.0");
}

// Returns an empty JSONValue when the line is absent or does not decode; the EXPECTs have already
// recorded the failure.
JSONValue decoded(const std::optional<std::string> &line) {
  EXPECT_TRUE(line);
  std::optional<JSONValue> value = JSONValue::decode(line.value_or(""));
  EXPECT_TRUE(value);
  return value.value_or(JSONValue());
}

} // namespace

TEST(MCPServerTest, AnswersEnvelopesExactly) {
  struct Case {
    std::string_view request, response;
  };
  // Answers put their keys in alphabetical order, echo ids of any JSON type, and need no jsonrpc
  // member in the request. The id 1.0 comes back as 1, and 2^53 + 1 comes back as 2^53, as
  // rounding through a double gives. A method that is not a string, or is missing, gets -32600.
  // Method names are case-sensitive and give -32601. A tools/call without a string name or without
  // object params gets -32602. An unknown tool is a flagged result, not a protocol error.
  const Case cases[] = {
      {R"({"id":0,"method":"ping"})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":1}})",
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.0,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":9007199254740993,"method":"ping"})",
       R"({"id":9007199254740992,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":[1],"method":"ping"})", R"({"id":[1],"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"k":false},"method":"ping"})",
       R"({"id":{"k":false},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":5})",
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"id":2})",
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call","params":{"name":7}})",
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call","params":[]})",
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"List_github_accounts"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: List_github_accounts","type":"text"}],"isError":true}})"},
  };
  const MCPServer server = makeServer();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(server.response(c.request), std::optional<std::string>(c.response));
  }
}

// Anything that is not a single JSON object gets -32700 with a null id. This includes batch
// arrays, strings, numbers, null, truncated objects, the byte 0xFF (never valid in UTF-8) and
// plain text.
TEST(MCPServerTest, ParseErrorsCarryANullId) {
  const std::string parseError =
      R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const MCPServer server = makeServer();
  for (std::string_view line : {"[1,2]", R"([{"id":1,"method":"ping"}])", R"("ping")", "1", "null",
                                R"({"id":1,"method":"ping")", "\xff", "not json"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(server.response(line), parseError);
  }
}

// A message with no id, or a null id, gets no answer. This holds for unknown methods, a missing
// method and tool calls too.
TEST(MCPServerTest, NotificationsGetNoAnswer) {
  const MCPServer server = makeServer();
  for (std::string_view line :
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"id":null,"method":"ping"})", R"({"method":"no/such/method"})", R"({"id":null})",
        R"({"jsonrpc":"2.0"})", R"({"method":"tools/call","params":{"name":"create_case"}})"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(server.response(line), std::nullopt);
  }
}

TEST(MCPServerTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    std::string_view params, version;
  };
  // Each of the three supported version strings is echoed back. An unknown string, a number,
  // missing params or non-object params all get the newest supported version.
  const Case cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2024-10-07"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"("not an object")", "2025-06-18"},
  };
  const MCPServer server = makeServer();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    JSONValue answer = decoded(server.response(R"({"id":1,"method":"initialize","params":)" +
                                               std::string(c.params) + "}"));
    const JSONValue &result = *answer["result"];
    EXPECT_EQ(*result["protocolVersion"]->stringValue(), c.version);
    EXPECT_EQ(result["capabilities"]->serialized(false), R"({"tools":{}})");
    EXPECT_EQ(result["serverInfo"]->serialized(false),
              R"({"name":"kestrova","title":"Kestrova","version":"1.0.0"})");
    EXPECT_TRUE(result["instructions"]->stringValue()->starts_with(
        "Before changing a visual workflow, create_case and add_evidence in the before slot."));
  }
}

TEST(MCPServerTest, ListsTheEightToolsMediaToolsFirst) {
  // The list is the same with or without a cases folder, and the cursor is ignored.
  for (auto folder : {std::optional<std::filesystem::path>(),
                      std::optional<std::filesystem::path>("/nonexistent/cases")}) {
    JSONValue answer = decoded(makeServer(folder).response(
        R"({"id":1,"method":"tools/list","params":{"cursor":"next"}})"));
    const JSONValue::Array &tools = *(*answer["result"])["tools"]->arrayValue();
    std::vector<std::string> names;
    for (const JSONValue &tool : tools)
      names.emplace_back(*tool["name"]->stringValue());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "list_github_accounts", "prepare_media", "add_media_to_pull_request",
                         "find_cases", "create_case", "add_evidence", "get_case", "publish_case"}));
  }
}

// get_case without a cases folder gets the folder sentence even though its arguments are not an
// object.
TEST(MCPServerTest, ToolFailuresAreSuccessfulResponsesMarkedAsErrors) {
  // The case tools need a folder; without one they explain how to choose it.
  JSONValue answer = decoded(makeServer().response(
      R"({"id":3,"method":"tools/call","params":{"name":"get_case","arguments":"junk"}})"));
  EXPECT_EQ(
      (*answer["result"]).serialized(false),
      R"({"content":[{"text":"Open Kestrova → Settings → Coding Agents, choose a case folder, and reconnect this helper with the updated command.","type":"text"}],"isError":true})");
}

TEST(MCPServerTest, ProgressIsWrittenBeforeTheAnswerOnlyWhenAskedFor) {
  test::ScopedTemporaryFolder folder;
  const std::filesystem::path gif = folder.path() / "a.gif", movie = folder.path() / "b.mov";
  // The GIF and the movie are passed through unchanged by prepare_media, so neither needs
  // decodable content.
  test::writeFile(gif, "GIF89a");
  test::writeFile(movie, "movie");
  const MCPServer server = makeServer();
  auto request = [&](const std::string &meta) {
    return R"({"id":"r","method":"tools/call","params":{)" + meta +
           R"("name":"prepare_media","arguments":{"files":[")" + gif.string() + R"(",")" +
           movie.string() + R"("]}}})";
  };
  std::vector<std::string> lines;
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };

  // Given a callback but no progressToken, the server writes no notifications.
  const std::optional<std::string> plain = server.response(request(""), collect);
  EXPECT_TRUE(lines.empty());
  // The same answer as without a way to write notifications.
  EXPECT_EQ(plain, server.response(request("")));

  struct Case {
    std::string meta, token;
  };
  // String and integer tokens are both echoed with their JSON type. One notification is sent per
  // prepared file, counting toward a total equal to the number of files.
  const Case cases[] = {{R"("_meta":{"progressToken":"p-1"},)", R"("p-1")"},
                        {R"("_meta":{"progressToken":12},)", "12"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.meta);
    lines.clear();
    const std::optional<std::string> answer = server.response(request(c.meta), collect);
    EXPECT_EQ(answer, plain);
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"Prepared 1 of 2","progress":1,"progressToken":)" +
                c.token + R"(,"total":2}})",
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"Prepared 2 of 2","progress":2,"progressToken":)" +
                c.token + R"(,"total":2}})"}));
  }
  // A token of another type, or one without the _meta object, asks for nothing.
  lines.clear();
  // A null token, or a progressToken placed outside _meta, asks for no progress.
  server.response(request(R"("_meta":{"progressToken":null},)"), collect);
  server.response(request(R"("progressToken":"p",)"), collect);
  EXPECT_TRUE(lines.empty());
}
