// Whole input lines into the server: never a crash, and every answer is one
// compact JSON object on one line.

#include "kit/github/GitHubCLIError.h"
#include "server/MCPServer.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

// gh is never run while fuzzing.
class UnavailableRunner : public kestrova::GitHubCommandRunning {
public:
  kestrova::GitHubCommandOutput
  output(const std::vector<std::string> &, const std::optional<std::string> &,
         const std::optional<std::filesystem::path> &) const override {
    throw kestrova::GitHubCLIError(kestrova::GitHubCLIError::Code::cliUnavailable);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  static const MCPServer server(
      MCPToolbox(std::make_shared<UnavailableRunner>(), "/nonexistent/kestrova-fuzz", std::nullopt),
      "1.0.0");
  std::string_view line(reinterpret_cast<const char *>(data), size);
  std::optional<std::string> answer = server.response(line);
  if (!answer)
    return 0;
  if (answer->find('\n') != std::string::npos)
    std::abort();
  std::optional<JSONValue> decoded = JSONValue::decode(*answer);
  if (!decoded || decoded->kind() != JSONValue::Kind::object || !(*decoded)["jsonrpc"])
    std::abort();
  return 0;
}
