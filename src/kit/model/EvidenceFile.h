#pragma once

#include "kit/support/Uuid.h"

#include <cstdint>
#include <string>

namespace kestrova {

class JSONValue;

/// One stored media file of a case, `media/<id>.<fileExtension>` in the case
/// folder. Every copy gets a fresh id, so a file never changes once recorded.
struct EvidenceFile {
  Uuid id;
  /// Extension of the stored copy, lower case, without the dot.
  std::string fileExtension;
  /// Last path component of the file that was copied in.
  std::string originalName;
  std::int64_t byteCount = 0;
  /// SHA-256 of the stored copy, 64 lower-case hex digits.
  std::string sha256;

  /// The stored copy's name in the case's media folder.
  std::string storedName() const { return id.lowercased() + "." + fileExtension; }

  friend bool operator==(const EvidenceFile &, const EvidenceFile &) = default;
};

JSONValue toJSON(const EvidenceFile &file);
/// Fails unless all five keys hold values of the right type and form.
bool fromJSON(const JSONValue &value, EvidenceFile &file);

} // namespace kestrova
