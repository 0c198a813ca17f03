/*
 * Builds the stored file and rendition addresses, each carrying the recorded digest as a query,
 * and entity tags that tell a file's own bytes from each rendition's.
 */
#include "app/MediaCaching.h"

#include "app/AppRoutes.h"

namespace kestrova {

std::string mediaAddress(const Uuid &caseID, const EvidenceFile &file) {
  return address<RouteName::media>(caseID, file.storedName()) + "?sha256=" + file.sha256;
}

std::string renditionAddress(const Uuid &caseID, const EvidenceFile &file, int width) {
  return address<RouteName::rendition>(caseID, width, file.storedName()) + "?sha256=" + file.sha256;
}

std::string entityTag(const EvidenceFile &file, int width) {
  // For a digest abc, width 640 gives the quoted tag "abc-640", and width 0 gives "abc".
  return "\"" + file.sha256 + (width ? "-" + std::to_string(width) : std::string()) + "\"";
}

} // namespace kestrova
