#include "Database/RecordingNoteImageStorage.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include "Platform/Logger.h"
#include "Platform/Paths.h"

namespace murmory::db {

namespace fs = std::filesystem;
using platform::pub;

namespace {

std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<fs::path>& overrideSlot() {
  static std::optional<fs::path> slot;
  return slot;
}

// The file's content modification time on the system clock.
std::optional<platform::Date> modificationDate(const fs::directory_entry& entry) {
  std::error_code ec;
  auto time = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<platform::Date::duration>(std::chrono::file_clock::to_sys(time));
}

}  // namespace

fs::path RecordingNoteImageStorage::root() {
  if (auto folder = rootOverride()) return *folder;
  return platform::paths::applicationSupport();
}

std::optional<fs::path> RecordingNoteImageStorage::rootOverride() {
  std::lock_guard<std::mutex> guard(overrideMutex());
  return overrideSlot();
}

void RecordingNoteImageStorage::setRootOverride(std::optional<fs::path> folder) {
  std::lock_guard<std::mutex> guard(overrideMutex());
  overrideSlot() = std::move(folder);
}

void RecordingNoteImageStorage::removeStaleStagedFiles(platform::Date now) {
  static const platform::Logger log("Database");
  const fs::path staging = root() / "NoteImages" / "Staging";
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return;
  long removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (entry.path().filename().string().starts_with(".")) continue;
    auto modified = modificationDate(entry);
    if (!modified) continue;
    if (now - *modified <= std::chrono::seconds(86400)) continue;
    std::error_code removeError;
    if (fs::remove(entry.path(), removeError) && !removeError) ++removed;
  }
  if (removed > 0) log.info("Removed {} stale staged note pictures", pub(removed));
}

}  // namespace murmory::db
