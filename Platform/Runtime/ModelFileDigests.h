#pragma once
// Whether a model file's content is what its digest says, hashed once for each identity the file
// has: its device, inode, size, and change and modification times, which any rewrite or replacement
// changes. Asked again while the file is unchanged, nothing is read; a rewritten or replaced file is
// hashed again. A file that changed while it was hashed is not remembered.
//
// Process-wide and thread-safe. Hashing runs on the calling thread and takes seconds for a large
// model: callers on the main loop ask knownModelFileMatch() or offload.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace murmory::platform {

struct ModelFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;   // nanoseconds
  bool operator==(const ModelFileIdentity&) const = default;

  // A regular file's identity (a link is not followed); none for anything else.
  static std::optional<ModelFileIdentity> of(const std::filesystem::path& path);
};

// True when `file` is a regular file whose SHA-256 is `sha256` (lower-case hexadecimal); false for
// any other file, a missing one, or one that cannot be read.
bool modelFileHashesTo(const std::filesystem::path& file, std::string_view sha256);
// What modelFileHashesTo found for `file` as it is now; none when it was not hashed in this
// identity. Reads no content.
std::optional<bool> knownModelFileMatch(const std::filesystem::path& file, std::string_view sha256);

}  // namespace murmory::platform
