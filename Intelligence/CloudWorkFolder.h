#pragma once
// A private temporary folder for one cloud transcription's meeting audio (mixes, chunks,
// exports): "Murmory_<kind>_<UUID>" in the system's temporary folder, created exclusively with
// mode 0700, its files 0600, removed with everything in it when the owner goes away, on every way
// out. It names the process that made it (".owner"), so the launch sweep removes what a killed run
// left at once.
#include <chrono>
#include <filesystem>
#include <string>

#include "Platform/Error.h"

namespace murmory::ai {

class CloudWorkFolder {
 public:
  // `prefix` such as "Murmory_Gemini_"; throws platform::FileError when the folder
  // cannot be made.
  explicit CloudWorkFolder(const std::string& prefix,
                           const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~CloudWorkFolder();
  CloudWorkFolder(const CloudWorkFolder&) = delete;
  CloudWorkFolder& operator=(const CloudWorkFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Creates the empty file `name` (0600; FileError alreadyExists if anything is there) for a writer
  // to fill; returns it.
  std::filesystem::path reserveFile(const std::string& name) const;

  // Removes this user's "Murmory_*" folders in `base` whose owning process has gone; a folder that
  // names no owner goes once last changed before `olderThan` ago.
  static int sweep(const std::filesystem::path& base, std::chrono::seconds olderThan);

 private:
  std::filesystem::path path_;
};

}  // namespace murmory::ai
