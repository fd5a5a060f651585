#include "Platform/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "Platform/Paths.h"
#include "Platform/RandomId.h"

namespace murmory::platform {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// MARK: Errors and small helpers

FileErrorCode codeForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return FileErrorCode::notFound;
    case EEXIST:
    case ENOTEMPTY:
      return FileErrorCode::alreadyExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return FileErrorCode::permissionDenied;
    case ENODATA:
      return FileErrorCode::attributeAbsent;
    case EFBIG:
    case E2BIG:
      return FileErrorCode::tooLarge;
    default:
      return FileErrorCode::io;
  }
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path, int err) {
  throw FileError(codeForErrno(err), what + " " + path.string() + ": " + std::strerror(err), err);
}

// Closes a descriptor on scope exit unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error close() gives (a delayed write error on some file systems).
  int closeReportingError() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

fs::path folderOf(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

int writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int fsyncRetrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A hidden sibling so that a temporary never shows up as a real file of the folder's owner.
fs::path temporarySibling(const fs::path& path) {
  return folderOf(path) / ("." + path.filename().string() + ".tmp-" + randomHex(8));
}

// Opens a new temporary sibling of `path`; the O_EXCL name cannot collide with anything present.
int openTemporarySibling(const fs::path& path, unsigned mode, fs::path& temporary) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary = temporarySibling(path);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool procSelfFdAvailable() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

// Returns 0 or the errno of the failed rename, so that callers can tell EXDEV apart.
std::atomic<bool> forceLinkRenameFallback{false};

int renameNoReplaceErrno(const fs::path& from, const fs::path& to) {
  if (!forceLinkRenameFallback.load()) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  }
  // The file system cannot rename without replacing: link() fails on an existing target, which
  // gives the same guarantee. A plain rename() would silently replace, so it is never used.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return ENOTSUP;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

std::string hexEncode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

fs::path normalizedAbsolute(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

bool isRefusedAttributeError(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// MARK: Fallback store for extended attributes
//
// Entries are keyed by the file's device and inode, so they follow the file through hard links
// and through renames made by this module. Inode numbers are reused once a file is deleted, and on
// the file systems that need this store (FAT-like ones) a file re-created at the same place often
// gets the same number. So each entry also records the path it was set through and, where the file
// system reports one, the birth time; an entry applies only while that path still names that same
// inode and the birth time (when known on both sides) is unchanged. Renames done through
// renameNoReplace/moveFileNoReplace move the recorded path along; an entry whose path went stale
// any other way is treated as absent and pruned on the next write.

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<std::string> birth;  // "seconds.nanoseconds" when the file system reports it

  std::string key() const { return std::to_string(device) + ":" + std::to_string(inode); }
};

std::optional<FileIdentity> identityOf(const fs::path& path, int& err) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &stx) != 0) {
    err = errno;
    return std::nullopt;
  }
  FileIdentity id;
  id.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  id.inode = static_cast<ino_t>(stx.stx_ino);
  if (stx.stx_mask & STATX_BTIME) {
    id.birth = std::to_string(stx.stx_btime.tv_sec) + "." + std::to_string(stx.stx_btime.tv_nsec);
  }
  return id;
}

