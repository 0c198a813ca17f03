/*
 * Computes SHA-256 through OpenSSL's EVP digest interface: a Sha256 owns one context, which the
 * constructor initialises, update feeds and finish closes. The file functions stream a file
 * through it in chunkSize reads and check for cancellation between chunks, and hex turns the 32
 * digest bytes into text.
 */
#include "kit/support/Sha256.h"

#include "kit/support/Cancellation.h"
#include "kit/support/FileDescriptor.h"
#include "kit/support/RetryAfterSignal.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace kestrova {

struct Sha256::Context {
  EVP_MD_CTX *context = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->context = EVP_MD_CTX_new();
  if (!context_->context)
    throw std::bad_alloc();
  // When init fails, the destructor does not run, so the context is freed here before the throw.
  if (EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_->context);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_->context); }

void Sha256::update(const void *bytes, std::size_t count) {
  // A zero count never reaches OpenSSL, so an empty run with a null pointer is allowed.
  if (count > 0 && EVP_DigestUpdate(context_->context, bytes, count) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->context, digest.data(), &length) != 1 || length != digest.size())
    throw std::runtime_error("SHA-256 finish failed");
  return digest;
}

std::string Sha256::hex(const Digest &digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // High nibble first: byte 0x3a gives "3" then "a".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

Sha256::Digest sha256DigestBytes(const std::filesystem::path &file,
                                 const std::stop_token &cancellation) {
  FileDescriptor descriptor = FileDescriptor::openRegularFile(file, "digest");
  // The kernel reads ahead further when it knows the whole file follows.
  (void)posix_fadvise(descriptor.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::uint8_t> buffer(Sha256::chunkSize);
  Sha256 hasher;
  for (;;) {
    ssize_t count = retryAfterSignal(-1, ::read, descriptor.get(), buffer.data(), buffer.size());
    if (count < 0)
      throwSystemError("digest", file);
    if (count == 0)
      break;
    // Checked after a chunk is read but before it is hashed, so a stop throws instead of returning
    // a digest of part of the file.
    throwIfCancelled(cancellation);
    hasher.update(buffer.data(), static_cast<std::size_t>(count));
  }
  return hasher.finish();
}

std::string sha256Digest(const std::filesystem::path &file, const std::stop_token &cancellation) {
  return Sha256::hex(sha256DigestBytes(file, cancellation));
}

} // namespace kestrova
