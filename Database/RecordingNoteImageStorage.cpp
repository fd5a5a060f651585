#include "Database/RecordingNoteImageStorage.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "Database/Internal/DatabaseLog.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "Platform/RandomId.h"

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

fs::path RecordingNoteImageStorage::stagingDirectory() {
  const fs::path folder = root() / "NoteImages" / "Staging";
  try {
    platform::makePrivateFolder(folder, platform::LooseFolder::tighten);
  } catch (const platform::FileError& e) {
    // Staging a picture there then fails and says so.
    databaseLog().error("The note pictures' staging folder could not be made private: {}", platform::failure(e));
  }
  return folder;
}

fs::path RecordingNoteImageStorage::makeStagedFileURL() { return stagingDirectory() / makePictureFileName(); }

void RecordingNoteImageStorage::discardStaged(const fs::path& stagedFile) {
  const fs::path staging = root() / "NoteImages" / "Staging";
  if (!isRegularFileDirectlyIn(stagedFile, staging)) return;
  std::error_code ignored;
  fs::remove(stagedFile, ignored);
}

std::string RecordingNoteImageStorage::makePictureFileName() { return platform::randomUUID() + ".png"; }

bool RecordingNoteImageStorage::isPictureFileName(std::string_view name) {
  if (name.size() != 36 + 4 || !name.ends_with(".png")) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

bool RecordingNoteImageStorage::isRegularFileDirectlyIn(const fs::path& file, const fs::path& folder) {
  const fs::path name = file.filename();
  if (name.empty() || name == "." || name == ".." || name.string().starts_with(".")) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) return false;
  return fs::equivalent(file.parent_path(), folder, ec) && !ec;
}

void RecordingNoteImageStorage::removeStaleStagedFiles(platform::Date now) {
  const auto& log = databaseLog();
  const fs::path staging = root() / "NoteImages" / "Staging";
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return;
  long removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (entry.path().filename().string().starts_with(".")) continue;
    // Folders and links are nothing the notes editor writes; they stay.
    std::error_code typeError;
    if (!entry.is_regular_file(typeError) || entry.is_symlink(typeError) || typeError) continue;
    auto modified = modificationDate(entry);
    if (!modified) continue;
    if (now - *modified <= std::chrono::seconds(86400)) continue;
    std::error_code removeError;
    if (fs::remove(entry.path(), removeError) && !removeError) ++removed;
  }
  if (removed > 0) log.info("Removed {} stale staged note pictures", pub(removed));
}

}  // namespace murmory::db