bool jsonSafe(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

std::string recordedPath(const json& entry) {
  if (auto it = entry.find("path"); it != entry.end() && it->is_string()) return it->get<std::string>();
  if (auto it = entry.find("pathHex"); it != entry.end() && it->is_string()) {
    return hexDecode(it->get<std::string>()).value_or("");
  }
  return {};
}

void setRecordedPath(json& entry, const fs::path& path) {
  entry.erase("path");
  entry.erase("pathHex");
  // JSON text must be UTF-8; a file name that is not is kept byte for byte in hex.
  if (jsonSafe(path.string())) {
    entry["path"] = path.string();
  } else {
    entry["pathHex"] = hexEncode(path.string());
  }
}

bool entryDescribes(const json& entry, const FileIdentity& id) {
  if (!entry.is_object()) return false;
  std::string path = recordedPath(entry);
  if (path.empty()) return false;
  int err = 0;
  auto current = identityOf(path, err);
  if (!current || current->device != id.device || current->inode != id.inode) return false;
  auto birth = entry.find("birth");
  if (birth != entry.end() && birth->is_string() && id.birth && birth->get<std::string>() != *id.birth) return false;
  return true;
}

bool entryStillValid(const std::string& key, const json& entry) {
  int err = 0;
  std::string path = recordedPath(entry);
  if (path.empty()) return false;
  auto id = identityOf(path, err);
  return id && id->key() == key && entryDescribes(entry, *id);
}

class FallbackStore {
 public:
  void setFolder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    folder_ = folder;
  }

  std::optional<std::string> get(const fs::path& path, std::string_view name) {
    std::lock_guard lock(mutex_);
    FileIdentity id = identityOrThrow(path);
    CrossProcessLock processLock(lockPath());
    json store = load();
    const json* entry = validEntry(store, id);
    if (entry == nullptr) return std::nullopt;
    auto attributes = entry->find("attributes");
    if (attributes == entry->end() || !attributes->is_object()) return std::nullopt;
    auto value = attributes->find(std::string(name));
    if (value == attributes->end() || !value->is_string()) return std::nullopt;
    return hexDecode(value->get<std::string>());
  }

  std::map<std::string, std::string> all(const fs::path& path) {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> result;
    int err = 0;
    auto id = identityOf(path, err);
    if (!id || !fs::exists(storePath())) return result;
    CrossProcessLock processLock(lockPath());
    json store = load();
    const json* entry = validEntry(store, *id);
    if (entry == nullptr || !entry->contains("attributes") || !(*entry)["attributes"].is_object()) return result;
    for (auto& [name, value] : (*entry)["attributes"].items()) {
      if (!value.is_string()) continue;
      if (auto decoded = hexDecode(value.get<std::string>())) result[name] = *decoded;
    }
    return result;
  }

  void set(const fs::path& path, std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    FileIdentity id = identityOrThrow(path);
    ensureFolder();
    CrossProcessLock processLock(lockPath());
    json store = load();
    json& entries = store["entries"];
    if (!entries.is_object()) entries = json::object();
    json& entry = entries[id.key()];
    if (!entryDescribes(entry, id)) entry = json::object();  // a stale entry of a reused inode
    setRecordedPath(entry, normalizedAbsolute(path));
    if (id.birth) entry["birth"] = *id.birth;
    if (!entry["attributes"].is_object()) entry["attributes"] = json::object();
    entry["attributes"][std::string(name)] = hexEncode(value);
    save(store);
  }

  void remove(const fs::path& path, std::string_view name) {
    std::lock_guard lock(mutex_);
    FileIdentity id = identityOrThrow(path);
    if (!fs::exists(storePath())) return;
    CrossProcessLock processLock(lockPath());
    json store = load();
    json* entry = validEntry(store, id);
    if (entry == nullptr) return;
    json& attributes = (*entry)["attributes"];
    if (!attributes.is_object() || attributes.erase(std::string(name)) == 0) return;
    save(store);
  }

  // Keeps entries with the file when it is renamed: every recorded path at or under `from`
  // moves to the same place under `to`.
  void moved(const fs::path& from, const fs::path& to) {
    std::lock_guard lock(mutex_);
    if (!fs::exists(storePath())) return;
    const std::string oldPrefix = normalizedAbsolute(from).string();
    const fs::path newBase = normalizedAbsolute(to);
    CrossProcessLock processLock(lockPath());
    json store = load();
    bool changed = false;
    for (auto& [key, entry] : store["entries"].items()) {
      std::string path = recordedPath(entry);
      if (path == oldPrefix) {
        setRecordedPath(entry, newBase);
        changed = true;
      } else if (path.size() > oldPrefix.size() && path.compare(0, oldPrefix.size(), oldPrefix) == 0 &&
                 path[oldPrefix.size()] == '/') {
        setRecordedPath(entry, fs::path(newBase.string() + path.substr(oldPrefix.size())));
        changed = true;
      }
    }
    if (changed) save(store);
  }

 private:
  class CrossProcessLock {
   public:
    explicit CrossProcessLock(const fs::path& path) {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
      }
    }
    ~CrossProcessLock() {
      if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }

   private:
    int fd_ = -1;
  };

  fs::path folder() const { return folder_ ? *folder_ : paths::applicationSupport() / ".xattr-fallback"; }
  fs::path storePath() const { return folder() / "attributes.json"; }
  fs::path lockPath() const { return folder() / "attributes.lock"; }

  void ensureFolder() { makePrivateFolder(folder(), LooseFolder::tighten); }

  static FileIdentity identityOrThrow(const fs::path& path) {
    int err = 0;
    auto id = identityOf(path, err);
    if (!id) throwErrno("Cannot read attributes of", path, err);
    return *id;
  }

  json load() {
    std::string text;
    try {
      text = readFile(storePath(), 64ull << 20);
    } catch (const FileError& e) {
      if (e.code() == FileErrorCode::notFound) return json::object();
      throw;
    }
    // A damaged store must not make every file look attribute-less forever: start afresh.
    json store = json::parse(text, nullptr, false);
    if (!store.is_object() || !store["entries"].is_object()) return json{{"entries", json::object()}};
    return store;
  }

  void save(json& store) {
    json& entries = store["entries"];
    for (auto it = entries.begin(); it != entries.end();) {
      bool empty = !it->is_object() || !it->contains("attributes") || (*it)["attributes"].empty();
      if (empty || !entryStillValid(it.key(), *it)) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    store["version"] = 1;
    writeFileAtomically(storePath(), store.dump(1), 0600);
  }

  static json* validEntry(json& store, const FileIdentity& id) {
    auto entries = store.find("entries");
    if (entries == store.end() || !entries->is_object()) return nullptr;
    auto entry = entries->find(id.key());
    if (entry == entries->end() || !entryDescribes(*entry, id)) return nullptr;
    return &*entry;
  }

  std::mutex mutex_;
  std::optional<fs::path> folder_;
};

