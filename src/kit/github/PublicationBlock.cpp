/*
 * Builds and reads the media blocks a publication keeps in a pull request description, framed by
 * HTML comment markers that carry the publication's id. staging and final write the pending and
 * published texts. block finds one state's block and throws a publicationConflict for any marker
 * layout it cannot trust. pending and published then parse the inner lines, and state runs both
 * readers and turns their conflicts into a value. The static helpers measure a description, detect
 * unfinished blocks and stray uploads, and turn CR line breaks into the LF the readers search for.
 */
#include "kit/github/PublicationBlock.h"

#include "kit/github/GitHubAttachmentUpload.h"
#include "kit/github/GitHubCLIError.h"
#include "kit/github/GitHubHost.h"
#include "kit/support/RegularExpression.h"
#include "kit/support/Text.h"
#include "kit/support/Unicode.h"

#include <algorithm>

namespace kestrova {

namespace {

constexpr size_t npos = std::string_view::npos;

// Every reader reports a broken rule through this throw; state catches it and returns
// Kind::conflicting with the rule instead.
[[noreturn]] void conflict(PublicationConflict rule) {
  throw GitHubCLIError::publicationConflict(rule);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != npos; }

/// The length of the line break that starts at `at`, or 0: LF, VT, FF, CR,
/// NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR, each on its own (a CR LF pair
/// is two breaks with an empty line between, and empty lines are dropped by
/// every caller).
size_t lineBreakLength(std::string_view text, size_t at) {
  // The multi-byte checks confirm the following bytes exist before reading them, so a sequence cut
  // off at the end of the text is not a break.
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte >= 0x0A && byte <= 0x0D)
    return 1;
  if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85)
    return 2;
  if (byte == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
       static_cast<unsigned char>(text[at + 2]) == 0xA9))
    return 3;
  return 0;
}

/// The non-empty lines of `text`, split at every line-break character.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t at = 0; at < text.size();) {
    // Example: "a\n\nb" breaks at index 1 (pushes "a", start 2) and at index 2 (at equals start,
    // so nothing is pushed), then the tail pushes "b", giving {"a", "b"}.
    if (const size_t length = lineBreakLength(text, at)) {
      if (at > start)
        lines.push_back(text.substr(start, at - start));
      at += length;
      start = at;
    } else {
      ++at;
    }
  }
  // The last line needs no break after it.
  if (start < text.size())
    lines.push_back(text.substr(start));
  return lines;
}

std::string_view trimmingHorizontalWhitespace(std::string_view line) {
  while (!line.empty()) {
    // A UTF-8 scalar takes at most four bytes, so decoding the first four is enough to see the
    // leading one.
    const UTF8Scalar first = utf8Scalars(line.substr(0, 4)).front();
    if (!isHorizontalWhitespace(first.value))
      break;
    line.remove_prefix(first.bytes.size());
  }
  while (!line.empty()) {
    // Steps back over at most three continuation bytes (10xxxxxx) to the lead byte of the last
    // scalar; if that tail does not decode to exactly one scalar, trimming stops there.
    size_t start = line.size() - 1;
    while (start > 0 && line.size() - start < 4 &&
           (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80)
      --start;
    const std::vector<UTF8Scalar> last = utf8Scalars(line.substr(start));
    if (last.size() != 1 || !isHorizontalWhitespace(last[0].value))
      break;
    line.remove_suffix(line.size() - start);
  }
  return line;
}

std::string extensionOf(std::string_view reference) {
  return lowercasedExtension(std::filesystem::path(std::string(reference)));
}

/// `text` with percent escapes decoded, or nothing when an escape is broken
/// or the bytes it gives are not UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      decoded += text[at];
      continue;
    }
    // An escape needs two characters after '%': "%4" at the end of the text, or "%", fails.
    if (at + 2 >= text.size())
      return std::nullopt;
    const int high = hexDigitValue(text[at + 1]), low = hexDigitValue(text[at + 2]);
    if (high < 0 || low < 0)
      return std::nullopt;
    // Example: "%41" gives 4 × 16 + 1 = 65, the byte 'A'.
    decoded += static_cast<char>(high * 16 + low);
    at += 2;
  }
  // Single escapes can produce a byte that is not UTF-8 on its own, such as "%FF", so the whole
  // result is checked once at the end.
  if (!isValidUTF8(decoded))
    return std::nullopt;
  return decoded;
}

} // namespace

