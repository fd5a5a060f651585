#include "Platform/RandomId.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace murmory::platform {

namespace {

void fillRandom(std::uint8_t* bytes, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(bytes + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
}

void appendHex(std::string& out, std::uint8_t byte, const char* digits) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

}  // namespace

std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  fillRandom(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    appendHex(text, bytes[i], "0123456789ABCDEF");
  }
  return text;
}

std::string randomHex(std::size_t bytes) {
  std::string random(bytes, '\0');
  fillRandom(reinterpret_cast<std::uint8_t*>(random.data()), random.size());
  std::string text;
  text.reserve(2 * bytes);
  for (unsigned char byte : random) appendHex(text, byte, "0123456789abcdef");
  return text;
}

}  // namespace murmory::platform
