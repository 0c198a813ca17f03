// Any bytes as a case manifest (and as an agent connection record, the other
// file shared with the desktop application): reading never crashes, and
// whatever reads is written so that it reads back equal and writes the same
// text again.

#include "kit/model/EvidenceAgentConnection.h"
#include "kit/model/EvidenceCase.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  std::string_view text(reinterpret_cast<const char *>(data), size);

  if (std::optional<EvidenceCase> evidenceCase = decodeManifest(text)) {
    std::string written = encodeManifest(*evidenceCase);
    std::optional<EvidenceCase> again = decodeManifest(written);
    if (!again || !(*again == *evidenceCase) || encodeManifest(*again) != written)
      std::abort();
    // Pairing and its derived members hold for any readable case.
    std::size_t shown = 0;
    for (const EvidenceComparisonRow &row : evidenceCase->comparisonRows()) {
      if (!row.id())
        std::abort();
      shown += row.items().size();
    }
    if (shown < evidenceCase->evidence.size())
      std::abort();
  }

  if (std::optional<EvidenceAgentConnection> connection = decodeAgentConnection(text)) {
    std::string written = encodeAgentConnection(*connection);
    std::optional<EvidenceAgentConnection> again = decodeAgentConnection(written);
    if (!again || !(*again == *connection) || encodeAgentConnection(*again) != written)
      std::abort();
  }
  return 0;
}