std::string PublicationBlock::pendingStartMarker() const {
  return std::string(GitHubAttachmentUpload::markerPrefix) + id + ":pending -->";
}

std::string PublicationBlock::publishedStartMarker() const {
  return std::string(GitHubAttachmentUpload::markerPrefix) + id + ":published -->";
}

std::string PublicationBlock::endMarker() const {
  return std::string(GitHubAttachmentUpload::markerPrefix) + id + ":end -->";
}

// Example: for references {"./a.png"} the text is the start marker, an empty line, "![](./a.png)",
// an empty line and the end marker.
std::string PublicationBlock::staging() const {
  std::string text = pendingStartMarker();
  for (const std::string &reference : references)
    text += "\n\n![](" + reference + ")";
  return text + "\n\n" + endMarker();
}

std::string PublicationBlock::final(std::string_view finalMarkdown) const {
  return publishedStartMarker() + "\n" + std::string(finalMarkdown) + "\n" + endMarker();
}

std::optional<PublicationBlock::Found> PublicationBlock::block(std::string_view start,
                                                               std::string_view otherStart,
                                                               std::string_view description) const {
  const std::string end = endMarker();
  const std::string startLine = std::string(start) + "\n";
  const size_t startAt = description.find(startLine);
  // The start marker is not followed by a line feed anywhere; what else is present decides between
  // absent, the other state and a conflict.
  if (startAt == npos) {
    if (contains(description, start))
      conflict(PublicationConflict::malformedBlock); // a start marker that does not end its line
    if (!contains(description, end))
      return std::nullopt;
    // The other reader will find and judge that block, so this one reports nothing.
    if (contains(description, std::string(otherStart) + "\n"))
      return std::nullopt;                         // the block is there in its other state
    conflict(PublicationConflict::malformedBlock); // an end marker without a start
  }
  if (startAt > 0 && description[startAt - 1] != '\n')
    conflict(PublicationConflict::malformedBlock); // the start marker does not begin its line
  if (contains(description, otherStart))
    conflict(PublicationConflict::malformedBlock); // both states at once
  // An end marker ahead of the start means markers out of order.
  if (contains(description.substr(0, startAt), end))
    conflict(PublicationConflict::malformedBlock);
  const size_t innerStart = startAt + startLine.size();
  // The end marker must begin its own line after the start line, so at least one line feed
  // separates the two lines: "S\nE" is a conflict, while "S\n\nE" has an empty inner text.
  const size_t innerEnd = description.find("\n" + end, innerStart);
  if (innerEnd == npos)
    conflict(PublicationConflict::malformedBlock);
  // The 1 skips the line feed before the end marker. Example: innerEnd 50 and an end marker of 20
  // bytes give blockEnd 71.
  const size_t blockEnd = innerEnd + 1 + end.size();
  if (blockEnd < description.size() && description[blockEnd] != '\n')
    conflict(PublicationConflict::malformedBlock); // the end marker does not end its line
  const std::string_view inner = description.substr(innerStart, innerEnd - innerStart);
  const std::string_view after = description.substr(blockEnd);
  // A second start inside the block, or any start or end after it, makes the block ambiguous.
  if (contains(inner, start) || contains(after, start) || contains(after, end))
    conflict(PublicationConflict::malformedBlock);
  return Found{{startAt, blockEnd - startAt}, inner};
}

std::optional<PublicationBlock::Pending>
PublicationBlock::pending(std::string_view description) const {
  const std::optional<Found> found =
      block(pendingStartMarker(), publishedStartMarker(), description);
  if (!found)
    return std::nullopt;
  // Lines are trimmed and blank ones skipped, so the empty lines staging writes, and any spacing
  // the CLI adds, do not count.
  std::vector<std::string_view> lines;
  for (std::string_view line : nonEmptyLines(found->inner))
    if (std::string_view trimmed = trimmingHorizontalWhitespace(line); !trimmed.empty())
      lines.push_back(trimmed);
  // The block holds exactly one line per reference, matched by position.
  if (lines.size() != references.size())
    conflict(PublicationConflict::unexpectedPendingLine);

  const RegularExpression asset(assetPattern());
  Pending result{found->range, {}};
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The line is still the local image line staging wrote, so this file has not been attached
    // yet.
    if (line == "![](" + references[i] + ")") {
      result.assets.emplace_back();
      continue;
    }
    // Takes the first address in the line, then requires the whole line to be that address bare,
    // as an image or as a link.
    const std::optional<RegularExpression::Match> match = asset.firstMatch(line);
    if (!match)
      conflict(PublicationConflict::unexpectedPendingLine);
    const RegularExpression::Match::Range range = *match->groups[0];
    const std::string address(line.substr(range.offset, range.length));
    if (line != address && line != "![](" + address + ")" && line != "[](" + address + ")")
      conflict(PublicationConflict::unexpectedPendingLine);
    result.assets.emplace_back(address);
  }
  return result;
}

