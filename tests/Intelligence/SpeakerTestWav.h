#pragma once
// Writes small 16-bit mono WAV files (and broken ones) for the speaker tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace murmory::testing {

inline void appendLE(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A RIFF/WAVE file: `extraChunks` (already encoded) go between "fmt " and "data".
inline std::string wavBytes(const std::vector<std::int16_t>& samples, const std::string& extraChunks = {}) {
  std::string body = "WAVE";
  body += "fmt ";
  appendLE(body, 16, 4);
  appendLE(body, 1, 2);
  appendLE(body, 1, 2);
  appendLE(body, 16000, 4);
  appendLE(body, 32000, 4);
  appendLE(body, 2, 2);
  appendLE(body, 16, 2);
  body += extraChunks;
  body += "data";
  appendLE(body, static_cast<std::uint32_t>(samples.size() * 2), 4);
  for (auto s : samples) appendLE(body, static_cast<std::uint16_t>(s), 2);
  std::string file = "RIFF";
  appendLE(file, static_cast<std::uint32_t>(body.size()), 4);
  return file + body;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace murmory::testing
