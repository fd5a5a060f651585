#pragma once
// SHA-256 over data that arrives in pieces (downloads, model files), so no file is read twice or
// held in memory whole. Not thread-safe: one hasher per stream.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Error.h"

namespace murmory::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // A moved-from hasher may only be destroyed or assigned to.
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  // A hasher in the same state, so that one prefix's digest can go on two ways.
  Sha256 copy() const;

  void update(std::string_view bytes);
  // Adds the contents of `file`, read in pieces; throws FileError (notFound, io).
  void updateWithFile(const std::filesystem::path& file);
  // The digest of everything given so far; the hasher then starts over.
  std::array<std::uint8_t, 32> finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string finishHex();

  static std::string hex(std::string_view bytes);
  // Reads `file` in pieces; throws FileError (notFound, io) when it cannot be read.
  static std::string hexOfFile(const std::filesystem::path& file);

 private:
  void* context_;  // EVP_MD_CTX
};

// The git object id (SHA-1 of "blob <size>\0" and the content) of `file`, as the hub lists for
// files kept outside large-file storage; throws FileError when it cannot be read.
std::string gitBlobIdOfFile(const std::filesystem::path& file);

// True when `text` is exactly `digits` lower-case hexadecimal digits.
bool isLowerHex(std::string_view text, std::size_t digits);

}  // namespace murmory::platform
