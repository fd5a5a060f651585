#pragma once
// Embedding vectors as the database stores them: consecutive 32-bit IEEE-754 floats in
// little-endian byte order, no header. A reader takes length / 4 elements and ignores the rest.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace murmory::db {

inline std::vector<std::byte> encodeEmbedding(std::span<const float> vector) {
  std::vector<std::byte> bytes(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xFF);
  }
  return bytes;
}

inline std::vector<float> decodeEmbedding(std::span<const std::byte> bytes) {
  std::vector<float> vector(bytes.size() / 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
    vector[i] = std::bit_cast<float>(bits);
  }
  return vector;
}

}  // namespace murmory::db
