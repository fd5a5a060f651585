#pragma once
// Whether a model file's content is what its digest says, hashed once for each identity the file
// has: its device, inode, size, and change and modification times, which any rewrite or replacement
// changes. Asked again while the file is unchanged, nothing is read; a rewritten or replaced file is
// hashed again. A file that changed while it was hashed is not remembered.
//
// What a hash found is also kept on disk, in a record beside the manifest of the model folder that
// holds the file (".murmory-digests.json", written atomically, 0600), so a later process reads no
// model byte to verify an unchanged file. Only folders with a manifest get a record (never a folder
// that is not the product's, such as a shared hub cache), and a record that is not a regular file of
// the user's that only they may write, or that does not parse, is ignored: its files are hashed.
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

// The record's file name inside a model folder.
inline constexpr std::string_view modelDigestRecordFileName = ".murmory-digests.json";

// True when `file` is a regular file whose SHA-256 is `sha256` (lower-case hexadecimal); false for
// any other file, a missing one, or one that cannot be read.
bool modelFileHashesTo(const std::filesystem::path& file, std::string_view sha256);
// What modelFileHashesTo found for `file` as it is now, in this process or in the record beside it;
// none when it was not hashed in this identity. Reads no model content.
std::optional<bool> knownModelFileMatch(const std::filesystem::path& file, std::string_view sha256);

// Forgets what this process found and read, as a new process would start. For tests.
void forgetModelFileDigestsForTesting();
// How many files this process has hashed. For tests.
std::uint64_t modelFileHashCountForTesting();

}  // namespace murmory::platform
