/*
 * Drives an MCPServer the way a client would, one tools/call request at a time, and unpacks the
 * reply so tests can check results and failure sentences.
 */
#include "support/ToolCalls.h"

#include "server/MCPServer.h"
#include "support/FakeGitHubState.h"

#include <gtest/gtest.h>

namespace kestrova::test {

JSONValue callTool(const MCPServer &server, std::string_view tool, const std::string &arguments,
                   std::vector<std::string> *notifications, const std::string &meta) {
  // Only the tool name goes through JSONValue and gets escaped; arguments and meta are pasted in
  // as raw JSON text. For example, tool "resize" with {"w":1} ends in
  // "params":{"name":"resize","arguments":{"w":1}}}.
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)" +
                           JSONValue(std::string(tool)).serialized(/*pretty=*/false) + "," +
                           (meta.empty() ? "" : R"("_meta":)" + meta + ",") + R"("arguments":)" +
                           arguments + "}}";
  const std::optional<std::string> answer = server.response(line, [&](std::string_view note) {
    if (notifications)
      notifications->emplace_back(note);
    else
      ADD_FAILURE() << "unexpected line before the answer: " << note;
  });
  // A missing answer is decoded as empty text. When decoding fails, the test is marked failed and
  // an empty JSONValue comes back.
  std::optional<JSONValue> decoded = JSONValue::decode(answer.value_or(""));
  EXPECT_TRUE(decoded) << answer.value_or("(no answer)");
  return decoded ? member(*decoded, "result") : JSONValue();
}

std::string resultSentence(const JSONValue &envelope) {
  const JSONValue content = member(envelope, "content");
  // A missing or empty content array is not an error here; both give the empty string.
  if (!content.arrayValue() || content.arrayValue()->empty())
    return {};
  return std::string(member(content.arrayValue()->front(), "text").stringValue().value_or(""));
}

} // namespace kestrova::test
