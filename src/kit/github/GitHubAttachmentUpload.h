#pragma once

#include "kit/github/GitHubPullRequestTarget.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// One publication request: a pull request, the local media files to attach
/// and the Markdown that shows them. Its static rules decide what GitHub
/// accepts as attachments; every upload that exists has passed them.
class GitHubAttachmentUpload {
public:
  /// An upload of `files` to `target` shown by `markdown`, which is trimmed
  /// of white space and line breaks at both ends first. Fails as validate()
  /// does on the trimmed Markdown.
  GitHubAttachmentUpload(GitHubPullRequestTarget target, std::vector<std::filesystem::path> files,
                         std::string_view markdown);

  const GitHubPullRequestTarget &target() const { return target_; }
  /// In the order of their references in the Markdown.
  const std::vector<std::filesystem::path> &files() const { return files_; }
  /// Never empty; uses each file's local reference exactly once, in order.
  const std::string &markdown() const { return markdown_; }

  /// Whether GitHub would take `files` as attachments shown by `markdown`
  /// (passed already trimmed). Fails with GitHubCLIError: invalidFiles for no
  /// files, empty Markdown, Markdown holding the media block marker prefix,
  /// or a local reference that is missing, repeated or out of file order;
  /// tooManyFiles above maximumFileCount; unsupportedMedia for an extension
  /// outside the accepted sets. Sizes are checked when files are staged.
  static void validate(const std::vector<std::filesystem::path> &files, std::string_view markdown);

  /// The publication's id: 64 lower-case hex digits of one SHA-256 over the
  /// target's address in lower case, the Markdown and the digest of each of
  /// `files` (normally the upload's own, or copies of them) in order. It
  /// ignores names, paths, times and the account, so a retry of the same
  /// publication finds its own block again. Fails with invalidFiles when a
  /// file (after following symbolic links) is not a regular file; file-system
  /// failures and CancellationError pass through.
  std::string fingerprint(const std::vector<std::filesystem::path> &files,
                          const std::stop_token &cancellation = {}) const;
  std::string fingerprint(const std::stop_token &cancellation = {}) const {
    return fingerprint(files_, cancellation);
  }

  /// The text every media block marker begins with; an upload's Markdown
  /// may not hold it.
  static constexpr std::string_view markerPrefix = "<!-- kestrova-media:";

  static constexpr int maximumFileCount = 50;
  static constexpr std::int64_t bytesPerMiB = 1048576;
  /// Lower-case extensions; compare a lower-cased extension against them.
  static constexpr std::array<std::string_view, 5> imageExtensions = {"png", "jpg", "jpeg", "gif",
                                                                      "webp"};
  static constexpr std::array<std::string_view, 3> videoExtensions = {"mp4", "mov", "webm"};

  /// Whether `extension` (any letter case, without the dot) is a video or an
  /// image attachment type.
  static bool isVideoExtension(std::string_view extension);
  static bool isImageExtension(std::string_view extension);
  static bool isAcceptedExtension(std::string_view extension) {
    return isImageExtension(extension) || isVideoExtension(extension);
  }

  /// The attachment size limit in MiB for a file name extension (any letter
  /// case): 100 for videos, 10 for everything else.
  static int fileSizeLimitMiB(std::string_view extension);

  /// The local reference of each file, in order: "./media/N-SLUG.EXT" with N
  /// the 1-based position, SLUG made of the ASCII letters and digits of the
  /// file name (at most 40 characters, leading numbers dropped, left out
  /// when empty) and EXT the lower-cased extension. The Markdown uses these
  /// until the files are attached; the number keeps them unique.
  static std::vector<std::string> paths(const std::vector<std::filesystem::path> &files);

private:
  GitHubPullRequestTarget target_;
  std::vector<std::filesystem::path> files_;
  std::string markdown_;
};

} // namespace kestrova
