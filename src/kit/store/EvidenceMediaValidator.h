#pragma once

#include "kit/model/EvidenceEnumerations.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

namespace kestrova {

/// The kind of evidence a file name extension stands for, or absent when the
/// extension is not one of media. The extension is compared exactly, without
/// the dot: callers lower-case it first.
std::optional<EvidenceKind> kind(std::string_view extension);

/// Proves from a file's bytes that it really is what its kind says, before it
/// becomes part of a case.
namespace EvidenceMediaValidator {

/// Succeeds when the file at `file` holds media of `kind`; fails with
/// `EvidenceCaseStoreError` `invalidMedia` otherwise.
///
/// An image must hold exactly one image (an animated GIF or a multi-page TIFF
/// is refused) that decodes into a small thumbnail. A movie must have, among
/// its top-level ISO base media boxes and before any malformed box header,
/// both a non-empty "moov" and a non-empty "mdat" box; only the box headers
/// are read, so the cost grows with the number of boxes, not the file size.
/// The walk looks at the first `byteCount` bytes only (the size the caller
/// read from the file system). Open and read errors of the walk are thrown as
/// std::filesystem::filesystem_error; a stop requested through
/// `cancellation` ends the walk before the next box with CancellationError.
void validate(const std::filesystem::path &file, EvidenceKind kind, std::int64_t byteCount,
              const std::stop_token &cancellation = {});

} // namespace EvidenceMediaValidator

} // namespace kestrova
