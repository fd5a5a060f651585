#pragma once
// Where note pictures live before and after their note is saved. Pictures of notes not yet saved
// are staged in "NoteImages/Staging" under the root; saved ones lie in "NoteImages/<recording id>"
// under the folder of the database file. Thread-safe: the override is guarded by its own lock.
#include <filesystem>
#include <optional>

#include "Platform/TimeUtil.h"

namespace murmory::db {

class RecordingNoteImageStorage {
 public:
  RecordingNoteImageStorage() = delete;

  static constexpr int maxImagesPerNote = 4;

  // The override when one is set, otherwise the product folder in the application-support folder
  // (computed on every read, not stored).
  static std::filesystem::path root();
  static std::optional<std::filesystem::path> rootOverride();
  static void setRootOverride(std::optional<std::filesystem::path> folder);

  // Deletes every staged picture (top level of "NoteImages/Staging" under the root, hidden entries
  // left alone) last modified more than a day before `now`. Never fails; creates nothing.
  static void removeStaleStagedFiles(platform::Date now);
};

}  // namespace murmory::db
