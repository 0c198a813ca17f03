// Any bytes as a case manifest (and as an agent connection record, the other
// file shared with the desktop application): reading never crashes, and
// whatever reads is written so that it reads back equal and writes the same
// text again.

#include "kit/model/EvidenceAgentConnection.h"
#include "kit/model/EvidenceCase.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  std::string_view text(reinterpret_cast<const char *>(data), size);

  if (std::optional<EvidenceCase> evidenceCase = decodeManifest(text)) {
    std::string written = encodeManifest(*evidenceCase);
    std::optional<EvidenceCase> again = decodeManifest(written);
    if (!again || !(*again == *evidenceCase) || encodeManifest(*again) != written)
      std::abort();
    // Every row has an item, and, as long as item ids are unique (pairing
    // tells items apart by id), every item is shown in at least one row.
    std::set<Uuid> ids;
    for (const EvidenceItem &item : evidenceCase->evidence)
      ids.insert(item.id);
    std::set<Uuid> shown;
    for (const EvidenceComparisonRow &row : evidenceCase->comparisonRows()) {
      if (!row.id())
        std::abort();
      for (const EvidenceItem &item : row.items())
        shown.insert(item.id);
    }
    if (ids.size() == evidenceCase->evidence.size() && shown != ids)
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