FallbackStore& fallbackStore() {
  static FallbackStore store;
  return store;
}

std::atomic<bool> forceFallback{false};

std::string attributeName(std::string_view name) { return "user." + std::string(name); }

// The user attributes a file carries, real and fallback, without the "user." prefix.
std::map<std::string, std::string> allExtendedAttributes(const fs::path& path) {
  std::map<std::string, std::string> result = fallbackStore().all(path);
  if (forceFallback.load()) return result;
  ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return result;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::listxattr(path.c_str(), names.data(), names.size());
  if (size <= 0) return result;
  for (std::size_t i = 0; i < static_cast<std::size_t>(size);) {
    std::string full(&names[i]);
    i += full.size() + 1;
    if (full.rfind("user.", 0) != 0) continue;
    std::string name = full.substr(5);
    if (auto value = findExtendedAttribute(path, name)) result[name] = *value;
  }
  return result;
}

}  // namespace

// MARK: Writing

void writeFileAtomically(const fs::path& path, std::string_view data, unsigned mode) {
  const fs::path folder = folderOf(path);
  struct stat existing {};
  bool replacing = ::stat(path.c_str(), &existing) == 0;
  unsigned fileMode = replacing ? (existing.st_mode & 07777 & mode) : mode;

  // Preferably an unnamed file: if the process dies before the rename, nothing is left behind.
  // It gets a name only just before the rename. File systems without O_TMPFILE use a named one.
  fs::path temporary;
  bool unnamed = false;
  int fd = -1;
  if (procSelfFdAvailable()) {
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, fileMode);
    unnamed = fd >= 0;
  }
  if (fd < 0) fd = openTemporarySibling(path, fileMode, temporary);
  if (fd < 0) throwErrno("Cannot create a temporary file for", path, errno);
  Descriptor file(fd);

  auto fail = [&](const std::string& what, int err) {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    throwErrno(what, path, err);
  };

  if (replacing && ::fchmod(fd, fileMode) != 0) fail("Cannot set the mode of", errno);
  if (int err = writeAll(fd, data)) fail("Cannot write", err);
  if (int err = fsyncRetrying(fd)) fail("Cannot sync", err);
  if (unnamed) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0;; ++attempt) {
      temporary = temporarySibling(path);
      if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      int err = errno;
      temporary.clear();
      if (err != EEXIST || attempt >= 16) throwErrno("Cannot name the temporary file for", path, err);
    }
  }
  if (int err = file.closeReportingError()) fail("Cannot write", err);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail("Cannot replace", errno);
  // The rename is durable only once the folder itself is synced.
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsyncRetrying(dir.get());
}

