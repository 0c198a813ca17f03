#include "kit/support/Uuid.h"

#include "kit/support/Text.h"

#include <random>
#include <unistd.h>

namespace kestrova {

Uuid Uuid::random() {
  // random_device reads the kernel's generator; one engine per thread keeps
  // the cost of opening it out of tight loops. A forked child inherits the
  // engine's state, so it is seeded afresh in every process: two processes
  // sharing a cases folder must never draw the same case ids or revisions.
  auto seeded = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    return std::mt19937_64(seed);
  };
  thread_local std::mt19937_64 engine = seeded();
  thread_local pid_t engineProcess = ::getpid();
  if (pid_t process = ::getpid(); process != engineProcess) {
    engine = seeded();
    engineProcess = process;
  }
  Uuid uuid;
  for (size_t i = 0; i < 16; i += 8) {
    std::uint64_t word = engine();
    for (size_t j = 0; j < 8; ++j)
      uuid.bytes[i + j] = static_cast<std::uint8_t>(word >> (j * 8));
  }
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36)
    return std::nullopt;
  Uuid uuid;
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return std::nullopt;
      ++i;
      continue;
    }
    int high = hexDigitValue(text[i]);
    int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

static std::string format(const Uuid &uuid, const char *digits) {
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text += '-';
    text += digits[uuid.bytes[i] >> 4];
    text += digits[uuid.bytes[i] & 0xF];
  }
  return text;
}

std::string Uuid::lowercased() const { return format(*this, "0123456789abcdef"); }
std::string Uuid::uppercased() const { return format(*this, "0123456789ABCDEF"); }

} // namespace kestrova
