#pragma once
// Where note pictures live before and after their note is saved. Pictures of notes not yet saved
// are staged in "NoteImages/Staging" under the root; saved ones lie in "NoteImages/<recording id>"
// under the folder of the database file. Thread-safe: the override is guarded by its own lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/TimeUtil.h"

namespace murmory::db {

// A picture the notes editor staged for a note that is not saved yet.
struct NewRecordingNoteImage {
  std::filesystem::path stagedFileURL;
  // As the caller reports them; stored with the picture, never measured.
  int pixelWidth = 0;
  int pixelHeight = 0;
  bool operator==(const NewRecordingNoteImage&) const = default;
};

class RecordingNoteImageStorage {
 public:
  RecordingNoteImageStorage() = delete;

  static constexpr int maxImagesPerNote = 4;

  // The override when one is set, otherwise the product folder in the application-support folder
  // (computed on every read, not stored).
  static std::filesystem::path root();
  static std::optional<std::filesystem::path> rootOverride();
  static void setRootOverride(std::optional<std::filesystem::path> folder);

  // "NoteImages/Staging" under the root, created (with its parents) on every read; a failure to
  // create it is ignored.
  static std::filesystem::path stagingDirectory();
  // A new location in the staging folder for one picture, named like every picture of ours
  // (makePictureFileName). Creates nothing but the staging folder.
  static std::filesystem::path makeStagedFileURL();
  // Deletes a staged picture; only a regular file directly in the staging folder is touched, and
  // failures (a missing file included) are ignored.
  static void discardStaged(const std::filesystem::path& stagedFile);

  // A fresh upper-case hyphenated UUID followed by ".png".
  static std::string makePictureFileName();
  // Whether `name` has that form (hexadecimal digits of either case), so that it can name nothing
  // but a file of ours inside its folder.
  static bool isPictureFileName(std::string_view name);
  // Whether `file` is a regular file (not a link) lying directly in `folder`.
  static bool isRegularFileDirectlyIn(const std::filesystem::path& file, const std::filesystem::path& folder);

  // Deletes every staged picture (top level of "NoteImages/Staging" under the root, hidden entries
  // and anything but regular files left alone) last modified more than a day before `now`. Never fails; creates nothing.
  static void removeStaleStagedFiles(platform::Date now);
};

}  // namespace murmory::db
