/*
 * Answers one JSON-RPC 2.0 line at a time for the Model Context Protocol. The line is decoded, and
 * a request without an id gets no answer. Otherwise the method selects initialize, ping,
 * tools/list or tools/call, and the answer is wrapped in a compact success or error envelope. A
 * tool's failure becomes a result marked isError rather than a JSON-RPC error, so the agent can
 * read it. When a tools/call request carries a progress token and a sink is given, each step the
 * tool reports is written as a notification before the answer.
 */
#include "server/MCPServer.h"

#include "server/MediaToolError.h"

#include <array>
#include <memory>

namespace kestrova {

namespace {

// The versions echoed back to a client that asks for one of them; any other request gets
// latestProtocolVersion.
constexpr std::array<std::string_view, 3> supportedProtocolVersions = {"2025-06-18", "2025-03-26",
                                                                       "2024-11-05"};

constexpr std::string_view instructions =
    "Before changing a visual workflow, create_case and add_evidence in the before slot. After the "
    "change, add the matching after capture to the same case. A human reviews and approves it in "
    "Kestrova. Only publish_case after get_case reports approved and the user asks to publish. "
    "Kestrova prepares and publishes pull request media. Use add_media_to_pull_request to upload "
    "screenshots or recordings to a GitHub pull request as a before/after table or labelled "
    "sections; run it with dry_run first when the layout matters. It uploads through the GitHub "
    "CLI and picks the signed-in account that may edit the pull request.";

// Compact serialization keeps each envelope on one line, which a line-per-message transport needs.
std::string success(const JSONValue &id, JSONValue result) {
  return JSONValue::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}})
      .serialized(/*pretty=*/false);
}

std::string failure(const JSONValue &id, int code, std::string message) {
  return JSONValue::object(
             {{"jsonrpc", "2.0"},
              {"id", id},
              {"error", JSONValue::object({{"code", code}, {"message", std::move(message)}})}})
      .serialized(/*pretty=*/false);
}

// The message travels as text content of a normal result with isError true, not as a JSON-RPC
// error object.
JSONValue toolError(std::string message) {
  return JSONValue::object(
      {{"content",
        JSONValue::array({JSONValue::object({{"type", "text"}, {"text", std::move(message)}})})},
       {"isError", true}});
}

/// Progress for a tools/call whose request asked for it with a token: each
/// step becomes a notifications/progress line with a rising count.
ToolProgress progressNotifications(const JSONValue &params,
                                   const MCPServer::NotificationSink &notify) {
  const JSONValue *meta = params["_meta"];
  const JSONValue *token = meta ? (*meta)["progressToken"] : nullptr;
  // Only a string or number token is used. With no sink, no token or a token of another kind, an
  // empty ToolProgress is returned and tools report nothing.
  if (!notify || !token || !(token->stringValue() || token->numberValue()))
    return {};
  // The counter is shared by every copy of the callback, so steps are numbered 1, 2, 3 in the
  // order they are reported.
  auto count = std::make_shared<std::int64_t>(0);
  return
      [notify, token = *token, count](std::string_view message, std::optional<std::int64_t> total) {
        JSONValue progress = JSONValue::object(
            {{"progressToken", token}, {"progress", ++*count}, {"message", std::string(message)}});
        // total is sent only when the tool passes one.
        if (total)
          progress.set("total", *total);
        notify(JSONValue::object({{"jsonrpc", "2.0"},
                                  {"method", "notifications/progress"},
                                  {"params", std::move(progress)}})
                   .serialized(/*pretty=*/false));
      };
}

} // namespace

MCPServer::MCPServer(MCPToolbox toolbox, std::string version)
    : toolbox_(std::move(toolbox)), version_(std::move(version)) {}

std::optional<std::string> MCPServer::response(std::string_view line) const {
  return response(line, {});
}

