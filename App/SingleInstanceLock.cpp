#include "App/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "Database/DatabaseManager.h"
#include "App/Commands/ControlClient.h"
#include "Platform/Paths.h"

namespace murmory::app {
namespace fs = std::filesystem;

fs::path SingleInstanceLock::defaultPath() { return platform::paths::runtimeDir() / "murmory" / "murmory.lock"; }

fs::path SingleInstanceLock::libraryPath() { return db::DatabaseManager::defaultLibraryFolder() / "murmory.lock"; }

std::optional<SingleInstanceLock> SingleInstanceLock::acquire(const fs::path& file, platform::LooseFolder loose) {
  fs::path folder = file.parent_path();
  if (!folder.empty()) platform::makePrivateFolder(folder, loose);
  bool writable = true;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  int openError = errno;
  if (fd < 0 && openError == EROFS) {
    // A library on a read-only disk still opens (it takes no saves): a lock file already there
    // still excludes a second copy, without the pid.
    writable = false;
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) openError = errno;
  }
  if (fd < 0) throw std::system_error(openError, std::generic_category(), "Cannot open " + file.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "Cannot lock " + file.string());
  }
  if (writable) {
    // Only the holder writes, so a reader sees the holder's pid or, just before, nothing.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The lock holds without it; a refused copy then cannot name this one.
    }
  }
  return SingleInstanceLock(fd);
}

std::optional<pid_t> SingleInstanceLock::holder(const fs::path& file) { return lockHolderPid(file); }

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace murmory::app
