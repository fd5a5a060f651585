#pragma once
// Embedding vectors as the database stores them: the platform's float blobs (consecutive 32-bit
// IEEE-754 floats in little-endian byte order, no header).
#include <cstddef>
#include <span>
#include <vector>

#include "Platform/FloatBlob.h"

namespace murmory::db {

inline std::vector<std::byte> encodeEmbedding(std::span<const float> vector) { return platform::encodeFloats(vector); }
inline std::vector<float> decodeEmbedding(std::span<const std::byte> bytes) { return platform::decodeFloats(bytes); }

}  // namespace murmory::db
