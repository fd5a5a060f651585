#include "Intelligence/CloudWorkFolder.h"
#include "Platform/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "Platform/AppIdentity.h"

namespace murmory::ai {

namespace {

constexpr const char* ownerFileName = ".owner";

// "<pid> <start time>": the process that made the folder, named even once its pid is reused.
std::optional<std::pair<std::int32_t, std::uint64_t>> readOwner(const std::filesystem::path& folder) {
  const int fd = ::open((folder / ownerFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buffer[64];
  const auto n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::int32_t pid = 0;
  std::uint64_t started = 0;
  const auto first = std::from_chars(text.data(), text.data() + space, pid);
  const auto second = std::from_chars(text.data() + space + 1, text.data() + text.size(), started);
  if (first.ec != std::errc() || first.ptr != text.data() + space || second.ec != std::errc() || pid < 1) return std::nullopt;
  return std::pair{pid, started};
}

}  // namespace

CloudWorkFolder::CloudWorkFolder(const std::string& prefix, const std::filesystem::path& base)
    : path_(platform::makeUniquePrivateFolder(base, prefix)) {
  // Who owns it, so that the next launch's sweep removes it at once when this process is gone.
  const auto pid = static_cast<std::int32_t>(::getpid());
  if (const auto started = platform::processStartTime(pid)) {
    const std::string owner = std::to_string(pid) + " " + std::to_string(*started);
    const int fd = ::open((path_ / ownerFileName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      [[maybe_unused]] const auto written = ::write(fd, owner.data(), owner.size());
      ::close(fd);
    }
  }
}

CloudWorkFolder::~CloudWorkFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path CloudWorkFolder::reserveFile(const std::string& name) const {
  const auto file = path_ / std::filesystem::path(name).filename();
  platform::createFileExclusively(file);
  return file;
}

int CloudWorkFolder::sweep(const std::filesystem::path& base, std::chrono::seconds olderThan) {
  int removed = 0;
  std::error_code error;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Murmory_", 0) != 0) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
    // A folder that names its owner goes as soon as that process has gone, and stays while it
    // runs; one without (another program's, or from before owners were written) after the wait.
    if (const auto owner = readOwner(entry.path())) {
      if (platform::processStartTime(owner->first) == owner->second) continue;
    } else {
      std::error_code timeError;
      const auto changed = std::filesystem::last_write_time(entry.path(), timeError);
      if (timeError || now - changed < olderThan) continue;
    }
    std::error_code ignored;
    if (std::filesystem::remove_all(entry.path(), ignored) > 0) ++removed;
  }
  return removed;
}

}  // namespace murmory::ai
