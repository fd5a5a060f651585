#pragma once
// Vectors of 32-bit floats as stored blobs: consecutive IEEE-754 floats in little-endian byte order,
// no header. A reader takes length / 4 elements and ignores the rest.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace murmory::platform {

inline std::vector<std::byte> encodeFloats(std::span<const float> vector) {
  std::vector<std::byte> bytes(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xFF);
  }
  return bytes;
}

inline std::vector<float> decodeFloats(std::span<const std::byte> bytes) {
  std::vector<float> vector(bytes.size() / 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
    vector[i] = std::bit_cast<float>(bits);
  }
  return vector;
}

}  // namespace murmory::platform