std::optional<std::vector<std::string>>
PublicationBlock::published(std::string_view description) const {
  const std::optional<Found> found =
      block(publishedStartMarker(), pendingStartMarker(), description);
  if (!found)
    return std::nullopt;
  // The inner text must be the Markdown with each reference replaced by an
  // address. Every address has one fixed length, so the walk below accepts
  // exactly what one pattern of the escaped Markdown pieces with an address
  // group in place of each reference, anchored at both ends, would; it is
  // walked rather than compiled because PCRE2 limits a compiled pattern to
  // 64 KiB, less than a long Markdown escaped.
  const RegularExpression assetHere("\\G(?:" + assetPattern() + ")");
  const std::string_view inner = found->inner;
  std::vector<std::string> addresses;
  // markdownAt walks the Markdown and innerAt walks the block's inner text in step; each reference
  // in the Markdown corresponds to one address in the inner text.
  size_t markdownAt = 0, innerAt = 0;
  for (const std::string &reference : references) {
    // Relies on the Markdown holding each reference once and in order: the search resumes just
    // past the previous reference.
    const size_t occurrence = markdown.find(reference, markdownAt);
    if (occurrence == npos)
      conflict(PublicationConflict::publishedTextChanged);
    const std::string_view piece =
        std::string_view(markdown).substr(markdownAt, occurrence - markdownAt);
    // Example: for the Markdown "see ![x](./a.png) end" and the reference "./a.png", the piece
    // "see ![x](" must stand literally at innerAt.
    if (inner.substr(innerAt, piece.size()) != piece)
      conflict(PublicationConflict::publishedTextChanged);
    innerAt += piece.size();
    // \G anchors the match at innerAt, so the address must follow the piece directly.
    const std::optional<RegularExpression::Match> match = assetHere.firstMatch(inner, innerAt);
    if (!match)
      conflict(PublicationConflict::publishedTextChanged);
    const size_t length = match->groups[0]->length;
    addresses.emplace_back(inner.substr(innerAt, length));
    innerAt += length;
    markdownAt = occurrence + reference.size();
  }
  // The text after the last reference, ") end" in the example, must end the inner text exactly.
  if (inner.substr(innerAt) != std::string_view(markdown).substr(markdownAt))
    conflict(PublicationConflict::publishedTextChanged);
  return addresses;
}

PublicationState PublicationBlock::state(std::string_view description) const {
  using Kind = PublicationState::Kind;
  PublicationState state;
  try {
    // The published form is tried first; pending is read only when there is no published block.
    if (std::optional<std::vector<std::string>> addresses = published(description)) {
      state.kind = Kind::published;
      state.addresses = std::move(*addresses);
      return state;
    }
    state.pending = pending(description);
  } catch (const GitHubCLIError &error) {
    // Errors without a conflict rule, such as a failure outside these rules, are not states and
    // propagate.
    if (!error.conflict())
      throw;
    state.kind = Kind::conflicting;
    state.conflict = *error.conflict();
    return state;
  }
  // Neither reader found a block: the state stays absent.
  if (!state.pending)
    return state;
  state.kind = Kind::complete;
  // Complete needs an address for every file; the first missing one makes it pending and drops the
  // addresses gathered so far.
  for (const std::optional<std::string> &asset : state.pending->assets) {
    if (!asset) {
      state.kind = Kind::pending;
      state.addresses.clear();
      break;
    }
    state.addresses.push_back(*asset);
  }
  return state;
}

