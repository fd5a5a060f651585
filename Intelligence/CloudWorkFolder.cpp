#include "Intelligence/CloudWorkFolder.h"
#include "Platform/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace murmory::ai {

CloudWorkFolder::CloudWorkFolder(const std::string& prefix, const std::filesystem::path& base)
    : path_(platform::makeUniquePrivateFolder(base, prefix)) {}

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
    std::error_code timeError;
    const auto changed = std::filesystem::last_write_time(entry.path(), timeError);
    if (timeError || now - changed < olderThan) continue;
    std::error_code ignored;
    if (std::filesystem::remove_all(entry.path(), ignored) > 0) ++removed;
  }
  return removed;
}

}  // namespace murmory::ai
