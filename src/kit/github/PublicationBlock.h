#pragma once

#include "kit/github/GitHubCLIError.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// A stretch of a pull request description, in bytes.
struct TextRange {
  size_t offset = 0;
  size_t length = 0;

  size_t end() const { return offset + length; }
  friend bool operator==(const TextRange &, const TextRange &) = default;
};

struct PublicationState;

/// One publication as it lives in a pull request description: a media block
/// between two HTML comment markers that carry the publication's id. The
/// block is first written pending (one local image line per file, which the
/// GitHub CLI rewrites into the file's asset address as it attaches it) and
/// then rewritten into its published form (the Markdown with the addresses).
/// Because the markers are in the description itself, a later call finds the
/// block again, sees which files were attached and finishes or confirms it.
///
/// Everything here is a pure function of texts. The readers search for line
/// feeds: descriptions read from GitHub must have their CR LF and lone CR
/// turned into LF first (normalizedLineBreaks). A reader that finds a block
/// it cannot trust fails with GitHubCLIError publicationConflict.
struct PublicationBlock {
  /// The upload's fingerprint: 64 lower-case hex digits.
  std::string id;
  /// The local references of the upload's files, in file order.
  std::vector<std::string> references;
  /// The upload's Markdown, holding each reference once, in order.
  std::string markdown;

  /// The most Unicode scalars GitHub keeps in a description.
  static constexpr std::int64_t descriptionLimit = 65536;

  std::string pendingStartMarker() const;
  std::string publishedStartMarker() const;
  std::string endMarker() const;

  /// The pending block: its start marker, one "![](reference)" line per file
  /// and the end marker, with an empty line between each two.
  std::string staging() const;
  /// The published block around `finalMarkdown`, one line feed between the
  /// parts.
  std::string final(std::string_view finalMarkdown) const;

  struct Found {
    /// From the start marker to the end of the end marker (the line feed
    /// after it, if any, stays outside).
    TextRange range;
    /// The text between the start marker's line and the end marker's line.
    std::string_view inner;
  };
  /// The block of this id that begins with `start`, or nothing when the
  /// description has none or has it in the other state (`otherStart`). A
  /// marker that does not stand on a line of its own, an end marker before
  /// the start or missing, both states at once, or a second start or end
  /// after the block is a conflict.
  std::optional<Found> block(std::string_view start, std::string_view otherStart,
                             std::string_view description) const;

  struct Pending {
    TextRange range;
    /// One per reference: the asset address GitHub put there, or nothing
    /// while the file has not been attached.
    std::vector<std::optional<std::string>> assets;
    friend bool operator==(const Pending &, const Pending &) = default;
  };
  /// The pending block of this id and the addresses it holds so far. A line
  /// must be the file's local image line, or its address bare, as an image
  /// or as a link; anything else, or another number of lines than files, is
  /// a conflict.
  std::optional<Pending> pending(std::string_view description) const;

  /// The addresses of the published block of this id, one per reference.
  /// The block verifies only when its inner text is exactly the Markdown
  /// with each reference replaced by some asset address; otherwise conflict.
  std::optional<std::vector<std::string>> published(std::string_view description) const;

  /// What `description` holds of this publication, as one named state; a
  /// block that a reader above refuses is `conflicting` with its rule
  /// instead of an error.
  PublicationState state(std::string_view description) const;

  /// Whether the description already mentions one of the references' paths
  /// (without the leading "./"), also percent-escaped or with backslashes:
  /// the GitHub CLI would rewrite such a mention too.
  static bool mentionsReferences(const std::vector<std::string> &references,
                                 std::string_view description);

  /// Whether `after` (the text following a pending block) holds a line that
  /// the GitHub CLI may have written for one of the files of `references`
  /// that are still missing: a bare address while a video is missing, or an
  /// image line named after a missing image. Such a stray upload means the
  /// CLI did not find the block's line to replace.
  static bool hasUnmatchedAssets(std::string_view after,
                                 const std::vector<std::string> &references);

  /// Whether every address present in `before` is present and equal at the
  /// same position of `after`.
  static bool preservesAssets(const std::vector<std::optional<std::string>> &before,
                              const std::vector<std::optional<std::string>> &after);

  /// Fails with descriptionTooLong(descriptionLimit) above the limit.
  static void validateDescription(std::string_view description);
  /// The length GitHub measures: Unicode scalars.
  static std::int64_t scalarCount(std::string_view text);

  /// Whether the description holds, on a line of its own, the pending start
  /// marker of any publication (or a start marker of an older form).
  static bool hasUnfinishedBlock(std::string_view description);

  /// An asset address on the GitHub host:
  /// https://HOST/user-attachments/assets/UUID.
  static std::string assetPattern();
  /// An address as long as every real one, for length estimates.
  static std::string placeholderAsset();

  /// `description` with every CR LF pair and lone CR turned into LF, the
  /// line breaks the readers look for. GitHub keeps a description saved
  /// from a browser with CR LF.
  static std::string normalizedLineBreaks(std::string_view description);
};

/// What a pull request description holds of one publication.
struct PublicationState {
  enum class Kind {
    /// No block of this publication.
    absent,
    /// Its pending block, with some files not attached yet.
    pending,
    /// Its pending block with an address for every file: only the final
    /// edit is left.
    complete,
    /// Its published block.
    published,
    /// A block that cannot be trusted; `conflict` says which rule it broke.
    conflicting,
  };
  Kind kind = Kind::absent;
  /// The pending block (pending and complete).
  std::optional<PublicationBlock::Pending> pending;
  /// One address per file (complete and published).
  std::vector<std::string> addresses;
  /// The broken rule (conflicting).
  PublicationConflict conflict{};
};

} // namespace kestrova
