#include "Intelligence/FrameSearch/Slides/SlideImageStore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include "Intelligence/Connect/ConnectImageEncoder.h"
#include "Platform/RandomId.h"
#include "Platform/Paths.h"
#include "Platform/FileUtil.h"

namespace murmory::ai {

std::optional<SlideImageStore::Folder> SlideImageStore::folder(std::string_view raw) {
  if (raw == "Slides") return Folder::slides;
  if (raw == "Screens") return Folder::screens;
  return std::nullopt;
}

std::filesystem::path SlideImageStore::defaultRootDirectory(Folder which) {
  return platform::paths::applicationSupport() / std::string(rawValue(which));
}

SlideImageStore SlideImageStore::sibling(Folder which) const {
  // A root written with a trailing slash still has the root folder as its parent.
  auto root = rootDirectory;
  if (!root.has_filename()) root = root.parent_path();
  return SlideImageStore(root.parent_path() / std::string(rawValue(which)), quality);
}

std::filesystem::path SlideImageStore::folder(std::int64_t recordingId) const {
  return rootDirectory / std::to_string(recordingId);
}

std::filesystem::path SlideImageStore::imageURL(std::int64_t recordingId, const std::string& fileName) const {
  return folder(recordingId) / fileName;
}

}  // namespace murmory::ai

// ---- Writing, swapping and sweeping ----

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view journalSuffix = ".swap-journal";

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Renames on one file system: exchanging two existing entries, or moving to a free name.
bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}
bool moveToFreeName(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

void removeQuietly(const fs::path& place) {
  std::error_code ignored;
  fs::remove_all(place, ignored);
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulated negatively so that the smallest 64-bit value reads too.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (value < (std::numeric_limits<std::int64_t>::min() + (c - '0')) / 10) return std::nullopt;
    value = value * 10 - (c - '0');
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> identity(const fs::path& place) {
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// What a swap under way has promised: which staging folder holds the new pictures (by name and by
// identity, so that whether the exchange happened can be told afterwards), whether a live folder
// was there, and the updatedAt of the state being committed.
struct Journal {
  std::int64_t recordingId = 0;
  std::string stagingName;
  double committing = 0;
  FolderIdentity staged;
  bool hadLive = false;
};

fs::path journalPath(const fs::path& root, std::int64_t recordingId) {
  return root / (std::to_string(recordingId) + std::string(journalSuffix));
}

void writeJournal(const fs::path& root, const Journal& j) {
  const auto path = journalPath(root, j.recordingId);
  const auto temporary = fs::path(path.string() + ".tmp");
  const std::string text = fmt::format("recording {}\nstaging {}\ncommitting {:.6f}\nidentity {} {}\nhadLive {}\n",
                                       j.recordingId, j.stagingName, j.committing, j.staged.device, j.staged.inode,
                                       j.hadLive ? 1 : 0);
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("journal " + temporary.string());
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error ? error : EIO, std::generic_category(), "journal " + path.string());
  }
  syncFolder(root);
}

std::optional<Journal> readJournal(const fs::path& path) {
  std::ifstream in(path);
  Journal j;
  std::string key;
  int hadLive = 0;
  if (!(in >> key >> j.recordingId) || key != "recording") return std::nullopt;
  if (!(in >> key >> j.stagingName) || key != "staging") return std::nullopt;
  if (!(in >> key >> j.committing) || key != "committing") return std::nullopt;
  if (!(in >> key >> j.staged.device >> j.staged.inode) || key != "identity") return std::nullopt;
  if (!(in >> key >> hadLive) || key != "hadLive") return std::nullopt;
  j.hadLive = hadLive != 0;
  // A staging name is a plain name inside the root.
  if (j.stagingName.empty() || j.stagingName.find('/') != std::string::npos || j.stagingName == "." ||
      j.stagingName == "..")
    return std::nullopt;
  return j;
}

void removeJournal(const fs::path& root, std::int64_t recordingId) {
  ::unlink(journalPath(root, recordingId).c_str());
  syncFolder(root);
}

// Undo: the live folder goes back to what it was before the swap; the new pictures go.
void rollBack(const fs::path& root, const fs::path& live, const fs::path& staging, const Journal& j) {
  const bool exchanged = identity(live) == std::optional(j.staged);
  if (exchanged) {
    if (j.hadLive)
      exchange(staging, live);
    else
      removeQuietly(live);
  }
  syncFolder(root);
  removeQuietly(staging);
  removeJournal(root, j.recordingId);
}

// Done: the committed pictures stay live; what was live before goes.
void complete(const fs::path& root, const fs::path& live, const fs::path& staging, const Journal& j) {
  const bool exchanged = identity(live) == std::optional(j.staged);
  if (!exchanged && identity(staging) == std::optional(j.staged)) {
    // The commit cannot come before the exchange; should it ever, the committed pictures go live.
    if (!exchange(staging, live)) moveToFreeName(staging, live);
  }
  syncFolder(root);
  removeQuietly(staging);
  removeJournal(root, j.recordingId);
}

}  // namespace

