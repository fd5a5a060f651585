#include "Database/Internal/LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "Platform/Sqlite.h"

namespace murmory::db::librarylog {

namespace fs = std::filesystem;

namespace {

// The log's header (32 bytes, big-endian): magic, format version, page size, checkpoint sequence,
// the two salts, two checksums. Each frame after it: a 24-byte header (page number, the library's
// size in pages for a commit's last frame, the two salts, two checksums), then one page.
namespace logformat {
constexpr std::size_t headerBytes = 32;
constexpr std::size_t magicAt = 0, versionAt = 4, pageSizeAt = 8, saltsAt = 16;
constexpr std::uint32_t magicBigEndian = 0x377f0682, magicLittleEndian = 0x377f0683;
constexpr std::uint32_t version = 3007000;
constexpr std::size_t frameHeaderBytes = 24;
constexpr std::size_t frameCommitSizeAt = 4, frameSaltsAt = 8;
}  // namespace logformat

// The index's header: two copies of 48 bytes (in this computer's byte order) of which the
// first holds the format version, the "initialized" flag, the log's last valid frame and its
// salts; then the checkpoint's record, whose first word is how many frames are folded in. The
// locks SQLite takes on the index are bytes past them; "DMS" is held (shared) by every process with
// the library open.
namespace indexformat {
constexpr std::size_t copyBytes = 48;
constexpr std::size_t headBytes = 136;
constexpr std::size_t versionAt = 0, initializedAt = 12, lastFrameAt = 16, saltsAt = 32;
constexpr std::size_t foldedAt = 96;  // the checkpoint record's backfill count
constexpr std::uint32_t version = 3007000;
constexpr off_t inUseLockAt = 120 + 8;  // the lock bytes' base, past the eight reader and writer locks
}  // namespace indexformat

std::uint32_t bigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

std::uint64_t salts(const unsigned char* bytes) {
  return (std::uint64_t{bigEndian32(bytes)} << 32) | bigEndian32(bytes + 4);
}

// A descriptor that is closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct LogHeader {
  std::uint32_t pageSize = 0;
  std::uint64_t salt = 0;
};

std::optional<LogHeader> headerOf(int fd) {
  using namespace logformat;
  std::array<unsigned char, headerBytes> header{};
  if (::pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) return std::nullopt;
  const std::uint32_t magic = bigEndian32(header.data() + magicAt);
  if ((magic != magicBigEndian && magic != magicLittleEndian) || bigEndian32(header.data() + versionAt) != version)
    return std::nullopt;
  std::uint32_t pageSize = bigEndian32(header.data() + pageSizeAt);
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return std::nullopt;
  return LogHeader{pageSize, salts(header.data() + saltsAt)};
}

}  // namespace

LogFiles::LogFiles(const fs::path& library)
    : library_(library),
      log_(platform::sqlite::Connection::besideFile(library, "-wal")),
      index_(platform::sqlite::Connection::besideFile(library, "-shm")) {}

LogOnDisk LogFiles::log() const {
  using namespace logformat;
  LogOnDisk found;
  const Descriptor file(log_);
  if (file.get() < 0) {
    found.exists = errno != ENOENT;
    return found;
  }
  found.exists = true;
  struct stat status {};
  if (::fstat(file.get(), &status) == 0) found.bytes = static_cast<std::uintmax_t>(status.st_size);
  if (const auto header = headerOf(file.get())) {
    found.salt = header->salt;
    // Frames of an earlier start of the log, beyond the current ones, carry other salts.
    const std::uintmax_t frameBytes = frameHeaderBytes + header->pageSize;
    std::array<unsigned char, frameHeaderBytes> frame{};
    std::int64_t index = 1;
    for (std::uintmax_t at = headerBytes; at + frameBytes <= found.bytes; at += frameBytes, ++index) {
      if (::pread(file.get(), frame.data(), frame.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(frame.size())) break;
      if (salts(frame.data() + frameSaltsAt) != header->salt) break;
      // A commit's last frame holds the library's size in pages.
      if (bigEndian32(frame.data() + frameCommitSizeAt) != 0) found.frames = index;
    }
  }
  return found;
}

std::optional<std::uint64_t> LogFiles::logSalt() const {
  const Descriptor file(log_);
  if (file.get() < 0) return std::nullopt;
  const auto header = headerOf(file.get());
  if (!header) return std::nullopt;
  return header->salt;
}

bool LogFiles::indexExists() const {
  std::error_code error;
  return fs::exists(index_, error);
}

std::optional<LogIndex> LogFiles::index() const {
  using namespace indexformat;
  if (platform::sqlite::Connection::isOpenInThisProcess(library_)) return std::nullopt;
  std::array<unsigned char, headBytes> head{};
  {
    const Descriptor file(index_);
    if (file.get() < 0) return std::nullopt;
    if (::pread(file.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return std::nullopt;
  }
  if (std::memcmp(head.data(), head.data() + copyBytes, copyBytes) != 0) return std::nullopt;
  const auto native32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, head.data() + at, sizeof value);
    return value;
  };
  if (native32(versionAt) != version || head[initializedAt] != 1) return std::nullopt;
  LogIndex found;
  found.frames = native32(lastFrameAt);
  // The salts as the log's header holds them, byte for byte.
  found.salt = salts(head.data() + saltsAt);
  found.folded = native32(foldedAt);
  return found;
}

bool LogFiles::inUse() const {
  // This process's own connections hold the lock too, which a test from here never reports; and a
  // descriptor of the index opened and closed here would drop their locks.
  if (platform::sqlite::Connection::isOpenInThisProcess(library_)) return true;
  const Descriptor file(index_);
  if (file.get() < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = indexformat::inUseLockAt;
  lock.l_len = 1;
  if (::fcntl(file.get(), F_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

}  // namespace murmory::db::librarylog
