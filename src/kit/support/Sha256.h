#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

namespace kestrova {

/// A streaming SHA-256 (FIPS 180-4) hasher. Feed it any number of byte runs,
/// then take the 32-byte digest once.
class Sha256 {
public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  void update(const void *bytes, std::size_t count);
  /// The digest of everything fed so far. The hasher is spent afterwards.
  Digest finish();

  /// The digest as 64 lower-case hex digits.
  static std::string hex(const Digest &digest);

  /// Files are read in chunks of this size, so a large video is never held in
  /// memory whole.
  static constexpr std::size_t chunkSize = 262144;

private:
  struct Context;
  std::unique_ptr<Context> context_;
};

/// The SHA-256 of a file's content, read in `Sha256::chunkSize` chunks.
/// Open and read failures are thrown as std::filesystem::filesystem_error
/// with the system's error number; a stop requested through `cancellation`
/// ends the loop before the next chunk with CancellationError.
Sha256::Digest sha256DigestBytes(const std::filesystem::path &file,
                                 const std::stop_token &cancellation = {});

/// `sha256DigestBytes` as 64 lower-case hex digits.
std::string sha256Digest(const std::filesystem::path &file,
                         const std::stop_token &cancellation = {});

} // namespace kestrova
