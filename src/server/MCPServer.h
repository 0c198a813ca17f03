#pragma once

#include "kit/support/JSONValue.h"
#include "server/MCPToolbox.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

/// Turns one input line into at most one output line: the server side of the
/// Model Context Protocol over JSON-RPC 2.0. Keeps nothing between messages;
/// initialize is neither required nor remembered.
class MCPServer {
public:
  MCPServer(MCPToolbox toolbox, std::string version);

  /// The compact response line (without line feed), or nothing for a
  /// notification. Never fails: every fault becomes an error envelope or a
  /// tool result marked as an error.
  std::optional<std::string> response(std::string_view line) const;

  /// Receives a line the server writes before its answer (without its line
  /// feed).
  using NotificationSink = std::function<void(std::string_view line)>;

  /// response(line), and while a tool call whose request carries
  /// params._meta.progressToken runs, a notifications/progress line for each
  /// step the tool reports, written to `notify` before the answer. Without a
  /// token nothing else is written.
  std::optional<std::string> response(std::string_view line, const NotificationSink &notify) const;

  /// The answer to a line too long to be read (its id is unknown, so null):
  /// an invalid request.
  static std::string oversizedLineResponse();

  static constexpr std::string_view latestProtocolVersion = "2025-06-18";

private:
  JSONValue initialize(const JSONValue &params) const;
  JSONValue call(std::string_view name, const JSONValue &arguments,
                 const ToolProgress &progress) const;

  MCPToolbox toolbox_;
  std::string version_;
};

} // namespace kestrova