fs::path SlideImageStore::makeStagingFolder(std::int64_t recordingId) const {
  platform::makePrivateFolder(rootDirectory, platform::LooseFolder::tighten);
  return platform::makeUniquePrivateFolder(rootDirectory, std::to_string(recordingId) + ".incoming-");
}

std::string SlideImageStore::write(const cv::Mat& picture, const std::string& baseName, const fs::path& folder) const {
  const auto encoded = ConnectImageEncoder::png(picture, 0);
  if (!encoded) throw SlideImageStoreError(SlideImageStoreErrorCode::encoderUnavailable, "No PNG encoder for the picture");
  const std::string fileName = baseName + ".png";
  const auto path = folder / fileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw SlideImageStoreError(SlideImageStoreErrorCode::encoderUnavailable, "Can't create " + fileName);
  const auto& bytes = encoded->pngData;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    throw SlideImageStoreError(SlideImageStoreErrorCode::writeFailed, "Can't write " + fileName);
  }
  return fileName;
}

std::string SlideImageStore::rename(const std::string& fileName, const std::string& newBaseName,
                                    const fs::path& folder) const {
  const auto point = fileName.rfind('.');
  const std::string newName =
      point == std::string::npos ? newBaseName : newBaseName + fileName.substr(point);
  if (newName == fileName) return fileName;
  if (!moveToFreeName(folder / fileName, folder / newName)) throwErrno("rename " + fileName);
  return newName;
}

asio::awaitable<bool> SlideImageStore::swapIn(fs::path staging, std::int64_t recordingId, platform::Date committing,
                                              Commit commit) const {
  const auto live = folder(recordingId);
  const auto staged = identity(staging);
  if (!staged) throwErrno("staging folder " + staging.string());
  Journal journal{recordingId, staging.filename().string(), platform::secondsSince1970(committing), *staged,
                  identity(live).has_value()};
  writeJournal(rootDirectory, journal);
  // One atomic step puts the new pictures live; the earlier ones wait at the staging name.
  const bool moved = journal.hadLive ? exchange(staging, live) : moveToFreeName(staging, live);
  if (!moved) {
    const int error = errno;
    removeQuietly(staging);
    removeJournal(rootDirectory, recordingId);
    throw std::system_error(error, std::generic_category(), "swap " + live.string());
  }
  syncFolder(rootDirectory);

  std::exception_ptr failure;
  bool stored = false;
  try {
    stored = co_await commit();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    rollBack(rootDirectory, live, staging, journal);
    std::rethrow_exception(failure);
  }
  complete(rootDirectory, live, staging, journal);
  if (!stored) removeQuietly(live);
  co_return stored;
}

void SlideImageStore::deleteImages(std::int64_t recordingId) const { removeQuietly(folder(recordingId)); }

void SlideImageStore::discard(const fs::path& place) const { removeQuietly(place); }

std::int64_t SlideImageStore::sweepOrphans(const std::set<std::int64_t>& keeping, const StoredUpdate& storedUpdate) const {
  std::error_code error;
  fs::directory_iterator listing(rootDirectory, error);
  if (error) return 0;
  std::vector<std::string> names;
  for (const auto& entry : listing) names.push_back(entry.path().filename().string());

  // Swaps a crash interrupted: settled first, by whether their state was committed.
  std::set<std::string> unsettled;
  for (const auto& name : names) {
    if (!name.ends_with(journalSuffix)) continue;
    const auto journal = readJournal(rootDirectory / name);
    if (!journal) continue;
    const auto live = folder(journal->recordingId);
    const auto staging = rootDirectory / journal->stagingName;
    std::optional<platform::Date> stored;
    try {
      if (!storedUpdate) throw std::runtime_error("no stored state");
      stored = storedUpdate(journal->recordingId);
    } catch (...) {
      unsettled.insert(name);
      unsettled.insert(journal->stagingName);
      continue;
    }
    const bool committed = stored && std::abs(platform::secondsSince1970(*stored) - journal->committing) < 0.0005;
    if (committed)
      complete(rootDirectory, live, staging, *journal);
    else
      rollBack(rootDirectory, live, staging, *journal);
  }

  std::int64_t removed = 0;
  fs::directory_iterator again(rootDirectory, error);
  if (error) return 0;
  for (const auto& entry : again) {
    const std::string name = entry.path().filename().string();
    if (unsettled.contains(name)) continue;
    if (const auto id = decimalInteger(name); id && keeping.contains(*id)) continue;
    const auto point = name.find('.');
    if (!decimalInteger(point == std::string::npos ? name : name.substr(0, point))) continue;
    std::error_code removal;
    if (fs::remove_all(entry.path(), removal) != static_cast<std::uintmax_t>(-1) && !removal) ++removed;
  }
  return removed;
}

}  // namespace murmory::ai
