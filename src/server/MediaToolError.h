#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace kestrova {

/// A tool failure carrying one ready sentence for the agent. Every input error
/// of a tool and every GitHub or case-store failure reaches the agent this way.
class MediaToolError : public std::exception {
public:
  explicit MediaToolError(std::string message) : message_(std::move(message)) {}
  const std::string &message() const { return message_; }
  const char *what() const noexcept override { return message_.c_str(); }
  friend bool operator==(const MediaToolError &a, const MediaToolError &b) {
    return a.message_ == b.message_;
  }

private:
  std::string message_;
};

/// The tools' sentence for a file or folder of theirs that could not be
/// written, as on a full disk.
inline std::string writeFailureMessage(const std::filesystem::path &path) {
  return "Could not write to " + path.string();
}

} // namespace kestrova