bool PublicationBlock::mentionsReferences(const std::vector<std::string> &references,
                                          std::string_view description) {
  // Falls back to the raw text when decoding fails, then removes backslashes, so escaped and
  // unescaped mentions compare the same.
  std::string text = removingPercentEncoding(description).value_or(std::string(description));
  std::erase(text, '\\');
  return std::any_of(references.begin(), references.end(), [&](const std::string &reference) {
    // Skips the first two bytes of each reference, its leading "./", before searching.
    return contains(text,
                    std::string_view(reference).substr(std::min<size_t>(2, reference.size())));
  });
}

bool PublicationBlock::hasUnmatchedAssets(std::string_view after,
                                          const std::vector<std::string> &references) {
  bool videoPending = false;
  std::vector<std::string> imageNames;
  for (const std::string &reference : references) {
    const std::string extension = extensionOf(reference);
    // Videos are tracked by one flag, images by file stem; references with other extensions are
    // ignored.
    if (GitHubAttachmentUpload::isVideoExtension(extension))
      videoPending = true;
    else if (GitHubAttachmentUpload::isImageExtension(extension))
      imageNames.push_back(std::filesystem::path(reference).stem().string());
  }
  const RegularExpression asset(assetPattern());
  for (std::string_view line : nonEmptyLines(after)) {
    const std::optional<RegularExpression::Match> match = asset.firstMatch(line);
    if (!match)
      continue;
    const RegularExpression::Match::Range range = *match->groups[0];
    const std::string address(line.substr(range.offset, range.length));
    if (videoPending && line == address)
      return true;
    for (const std::string &name : imageNames)
      if (line == "![" + name + "](" + address + ")")
        return true;
  }
  return false;
}

bool PublicationBlock::preservesAssets(const std::vector<std::optional<std::string>> &before,
                                       const std::vector<std::optional<std::string>> &after) {
  if (before.size() != after.size())
    return false;
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] && after[i] != before[i])
      return false;
  return true;
}

std::int64_t PublicationBlock::scalarCount(std::string_view text) {
  // Malformed text is counted by decoding instead, since the lead-byte rule below does not hold
  // for it.
  if (!isValidUTF8(text))
    return static_cast<std::int64_t>(utf8Scalars(text).size());
  // In well-formed UTF-8 every scalar has exactly one byte that does not
  // continue another.
  return std::count_if(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

void PublicationBlock::validateDescription(std::string_view description) {
  // The limit itself is allowed: exactly 65536 scalars passes.
  if (scalarCount(description) > descriptionLimit)
    throw GitHubCLIError::descriptionTooLong(descriptionLimit);
}

bool PublicationBlock::hasUnfinishedBlock(std::string_view description) {
  // Any id made of hex digits and hyphens, and the state word "start" as
  // well as "pending": whatever looks like an unfinished block of this
  // program keeps others from writing beside it.
  static const RegularExpression unfinishedBlockPattern(
      "(?m)^<!-- kestrova-media:[0-9a-fA-F-]+:(?:pending|start) -->$");
  return unfinishedBlockPattern.matches(description);
}

std::string PublicationBlock::assetPattern() {
  std::string host;
  // Dots in the host are escaped so they match only a literal dot.
  for (char c : gitHubHost()) {
    if (c == '.')
      host += '\\';
    host += c;
  }
  // The UUID is 8-4-4-4-12 hex digits of either case, so every matched address has the same
  // length.
  return "https://" + host +
         "/user-attachments/assets/[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}";
}

std::string PublicationBlock::placeholderAsset() {
  // Its UUID has the 36-character form assetPattern requires, so its length equals that of any
  // real address.
  return "https://" + gitHubHost() +
         "/user-attachments/assets/00000000-0000-4000-8000-000000000000";
}

std::string PublicationBlock::normalizedLineBreaks(std::string_view description) {
  std::string text;
  text.reserve(description.size());
  for (size_t at = 0; at < description.size(); ++at) {
    // Example: "a\r\nb\rc" becomes "a\nb\nc": a CR LF pair yields one line feed, as does a lone
    // CR.
    if (description[at] != '\r') {
      text += description[at];
      continue;
    }
    text += '\n';
    if (at + 1 < description.size() && description[at + 1] == '\n')
      ++at;
  }
  return text;
}

} // namespace kestrova
