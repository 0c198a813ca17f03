/*
 * Reads a whole file in binary mode into one string, answering absent when the file cannot be
 * opened or the stream reports itself bad.
 */
#include "kit/support/FileContents.h"

#include <fstream>
#include <iterator>

namespace kestrova {

std::optional<std::string> fileContents(const std::filesystem::path &path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream)
    return std::nullopt;
  std::string contents((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad())
    return std::nullopt;
  return contents;
}

} // namespace kestrova
