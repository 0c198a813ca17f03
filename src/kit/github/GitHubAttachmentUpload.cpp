#include "kit/github/GitHubAttachmentUpload.h"

#include "kit/github/GitHubCLIError.h"
#include "kit/support/Cancellation.h"
#include "kit/support/Sha256.h"
#include "kit/support/Text.h"
#include "kit/support/Unicode.h"

#include <algorithm>
#include <string>

namespace kestrova {

namespace {
template <size_t N>
bool containsLowercased(const std::array<std::string_view, N> &set, std::string_view extension) {
  return std::find(set.begin(), set.end(), asciiLowercased(extension)) != set.end();
}
} // namespace

bool GitHubAttachmentUpload::isVideoExtension(std::string_view extension) {
  return containsLowercased(videoExtensions, extension);
}

bool GitHubAttachmentUpload::isImageExtension(std::string_view extension) {
  return containsLowercased(imageExtensions, extension);
}

namespace {

/// The reference's middle part for one file name stem.
std::string slug(std::string_view stem) {
  // One "-" per user-perceived character that is not an ASCII letter or
  // digit: an accented letter made of a letter and a combining mark, or a CR
  // LF pair, becomes a single "-".
  std::string replaced;
  for (std::string_view character : graphemeClusters(stem))
    replaced += character.size() == 1 && isASCIIAlphanumeric(character[0])
                    ? asciiLowercased(character[0])
                    : '-';

  std::vector<std::string_view> pieces;
  std::string_view rest = replaced;
  while (!rest.empty()) {
    const size_t dash = rest.find('-');
    std::string_view piece = rest.substr(0, dash);
    if (!piece.empty())
      pieces.push_back(piece);
    if (dash == std::string_view::npos)
      break;
    rest.remove_prefix(dash + 1);
  }
  // Numbering that people put in front of names ("01_login",
  // "3-before-home") would only repeat the reference's own number.
  auto firstWord = std::find_if(pieces.begin(), pieces.end(), [](std::string_view piece) {
    return !std::all_of(piece.begin(), piece.end(), isASCIIDigit);
  });
  std::string joined;
  for (auto piece = firstWord; piece != pieces.end(); ++piece) {
    if (!joined.empty())
      joined += '-';
    joined += *piece;
  }
  return joined.substr(0, 40);
}

} // namespace

int GitHubAttachmentUpload::fileSizeLimitMiB(std::string_view extension) {
  return isVideoExtension(extension) ? 100 : 10;
}

std::vector<std::string>
GitHubAttachmentUpload::paths(const std::vector<std::filesystem::path> &files) {
  std::vector<std::string> references;
  references.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = slug(files[i].filename().stem().string());
    references.push_back("./media/" + std::to_string(i + 1) + (name.empty() ? "" : "-" + name) +
                         "." + lowercasedExtension(files[i]));
  }
  return references;
}

GitHubAttachmentUpload::GitHubAttachmentUpload(GitHubPullRequestTarget target,
                                               std::vector<std::filesystem::path> files,
                                               std::string_view markdown)
    : target_(std::move(target)), files_(std::move(files)),
      markdown_(trimmingWhitespaceAndNewlines(markdown)) {
  validate(files_, markdown_);
}

void GitHubAttachmentUpload::validate(const std::vector<std::filesystem::path> &files,
                                      std::string_view markdown) {
  const GitHubCLIError invalidFiles(GitHubCLIError::Code::invalidFiles);
  if (files.empty() || markdown.empty())
    throw invalidFiles;
  // The Markdown goes into the description between markers of this prefix;
  // a marker inside it would make the block unreadable.
  if (markdown.find(markerPrefix) != std::string_view::npos)
    throw invalidFiles;
  if (files.size() > static_cast<size_t>(maximumFileCount))
    throw GitHubCLIError(GitHubCLIError::Code::tooManyFiles);
  // Paths are always local files here, so only the type is left to check.
  for (const std::filesystem::path &file : files)
    if (!isAcceptedExtension(lowercasedExtension(file)))
      throw GitHubCLIError(GitHubCLIError::Code::unsupportedMedia);

  // The GitHub CLI replaces each reference wherever it stands, and the
  // published block is verified by reading the addresses back in file
  // order: each reference must therefore occur once, in that order.
  size_t searchFrom = 0;
  for (const std::string &reference : paths(files)) {
    const size_t first = markdown.find(reference);
    if (first == std::string_view::npos ||
        markdown.find(reference, first + reference.size()) != std::string_view::npos ||
        first < searchFrom)
      throw invalidFiles;
    searchFrom = first + reference.size();
  }
}

std::string GitHubAttachmentUpload::fingerprint(const std::vector<std::filesystem::path> &files,
                                                const std::stop_token &cancellation) const {
  Sha256 hasher;
  const std::string address = asciiLowercased(target_.url());
  hasher.update(address.data(), address.size());
  const char separator = '\0';
  hasher.update(&separator, 1);
  hasher.update(markdown_.data(), markdown_.size());
  hasher.update(&separator, 1);
  for (const std::filesystem::path &file : files) {
    throwIfCancelled(cancellation);
    const std::filesystem::path resolved = std::filesystem::canonical(file);
    if (!std::filesystem::is_regular_file(std::filesystem::status(resolved)))
      throw GitHubCLIError(GitHubCLIError::Code::invalidFiles);
    const Sha256::Digest digest = sha256DigestBytes(resolved, cancellation);
    hasher.update(digest.data(), digest.size());
  }
  return Sha256::hex(hasher.finish());
}

} // namespace kestrova
