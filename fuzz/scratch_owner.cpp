// Any text as the name of a folder in the working folder: telling its owner
// never crashes, and a name that names an owner is exactly what an
// owner-named scratch folder of that run would be called.

#include "kit/support/ScratchFolder.h"
#include "kit/support/Uuid.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char *>(data), size);
  const std::optional<kestrova::ProcessRun> run = kestrova::ScratchFolder::owner(name, "case-");
  if (!run)
    return 0;
  if (run->processIdentifier < 1 || name.size() < 37)
    std::abort();
  const std::string_view uuid = name.substr(name.size() - 36);
  const std::optional<kestrova::Uuid> id = kestrova::Uuid::parse(uuid);
  if (!id || id->uppercased() != uuid)
    std::abort();
  if ("case-" + run->name() + "-" + std::string(uuid) != name)
    std::abort();
  return 0;
}
