#include "server/MCPToolbox.h"
#include "server/MediaToolError.h"

namespace kestrova {

JSONValue MCPToolbox::listGitHubAccounts(const JSONValue &) const {
  throw MediaToolError("list_github_accounts is not available in this build.");
}

} // namespace kestrova