int openExclusively(const fs::path& path, unsigned mode, int access) {
  int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throwErrno("Cannot create", path, errno);
  return fd;
}

// MARK: Private folders

bool makePrivateFolder(const fs::path& folder, LooseFolder loose) {
  if (folder.empty()) throw FileError(FileErrorCode::notFound, "No folder was named", ENOENT);
  // The missing ones, innermost first; made from the top down.
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) throwErrno("Cannot inspect", at, errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: checked below like any other
      throwErrno("Cannot create", *it, errno);
    }
    // The umask can only have taken bits away; the owner needs all three.
    if (::chmod(it->c_str(), 0700) != 0) throwErrno("Cannot set the mode of", *it, errno);
  }

  struct stat st {};
  const int inspected = loose == LooseFolder::tighten ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st);
  if (inspected != 0) throwErrno("Cannot inspect", folder, errno);
  if (S_ISLNK(st.st_mode)) throw FileError(FileErrorCode::permissionDenied, folder.string() + " is a link", ELOOP);
  if (!S_ISDIR(st.st_mode)) throw FileError(FileErrorCode::permissionDenied, folder.string() + " is not a folder", ENOTDIR);
  if (st.st_uid != ::geteuid()) {
    throw FileError(FileErrorCode::permissionDenied, folder.string() + " belongs to another user", EPERM);
  }
  if ((st.st_mode & 077) == 0) return false;
  if (loose == LooseFolder::refuse) {
    throw FileError(FileErrorCode::permissionDenied, folder.string() + " is open to other users", EPERM);
  }
  if (::chmod(folder.c_str(), 0700) != 0) throwErrno("Cannot make private", folder, errno);
  return true;
}

void makeOwnFolder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) removeTreeNoFollow(folder);
  makePrivateFolder(folder, LooseFolder::tighten);
  // Planted again between the two steps: refused, never followed.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw FileError(FileErrorCode::permissionDenied, folder.string() + " is not a folder", ENOTDIR);
  }
}

fs::path makeUniquePrivateFolder(const fs::path& base, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    fs::path folder = base / (std::string(prefix) + randomUUID());
    if (::mkdir(folder.c_str(), 0700) == 0) {
      if (::chmod(folder.c_str(), 0700) != 0) {
        const int error = errno;
        ::rmdir(folder.c_str());
        throwErrno("Cannot set the mode of", folder, error);
      }
      return folder;
    }
    if (errno != EEXIST || attempt >= 3) throwErrno("Cannot create", folder, errno);
  }
}

PrivateFileMode makeFilePrivate(const fs::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return PrivateFileMode::failed;
  if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid() || named.st_nlink != 1) return PrivateFileMode::leftAsItIs;
  if ((named.st_mode & 077) == 0) return PrivateFileMode::privateNow;
  // Changed through a descriptor of the file that was looked at: a link put in its place meanwhile
  // is refused by the open, another file by the comparison.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return errno == ELOOP ? PrivateFileMode::leftAsItIs : PrivateFileMode::failed;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return PrivateFileMode::failed;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || opened.st_nlink != 1)
    return PrivateFileMode::leftAsItIs;
  return ::fchmod(file.get(), opened.st_mode & 0700) == 0 ? PrivateFileMode::privateNow : PrivateFileMode::failed;
}

void createFileExclusively(const fs::path& path, std::string_view data, unsigned mode) {
  Descriptor file(openExclusively(path, mode));
  int err = writeAll(file.get(), data);
  if (err == 0) err = fsyncRetrying(file.get());
  if (err == 0) err = file.closeReportingError();
  if (err != 0) {
    // The file is ours (O_EXCL), so a half-written one is removed rather than left looking valid.
    ::unlink(path.c_str());
    throwErrno("Cannot write", path, err);
  }
}

// MARK: Renaming and moving

void renameNoReplace(const fs::path& from, const fs::path& to) {
  if (int err = renameNoReplaceErrno(from, to)) {
    throwErrno("Cannot rename " + from.string() + " to", to, err);
  }
  fallbackStore().moved(from, to);
}

