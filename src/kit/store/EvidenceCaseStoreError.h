#pragma once

#include <array>
#include <cstddef>
#include <exception>

namespace kestrova {

/// The failures of the case store. Cases carry no payload; the tool layer
/// turns each into a sentence for the agent.
class EvidenceCaseStoreError : public std::exception {
public:
  enum class Code {
    /// The selected folder or the cases root is missing, not a directory or
    /// not usable.
    folderUnavailable,
    /// The folder-wide claim returned without running its work.
    coordinationFailed,
    /// A manifest is missing, unreadable, or names another id than its
    /// folder.
    invalidManifest,
    /// A case would be created with an empty title.
    invalidTitle,
    /// A source or stored media file is missing, of an unsupported type,
    /// empty or not what its extension says.
    invalidMedia,
    caseNotFound,
    evidenceNotFound,
    /// A requested pairing names no suitable item.
    invalidPair,
    /// A stored file no longer has its recorded digest.
    mediaChanged,
    /// The case changed since the caller read it.
    staleRevision,
    /// The case is archived, published or has a publication pending.
    readOnly,
    /// Approval without a complete before/after pair.
    comparisonRequired,
    /// Publication of a case that is not approved.
    requiresApproval,
    /// The pull request belongs to another repository than the case.
    wrongRepository,
    /// Another publication holds the case or the pull request.
    publicationBusy,
    /// A publication for another pull request than the pending one.
    differentPublicationTarget,
    /// Only an empty case folder may be removed, and this one is not (or is
    /// no folder).
    folderNotEmpty,
  };

  explicit EvidenceCaseStoreError(Code code) : code_(code) {}

  Code code() const { return code_; }
  /// The case name, for example "staleRevision".
  const char *what() const noexcept override { return name(code_); }

  static const char *name(Code code) noexcept {
    static constexpr std::array<const char *, 17> names = {
        "folderUnavailable", "coordinationFailed", "invalidManifest",  "invalidTitle",
        "invalidMedia",      "caseNotFound",       "evidenceNotFound", "invalidPair",
        "mediaChanged",      "staleRevision",      "readOnly",         "comparisonRequired",
        "requiresApproval",  "wrongRepository",    "publicationBusy",  "differentPublicationTarget",
        "folderNotEmpty",
    };
    return names[static_cast<std::size_t>(code)];
  }

  friend bool operator==(const EvidenceCaseStoreError &a, const EvidenceCaseStoreError &b) {
    return a.code_ == b.code_;
  }

private:
  Code code_;
};

} // namespace kestrova
