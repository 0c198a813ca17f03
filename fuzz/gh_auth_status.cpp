// Any bytes as the account document of gh auth status: reading never
// crashes, and the entries read survive being written out and read again.

#include "kit/github/GitHubAccountDirectory.h"
#include "kit/support/JSONValue.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestrova;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::optional<std::vector<GitHubAuthStatusEntry>> entries =
      GitHubAccountDirectory::statusEntries(text, "github.com");
  // The host only chooses which entries are returned, never whether the
  // document is readable.
  if (entries.has_value() != GitHubAccountDirectory::statusEntries(text, "example.com").has_value())
    std::abort();
  if (!entries)
    return 0;
  JSONValue list = JSONValue::array();
  for (const GitHubAuthStatusEntry &entry : *entries) {
    JSONValue value = JSONValue::object(
        {{"state", entry.state}, {"active", entry.active}, {"login", entry.login}});
    if (entry.error)
      value.set("error", *entry.error);
    list.append(std::move(value));
  }
  JSONValue hosts = JSONValue::object();
  hosts.set("github.com", std::move(list));
  const std::string document = JSONValue::object({{"hosts", std::move(hosts)}}).serialized(false);
  std::optional<std::vector<GitHubAuthStatusEntry>> again =
      GitHubAccountDirectory::statusEntries(document, "github.com");
  if (!again || *again != *entries)
    std::abort();
  return 0;
}
