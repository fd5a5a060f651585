#include "App/RecordingsFolder.h"

#include <system_error>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/RecordingFiles.h"

namespace murmory::app {

namespace fs = std::filesystem;
using platform::pub;

fs::path setupOutputDirectory(const fs::path& documents) {
  static const platform::Logger log("App");
  const fs::path folder = platform::recordingsFolderIn(documents);
  const fs::path legacy = documents / "Nimbra" / "Recordings";

  std::error_code ec;
  if (fs::exists(fs::symlink_status(legacy, ec)) && !fs::exists(fs::symlink_status(folder, ec))) {
    fs::create_directories(folder.parent_path(), ec);
    if (!ec) fs::rename(legacy, folder, ec);
    if (ec) log.error("Could not move the recordings folder of the former name: {}", pub(ec.message()));
  }

  // Only the folders made here are made private, and the recordings folder itself, which an older
  // build left open to every user of the computer.
  try {
    if (platform::makePrivateFolder(folder, platform::LooseFolder::tighten)) {
      log.notice("The recordings folder was open to other users; it is now private");
    }
  } catch (const platform::FileError& e) {
    log.error("Could not make the recordings folder private: {}", platform::failure(e));
  }
  log.info("Output directory: {}", folder.string());
  return folder;
}

double RecordingSpace::minutesOf(std::uint64_t freeBytes, bool withVideo) {
  const double rate = audioBytesPerSecond + (withVideo ? videoBytesPerSecond : 0);
  return static_cast<double>(freeBytes) / rate / 60;
}

std::optional<RecordingSpace> RecordingSpace::lowIn(const fs::path& folder, bool withVideo) {
  const auto free = platform::availableDiskBytes(folder);
  if (!free) return std::nullopt;
  const double minutes = minutesOf(*free, withVideo);
  if (minutes >= warnBelowMinutes) return std::nullopt;
  return RecordingSpace{*free, minutes};
}

}  // namespace murmory::app
