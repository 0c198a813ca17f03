#pragma once

#include "kit/support/Date.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

class JSONValue;

/// The last agent host that connected to a server on this cases folder, as
/// `agent-connection.json` records it for the review app.
struct EvidenceAgentConnection {
  /// Name of the MCP client.
  std::string client;
  Date connectedAt;

  friend bool operator==(const EvidenceAgentConnection &,
                         const EvidenceAgentConnection &) = default;
};

JSONValue toJSON(const EvidenceAgentConnection &connection);
/// Both keys are required; unknown keys are ignored.
bool fromJSON(const JSONValue &value, EvidenceAgentConnection &connection);

/// The compact JSON text of `agent-connection.json`.
std::string encodeAgentConnection(const EvidenceAgentConnection &connection);
/// The record in `agent-connection.json` text; absent when the text is not
/// JSON or does not hold a complete record, which callers treat as no
/// connection.
std::optional<EvidenceAgentConnection> decodeAgentConnection(std::string_view text);

} // namespace kestrova
