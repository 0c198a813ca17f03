// Any bytes as a pull request description, through every reader of media
// blocks: nothing crashes, whatever is read back is consistent with the
// description, and a block written after the description's own text is
// always found again, pending and then published.

#include "kit/github/GitHubCLIError.h"
#include "kit/github/PublicationBlock.h"
#include "kit/support/RegularExpression.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestrova::GitHubCLIError;
using kestrova::PublicationBlock;

// One fixed block whose markdown names each of its three references, so the find calls below
// always succeed.
const PublicationBlock block{std::string(64, 'a'),
                             {"./media/1-a.png", "./media/2-b.mov", "./media/3.gif"},
                             "| | Before | After |\n| --- | --- | --- |\n| Home | <img "
                             "src=\"./media/1-a.png\" width=300 /> | "
                             "./media/2-b.mov |\n\n<img src=\"./media/3.gif\" width=300 />"};

/// The reader's result, or nothing after a conflict; any other failure is a
/// finding.
template <typename Reader> auto read(Reader &&reader) -> std::optional<decltype(reader())> {
  // A conflict is an expected answer to a malformed description; any other GitHubCLIError code
  // aborts, and other exception types propagate out of the target.
  try {
    return reader();
  } catch (const GitHubCLIError &error) {
    if (error.code() != GitHubCLIError::Code::publicationConflict)
      std::abort();
    return std::nullopt;
  }
}

// Anchoring with \A and \z makes the whole text, not just part of it, match an asset address; the
// pattern is compiled once.
bool isAddress(std::string_view text) {
  static const kestrova::RegularExpression whole("\\A(?:" + PublicationBlock::assetPattern() +
                                                 ")\\z");
  return whole.matches(text);
}

void checkReaders(std::string_view description) {
  // The outer optional is empty after a conflict, the inner one when no pending block is found.
  if (auto pending = read([&] { return block.pending(description); }); pending && *pending) {
    const kestrova::TextRange range = (*pending)->range;
    // The range must lie inside the description and hold exactly one asset slot per reference.
    if (range.end() > description.size() || (*pending)->assets.size() != block.references.size())
      std::abort();
    std::string_view text = description.substr(range.offset, range.length);
    if (!text.starts_with(block.pendingStartMarker()) || !text.ends_with(block.endMarker()))
      std::abort();
    // An unfilled slot is nullopt; a filled one must be a complete address.
    for (const std::optional<std::string> &asset : (*pending)->assets)
      if (asset && !isAddress(*asset))
        std::abort();
  }
  if (auto published = read([&] { return block.published(description); });
      published && *published) {
    if ((*published)->size() != block.references.size())
      std::abort();
    for (const std::string &address : **published)
      if (!isAddress(address))
        std::abort();
  }
  (void)PublicationBlock::mentionsReferences(block.references, description);
  (void)PublicationBlock::hasUnmatchedAssets(description, block.references);
  (void)PublicationBlock::hasUnfinishedBlock(description);
  // Each scalar takes at least one byte, so the count can never exceed the byte length.
  if (PublicationBlock::scalarCount(description) > static_cast<std::int64_t>(description.size()))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char *>(data), size);
  // The readers are checked on the raw bytes here and again on the normalized text below.
  checkReaders(raw);

  // Normalizing must remove every carriage return and leave already normalized text unchanged.
  const std::string description = PublicationBlock::normalizedLineBreaks(raw);
  if (description.find('\r') != std::string::npos ||
      PublicationBlock::normalizedLineBreaks(description) != description)
    std::abort();
  checkReaders(description);

  // A description that holds no marker takes a block after its own text,
  // and the block reads back whole in both states.
  if (description.find("<!-- kestrova-media:") != std::string::npos)
    return 0;
  // An empty description takes no separator, so the block starts at offset 0; a description "ab"
  // puts it at offset 4.
  const std::string separator = description.empty() ? "" : "\n\n";
  const std::string staged = description + separator + block.staging();
  const std::optional<PublicationBlock::Pending> pending = block.pending(staged);
  // The pending block must cover exactly the appended staging text, up to the end.
  if (!pending || pending->range.offset != description.size() + separator.size() ||
      pending->range.end() != staged.size())
    std::abort();
  // A freshly staged block has no asset filled in yet.
  for (const std::optional<std::string> &asset : pending->assets)
    if (asset)
      std::abort();

  // Every reference in the markdown becomes the placeholder, giving the text a published block
  // carries.
  std::string finalMarkdown = block.markdown;
  for (const std::string &reference : block.references)
    finalMarkdown.replace(finalMarkdown.find(reference), reference.size(),
                          PublicationBlock::placeholderAsset());
  std::string published = staged;
  // Publishing replaces just the pending range with the final block, keeping the description
  // before it.
  published.replace(pending->range.offset, pending->range.length, block.final(finalMarkdown));
  const std::optional<std::vector<std::string>> addresses = block.published(published);
  // The published reader must return one placeholder per reference, in order.
  if (!addresses || *addresses != std::vector<std::string>(block.references.size(),
                                                           PublicationBlock::placeholderAsset()))
    std::abort();
  // Once published, no pending block may be found any more.
  if (block.pending(published))
    std::abort();
  return 0;
}