std::optional<std::string> MCPServer::response(std::string_view line,
                                               const NotificationSink &notify) const {
  std::optional<JSONValue> message = JSONValue::decode(line);
  // Undecodable text, or valid JSON that is not an object (such as an array), gets a parse error
  // with a null id, since no id can be read.
  if (!message || message->kind() != JSONValue::Kind::object)
    return failure(JSONValue(), -32700, "Parse error");

  const JSONValue *id = (*message)["id"];
  if (!id || id->isNull())
    return std::nullopt; // a notification: nothing is answered, whatever it asks

  const JSONValue *methodValue = (*message)["method"];
  const std::optional<std::string_view> method =
      methodValue ? methodValue->stringValue() : std::nullopt;
  // A method that is absent or not a string makes an invalid request, answered with the id that
  // was read.
  if (!method)
    return failure(*id, -32600, "Invalid request");

  static const JSONValue emptyObject = JSONValue::object();
  const JSONValue *paramsValue = (*message)["params"];
  // Absent params act as an empty object, so the lookups below find nothing instead of needing a
  // null check.
  const JSONValue &params = paramsValue ? *paramsValue : emptyObject;

  if (*method == "initialize")
    return success(*id, initialize(params));
  if (*method == "ping")
    return success(*id, JSONValue::object());
  if (*method == "tools/list")
    return success(*id, JSONValue::object({{"tools", MCPToolbox::definitions()}}));
  if (*method == "tools/call") {
    const JSONValue *nameValue = params["name"];
    const std::optional<std::string_view> name =
        nameValue ? nameValue->stringValue() : std::nullopt;
    if (!name)
      return failure(*id, -32602, "Missing tool name");
    const JSONValue *arguments = params["arguments"];
    // Absent arguments become an empty object, so the tool reports each required argument as
    // missing.
    return success(*id, call(*name, arguments ? *arguments : emptyObject,
                             progressNotifications(params, notify)));
  }
  // An unknown method is echoed in the error text.
  return failure(*id, -32601, "Method not found: " + std::string(*method));
}

std::string MCPServer::oversizedLineResponse() {
  return failure(JSONValue(), -32600, "Request too large");
}

JSONValue MCPServer::initialize(const JSONValue &params) const {
  std::string_view negotiated = latestProtocolVersion;
  // A requested version on the list is echoed back; an unlisted version or a non-string value
  // leaves latestProtocolVersion.
  if (const JSONValue *requested = params["protocolVersion"]) {
    if (const std::optional<std::string_view> text = requested->stringValue()) {
      for (std::string_view supported : supportedProtocolVersions)
        if (*text == supported)
          negotiated = supported;
    }
  }

  if (const JSONValue *clientInfo = params["clientInfo"]) {
    const JSONValue *title = (*clientInfo)["title"];
    const JSONValue *name = (*clientInfo)["name"];
    // The client's title is preferred; name is used only when title is absent or not text. If
    // neither is text, nothing is recorded.
    std::optional<std::string_view> client = title ? title->stringValue() : std::nullopt;
    if (!client && name)
      client = name->stringValue();
    if (client)
      toolbox_.recordConnection(*client);
  }

  return JSONValue::object({
      {"protocolVersion", negotiated},
      {"capabilities", JSONValue::object({{"tools", JSONValue::object()}})},
      {"serverInfo",
       JSONValue::object({{"name", "kestrova"}, {"title", "Kestrova"}, {"version", version_}})},
      {"instructions", instructions},
  });
}

JSONValue MCPServer::call(std::string_view name, const JSONValue &arguments,
                          const ToolProgress &progress) const {
  try {
    JSONValue result = toolbox_.result(name, arguments, progress);
    // The result goes out twice: as pretty-printed text content and as the object itself in
    // structuredContent.
    std::string text = result.serialized(/*pretty=*/true);
    return JSONValue::object(
        {{"content",
          JSONValue::array({JSONValue::object({{"type", "text"}, {"text", std::move(text)}})})},
         {"structuredContent", std::move(result)},
         {"isError", false}});
  } catch (const MediaToolError &error) {
    return toolError(error.message());
  } catch (const std::exception &error) {
    // Every other standard exception is still answered as a tool result, prefixed so the agent can
    // tell it from a worded failure.
    return toolError("Unexpected error: " + std::string(error.what()));
  }
}

} // namespace kestrova