void moveFileNoReplace(const fs::path& from, const fs::path& to) {
  int err = renameNoReplaceErrno(from, to);
  if (err == 0) {
    fallbackStore().moved(from, to);
    return;
  }
  if (err != EXDEV) throwErrno("Cannot move " + from.string() + " to", to, err);

  Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) throwErrno("Cannot open", from, errno);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) throwErrno("Cannot read", from, errno);
  if (!S_ISREG(st.st_mode)) throwErrno("Cannot move across file systems", from, EISDIR);
  // Failing early spares a long copy; the final link still refuses a target that appears meanwhile.
  if (::access(to.c_str(), F_OK) == 0) throwErrno("Cannot move " + from.string() + " to", to, EEXIST);

  fs::path temporary;
  Descriptor target(openTemporarySibling(to, st.st_mode & 07777, temporary));
  if (target.get() < 0) throwErrno("Cannot create a temporary file for", to, errno);
  auto fail = [&](const std::string& what, const fs::path& path, int e) {
    ::unlink(temporary.c_str());
    throwErrno(what, path, e);
  };
  // The source's own mode, umask or not; should this fail, the copy is only narrower than the source.
  ::fchmod(target.get(), st.st_mode & 07777);

  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot read", from, errno);
    }
    if (n == 0) break;
    if (int e = writeAll(target.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      fail("Cannot write", to, e);
    }
  }

  // Attributes travel with the file, as they do within one file system.
  std::map<std::string, std::string> attributes = allExtendedAttributes(from);
  std::map<std::string, std::string> refused;
  for (const auto& [name, value] : attributes) {
    const std::string full = attributeName(name);
    if (!forceFallback.load() && ::fsetxattr(target.get(), full.c_str(), value.data(), value.size(), 0) == 0) continue;
    refused[name] = value;
  }

  if (int e = fsyncRetrying(target.get())) fail("Cannot sync", to, e);
  if (int e = target.closeReportingError()) fail("Cannot write", to, e);
  if (int e = renameNoReplaceErrno(temporary, to)) fail("Cannot move " + from.string() + " to", to, e);
  Descriptor toFolder(::open(folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (toFolder.get() >= 0) fsyncRetrying(toFolder.get());
  for (const auto& [name, value] : refused) fallbackStore().set(to, name, value);

  if (::unlink(from.c_str()) != 0) throwErrno("Moved but cannot remove", from, errno);
  Descriptor fromFolder(::open(folderOf(from).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fromFolder.get() >= 0) fsyncRetrying(fromFolder.get());
}

// MARK: Reading and paths

namespace {
// "-YYYYMMDD-HHMMSS", or with "-NN" after it: the names this function gives, and no file of the
// user's that merely begins like one.
bool isCopyStamp(std::string_view stamp) {
  constexpr std::string_view shape = "-dddddddd-dddddd";
  if (stamp.size() != shape.size() && stamp.size() != shape.size() + 3) return false;
  const std::string full = std::string(shape) + (stamp.size() > shape.size() ? "-dd" : "");
  for (std::size_t i = 0; i < full.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (full[i] == 'd' ? !digit : stamp[i] != '-') return false;
  }
  return true;
}
}  // namespace

std::optional<fs::path> keepDamagedCopy(const fs::path& path) {
  constexpr std::size_t keptCopies = 5;
  const fs::path folder = folderOf(path);
  const std::string prefix = path.filename().string() + ".corrupt";
  // Its earlier copies, oldest first by the time each was made (its modification time, set when
  // it is made), then by name: a stamp in a name is the clock's word at the time, and a clock
  // set back makes it lie (the plain ".corrupt" of older builds is among them).
  auto copies = [&] {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name == prefix || (name.starts_with(prefix) && isCopyStamp(std::string_view(name).substr(prefix.size())))) {
        std::error_code timeError;
        const auto made = fs::last_write_time(entry.path(), timeError);
        found.emplace_back(timeError ? fs::file_time_type::min() : made, entry.path());
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> paths;
    for (auto& [made, copy] : found) paths.push_back(std::move(copy));
    return paths;
  };
  auto same = [&](const fs::path& copy) {
    std::error_code ec;
    if (fs::file_size(copy, ec) != fs::file_size(path, ec) || ec) return false;
    try {
      constexpr std::uint64_t compared = 64 * 1024 * 1024;
      return readFile(copy, compared) == readFile(path, compared);
    } catch (const FileError&) {
      return false;
    }
  };
  // The same damage seen again (another read of the file) keeps no second copy.
  const auto earlier = copies();
  for (const auto& copy : earlier)
    if (same(copy)) return copy;

  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::optional<fs::path> kept;
  for (int attempt = 1; attempt < 100 && !kept; ++attempt) {
    fs::path copy = folder / (prefix + "-" + stamp + (attempt == 1 ? std::string() : fmt::format("-{:02}", attempt)));
    std::error_code ec;
    if (fs::exists(copy, ec)) continue;
    if (!fs::copy_file(path, copy, fs::copy_options::none, ec) || ec) return std::nullopt;
    if (::chmod(copy.c_str(), 0600) != 0) {
      fs::remove(copy, ec);
      return std::nullopt;
    }
    // Made now, whatever time the damaged file was last written.
    fs::last_write_time(copy, fs::file_time_type::clock::now(), ec);
    kept = copy;
  }
  if (!kept) return std::nullopt;
  // A few are kept, the oldest going first; the one just made is kept whatever the others say.
  std::size_t others = earlier.size();
  for (const auto& copy : earlier) {
    if (others + 1 <= keptCopies) break;
    std::error_code ec;
    fs::remove(copy, ec);
    --others;
  }
  return kept;
}

void syncPath(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throwErrno("Cannot open", path, errno);
  if (int err = fsyncRetrying(fd.get())) throwErrno("Cannot sync", path, err);
}

namespace {

// Reads the file up to `maxBytes`; `regularOnly` opens it without following a link at its name
// and refuses anything but a regular file (O_NONBLOCK: a planted FIFO must not wait for a writer).
std::string readWhole(const fs::path& path, std::uint64_t maxBytes, bool regularOnly) {
  const int flags = O_RDONLY | O_CLOEXEC | (regularOnly ? O_NOFOLLOW | O_NONBLOCK : 0);
  Descriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) throwErrno("Cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno("Cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) throwErrno("Cannot read", path, EISDIR);
  if (regularOnly && !S_ISREG(st.st_mode)) {
    throw FileError(FileErrorCode::permissionDenied, path.string() + " is not a file", EINVAL);
  }
  auto tooLarge = [&] {
    throw FileError(FileErrorCode::tooLarge,
                    "File " + path.string() + " is larger than " + std::to_string(maxBytes) + " bytes", EFBIG);
  };
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) tooLarge();

  // The size is only a hint (the file may grow, /proc files report 0), so reading stops at the cap.
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("Cannot read", path, errno);
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::uint64_t>(n) > maxBytes) tooLarge();
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

std::string readFile(const fs::path& path, std::uint64_t maxBytes) { return readWhole(path, maxBytes, false); }

std::string readRegularFileNoFollow(const fs::path& path, std::uint64_t maxBytes) {
  return readWhole(path, maxBytes, true);
}

namespace {

// Empties the folder open at `folder`, by descriptor. Deep trees end in an error rather than
// running out of descriptors or stack.
void removeEntriesNoFollow(int folder, const fs::path& shown, int depth) {
  if (depth > 64) throwErrno("Cannot delete", shown, ELOOP);
  const int listing = ::dup(folder);
  if (listing < 0) throwErrno("Cannot list", shown, errno);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listing);
    throwErrno("Cannot list", shown, error);
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throwErrno("Cannot inspect", shown / name, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      Descriptor child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) throwErrno("Cannot open", shown / name, errno);
      removeEntriesNoFollow(child.get(), shown / name, depth + 1);
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throwErrno("Cannot delete", shown / name, errno);
      }
    } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      throwErrno("Cannot delete", shown / name, errno);
    }
  }
}

}  // namespace

