#include "app/MediaCaching.h"

namespace kestrova {

namespace {

std::string storedName(const EvidenceFile &file) {
  return file.id.lowercased() + "." + file.fileExtension;
}

} // namespace

std::string mediaAddress(const Uuid &caseID, const EvidenceFile &file) {
  return "/media/" + caseID.lowercased() + "/" + storedName(file) + "?sha256=" + file.sha256;
}

std::string renditionAddress(const Uuid &caseID, const EvidenceFile &file, int width) {
  return "/renditions/" + caseID.lowercased() + "/" + std::to_string(width) + "/" +
         storedName(file) + "?sha256=" + file.sha256;
}

std::string entityTag(const EvidenceFile &file, int width) {
  return "\"" + file.sha256 + (width ? "-" + std::to_string(width) : std::string()) + "\"";
}

} // namespace kestrova
