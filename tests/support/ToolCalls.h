#pragma once

#include "kit/support/JSONValue.h"

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
class MCPServer;
}

namespace kestrova::test {

/// Sends a tools/call of `tool` with `arguments` (JSON text) to the server
/// and returns the result envelope. Lines the server writes before the answer
/// are collected in `notifications`; without it any such line fails the test.
/// `meta` (JSON text), when given, becomes params._meta.
JSONValue callTool(const MCPServer &server, std::string_view tool, const std::string &arguments,
                   std::vector<std::string> *notifications = nullptr, const std::string &meta = "");

/// The text of a tool result's first content item (the sentence of a
/// failure); empty when there is none.
std::string resultSentence(const JSONValue &envelope);

} // namespace kestrova::test