void removeTreeNoFollow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throwErrno("Cannot inspect", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("Cannot delete", path, errno);
    return;
  }
  {
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) throwErrno("Cannot open", path, errno);
    removeEntriesNoFollow(folder.get(), path, 0);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throwErrno("Cannot delete", path, errno);
}

std::optional<std::uint64_t> availableDiskBytes(const fs::path& path) {
  fs::path probe = path;
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec) && probe != probe.parent_path()) probe = probe.parent_path();
  struct statvfs info {};
  if (probe.empty() || ::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool isInside(const fs::path& candidate, const fs::path& folder) {
  fs::path c = normalizedAbsolute(candidate);
  fs::path f = normalizedAbsolute(folder);
  auto ci = c.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    if (fi->empty()) continue;  // the trailing element of "folder/"
    if (ci == c.end() || *ci != *fi) return false;
    ++ci;
  }
  // Strictly inside: the folder itself is not one of its entries.
  for (; ci != c.end(); ++ci) {
    if (!ci->empty()) return true;
  }
  return false;
}

// MARK: Extended attributes

std::optional<std::string> findExtendedAttribute(const fs::path& path, std::string_view name) {
  if (forceFallback.load()) return fallbackStore().get(path, name);
  const std::string full = attributeName(name);
  std::string value;
  for (;;) {
    ssize_t size = ::getxattr(path.c_str(), full.c_str(), nullptr, 0);
    if (size < 0) {
      int err = errno;
      if (err == ENODATA) return std::nullopt;
      if (isRefusedAttributeError(err)) return fallbackStore().get(path, name);
      throwErrno("Cannot read attribute " + full + " of", path, err);
    }
    value.resize(static_cast<std::size_t>(size));
    ssize_t read = ::getxattr(path.c_str(), full.c_str(), value.data(), value.size());
    if (read >= 0) {
      value.resize(static_cast<std::size_t>(read));
      return value;
    }
    if (errno == ERANGE) continue;  // it grew in between
    if (errno == ENODATA) return std::nullopt;
    throwErrno("Cannot read attribute " + full + " of", path, errno);
  }
}

