#include "Database/RecordingFileNames.h"

namespace murmory::db {

std::filesystem::path recordingVideoFile(const std::filesystem::path& audioFile) {
  return audioFile.parent_path() / (audioFile.filename().stem().string() + "_video.mov");
}

}  // namespace murmory::db
