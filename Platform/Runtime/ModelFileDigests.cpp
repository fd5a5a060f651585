#include "Platform/Runtime/ModelFileDigests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Platform/FileUtil.h"
#include "Platform/Runtime/ModelFolderVerification.h"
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
  std::set<std::string> foldersRead;  // whose record this process has taken in
  std::mutex recordMutex;             // one rewrite of a record at a time, held apart from the lookups
  std::atomic<std::uint64_t> hashes = 0;
};

Digests& digests() {
  static Digests instance;
  return instance;
}

std::string keyOf(const std::filesystem::path& file) { return file.lexically_normal().string(); }

bool isDigestText(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A model folder is the product's when it holds a manifest; nothing is written anywhere else.
bool holdsManifest(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / modelManifestFileName, error));
}

// The record is trusted only as the user's own file that no one else may change: anyone who could
// write it could make a damaged model pass unread.
std::optional<nlohmann::json> readRecord(const std::filesystem::path& folder) {
  const auto path = folder / modelDigestRecordFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return std::nullopt;
  try {
    auto record = nlohmann::json::parse(readRegularFileNoFollow(path, 1u << 20));
    if (record.value("version", 0) != 1 || !record.contains("files") || !record["files"].is_object()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Digest> digestOf(const nlohmann::json& entry) {
  try {
    Digest digest{{static_cast<dev_t>(entry.at("device").get<std::uint64_t>()),
                   static_cast<ino_t>(entry.at("inode").get<std::uint64_t>()),
                   static_cast<off_t>(entry.at("size").get<std::int64_t>()), entry.at("modified").get<std::int64_t>(),
                   entry.at("changed").get<std::int64_t>()},
                  entry.at("sha256").get<std::string>()};
    if (!isDigestText(digest.sha256)) return std::nullopt;
    return digest;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// REQUIRES: all.mutex held. Takes in the record of `folder` once per process.
void readFolderRecordLocked(Digests& all, const std::filesystem::path& folder) {
  const auto key = keyOf(folder);
  if (!all.foldersRead.insert(key).second) return;
  const auto record = readRecord(folder);
  if (!record) return;
  for (const auto& [name, entry] : (*record)["files"].items()) {
    if (!isSafeRelativeFileName(name) || name.find('/') != std::string::npos) continue;
    const auto digest = digestOf(entry);
    // What this process hashed itself stays.
    if (digest) all.byPath.try_emplace(keyOf(folder / name), *digest);
  }
}

// Adds `file`'s digest to the record beside it. A record that cannot be written costs a hash at the
// next launch, nothing more.
void remember(const std::filesystem::path& file, const Digest& digest) {
  const auto folder = file.parent_path();
  if (!holdsManifest(folder)) return;
  auto record = readRecord(folder).value_or(nlohmann::json{{"version", 1}, {"files", nlohmann::json::object()}});
  record["files"][file.filename().string()] = {{"device", static_cast<std::uint64_t>(digest.identity.device)},
                                               {"inode", static_cast<std::uint64_t>(digest.identity.inode)},
                                               {"size", static_cast<std::int64_t>(digest.identity.size)},
                                               {"modified", digest.identity.modified},
                                               {"changed", digest.identity.changed},
                                               {"sha256", digest.sha256}};
  try {
    writeFileAtomically(folder / modelDigestRecordFileName, record.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  } catch (const std::exception&) {
  }
}

std::optional<std::string> knownDigest(const std::filesystem::path& file, const ModelFileIdentity& identity) {
  auto& all = digests();
  std::lock_guard lock(all.mutex);
  readFolderRecordLocked(all, file.parent_path());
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
    ++digests().hashes;
    digest = Sha256::hexOfFile(file);
  } catch (const std::exception&) {
    return false;
  }
  // Read after the hash: a file rewritten meanwhile is hashed again next time.
  if (ModelFileIdentity::of(file) != before) return false;
  const Digest found{*before, digest};
  auto& all = digests();
  {
    std::lock_guard lock(all.mutex);
    all.byPath[keyOf(file)] = found;
  }
  {
    // Two hashes of one folder at once must not drop each other's entry from the record.
    std::lock_guard lock(all.recordMutex);
    remember(file, found);
  }
  return digest == sha256;
}

void forgetModelFileDigestsForTesting() {
  auto& all = digests();
  std::lock_guard lock(all.mutex);
  all.byPath.clear();
  all.foldersRead.clear();
}

std::uint64_t modelFileHashCountForTesting() { return digests().hashes.load(); }

}  // namespace murmory::platform
