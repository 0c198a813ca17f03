#include "server/MCPToolbox.h"
#include "server/MediaToolError.h"

namespace kestrova {

JSONValue MCPToolbox::prepareMedia(const JSONValue &) const {
  throw MediaToolError("prepare_media is not available in this build.");
}

} // namespace kestrova
