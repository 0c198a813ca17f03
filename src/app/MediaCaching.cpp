#include "app/MediaCaching.h"

namespace kestrova {

namespace {

std::string storedName(const EvidenceFile &file) {
  return file.id.lowercased() + "." + file.fileExtension;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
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

bool namesEntityTag(std::string_view ifNoneMatch, std::string_view tag) {
  if (trimmed(ifNoneMatch) == "*")
    return true;
  // Tags are quoted and hold no comma, so the list splits at commas.
  while (!ifNoneMatch.empty()) {
    std::size_t comma = ifNoneMatch.find(',');
    std::string_view candidate = trimmed(ifNoneMatch.substr(0, comma));
    if (candidate.starts_with("W/"))
      candidate.remove_prefix(2);
    if (!candidate.empty() && candidate == tag)
      return true;
    if (comma == std::string_view::npos)
      break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

} // namespace kestrova