std::string getExtendedAttribute(const fs::path& path, std::string_view name) {
  if (auto value = findExtendedAttribute(path, name)) return *value;
  throw FileError(FileErrorCode::attributeAbsent,
                  "No attribute " + attributeName(name) + " on " + path.string(), ENODATA);
}

void setExtendedAttribute(const fs::path& path, std::string_view name, std::string_view value) {
  if (forceFallback.load()) return fallbackStore().set(path, name, value);
  const std::string full = attributeName(name);
  if (::setxattr(path.c_str(), full.c_str(), value.data(), value.size(), 0) == 0) return;
  int err = errno;
  if (isRefusedAttributeError(err)) return fallbackStore().set(path, name, value);
  throwErrno("Cannot set attribute " + full + " on", path, err);
}

void removeExtendedAttribute(const fs::path& path, std::string_view name) {
  if (forceFallback.load()) return fallbackStore().remove(path, name);
  const std::string full = attributeName(name);
  if (::removexattr(path.c_str(), full.c_str()) == 0) return;
  int err = errno;
  if (err == ENODATA) return;
  if (isRefusedAttributeError(err)) return fallbackStore().remove(path, name);
  throwErrno("Cannot remove attribute " + full + " from", path, err);
}

void setExtendedAttributeFallbackFolder(const fs::path& folder) { fallbackStore().setFolder(folder); }

void forceExtendedAttributeFallbackForTesting(bool force) { forceFallback.store(force); }

void forceRenameLinkFallbackForTesting(bool force) { forceLinkRenameFallback.store(force); }

std::string FileError::logDetail() const {
  return errno_ != 0 ? std::generic_category().message(errno_) : std::string();
}

std::optional<ProcessFileLock> ProcessFileLock::take(const fs::path& path, bool wait) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    throw FileError(error == ENOENT ? FileErrorCode::notFound : error == EACCES || error == ELOOP ? FileErrorCode::permissionDenied
                                                                                                   : FileErrorCode::io,
                    "The lock file " + path.string() + " could not be opened: " + std::strerror(error), error);
  }
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
  }
  if (rc == 0) return ProcessFileLock(fd);
  const int error = errno;
  ::close(fd);
  if (!wait && error == EWOULDBLOCK) return std::nullopt;
  throw FileError(FileErrorCode::io, "The file system of " + path.parent_path().string() + " refused a lock: " + std::strerror(error),
                  error);
}

ProcessFileLock ProcessFileLock::lock(const fs::path& path) { return std::move(*take(path, true)); }

std::optional<ProcessFileLock> ProcessFileLock::tryLock(const fs::path& path) { return take(path, false); }

ProcessFileLock::ProcessFileLock(ProcessFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessFileLock& ProcessFileLock::operator=(ProcessFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessFileLock::~ProcessFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace murmory::platform
