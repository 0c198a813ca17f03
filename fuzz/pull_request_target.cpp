// Any text as a pull request reference: parsing never crashes, and whatever
// parses names the same target again through its canonical URL and through
// the short form built from it.

#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubPullRequestTarget.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<kestrova::GitHubPullRequestTarget> parsed(std::string_view text) {
  try {
    return kestrova::GitHubPullRequestTarget::parse(text);
  } catch (const kestrova::GitHubCLIError &error) {
    if (error.code() != kestrova::GitHubCLIError::Code::invalidTarget)
      std::abort();
    return std::nullopt;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::optional<kestrova::GitHubPullRequestTarget> target = parsed(text);
  if (!target)
    return 0;
  if (target->number() < 1)
    std::abort();
  const std::string &repository = target->repository();
  if (repository.find('/') != repository.rfind('/') || repository.find('/') == std::string::npos)
    std::abort();
  for (char c : repository) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '.' || c == '-' || c == '/';
    if (!allowed)
      std::abort();
  }
  std::optional<kestrova::GitHubPullRequestTarget> again = parsed(target->url());
  if (!again || !(*again == *target))
    std::abort();
  again = parsed(repository + "#" + std::to_string(target->number()));
  if (!again || !(*again == *target) || again->owner() != target->owner())
    std::abort();
  return 0;
}
