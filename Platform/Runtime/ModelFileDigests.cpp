#include "Platform/Runtime/ModelFileDigests.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "Platform/Runtime/Sha256.h"

namespace murmory::platform {

namespace {

// A file's digest for the identity it had when it was hashed.
struct Digest {
  ModelFileIdentity identity;
  std::string sha256;
};

struct Digests {
  std::mutex mutex;
  std::map<std::string, Digest> byPath;
};

Digests& digests() {
  static Digests instance;
  return instance;
}

std::string keyOf(const std::filesystem::path& file) { return file.lexically_normal().string(); }

std::optional<std::string> knownDigest(const std::filesystem::path& file, const ModelFileIdentity& identity) {
  auto& all = digests();
  std::lock_guard lock(all.mutex);
  const auto it = all.byPath.find(keyOf(file));
  if (it == all.byPath.end() || it->second.identity != identity) return std::nullopt;
  return it->second.sha256;
}

}  // namespace

std::optional<ModelFileIdentity> ModelFileIdentity::of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ModelFileIdentity{st.st_dev, st.st_ino, st.st_size,
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                           static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<bool> knownModelFileMatch(const std::filesystem::path& file, std::string_view sha256) {
  const auto identity = ModelFileIdentity::of(file);
  if (!identity) return std::nullopt;
  const auto digest = knownDigest(file, *identity);
  if (!digest) return std::nullopt;
  return *digest == sha256;
}

bool modelFileHashesTo(const std::filesystem::path& file, std::string_view sha256) {
  const auto before = ModelFileIdentity::of(file);
  if (!before) return false;
  if (const auto digest = knownDigest(file, *before)) return *digest == sha256;
  std::string digest;
  try {
    digest = Sha256::hexOfFile(file);
  } catch (const std::exception&) {
    return false;
  }
  // Read after the hash: a file rewritten meanwhile is hashed again next time.
  if (ModelFileIdentity::of(file) != before) return false;
  {
    auto& all = digests();
    std::lock_guard lock(all.mutex);
    all.byPath[keyOf(file)] = Digest{*before, digest};
  }
  return digest == sha256;
}

}  // namespace murmory::platform
