#include "Database/RecordingFileNames.h"

namespace murmory::db {

std::string sanitizeTitleForFileName(std::string_view title) {
  std::string stem = platform::safeFileNameComponent(title, kMaxTitleStemBytes, kMaxTitleStemCharacters);
  if (stem.empty()) return "Recording";
  return stem;
}

}  // namespace murmory::db
