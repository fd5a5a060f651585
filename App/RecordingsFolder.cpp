#include "App/RecordingsFolder.h"

#include <sys/stat.h>

#include <system_error>

#include "Platform/Logger.h"

namespace murmory::app {

namespace fs = std::filesystem;
using platform::pub;

fs::path setupOutputDirectory(const fs::path& documents) {
  static const platform::Logger log("App");
  const fs::path folder = documents / "Murmory" / "Recordings";
  const fs::path legacy = documents / "Nimbra" / "Recordings";

  std::error_code ec;
  if (fs::exists(fs::symlink_status(legacy, ec)) && !fs::exists(fs::symlink_status(folder, ec))) {
    fs::create_directories(folder.parent_path(), ec);
    if (!ec) fs::rename(legacy, folder, ec);
    if (ec) log.error("Could not move the recordings folder of the former name: {}", pub(ec.message()));
  }

  // Made one level at a time so that only the folders created here get the private mode.
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno == EEXIST) continue;
    log.error("Could not create the recordings folder: {}", pub(std::error_code(errno, std::generic_category()).message()));
    break;
  }
  log.info("Output directory: {}", pub(folder.string()));
  return folder;
}

}  // namespace murmory::app
