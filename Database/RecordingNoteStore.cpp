// Notes and marked moments taken during a recording, with their pictures.
#include <string>
#include <system_error>

#include "Database/DatabaseManager.h"

namespace murmory::db {

namespace fs = std::filesystem;

void DatabaseManager::createRecordingNoteTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS recording_notes (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    timestamp REAL NOT NULL,          -- seconds from the recording's start\n"
      "    text TEXT NOT NULL DEFAULT '',    -- empty = marked moment\n"
      "    created_at REAL NOT NULL,         -- seconds since 1970\n"
      "    updated_at REAL NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_recording_notes_recording ON recording_notes(recording_id, timestamp)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS recording_note_images (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    note_id INTEGER NOT NULL,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    position INTEGER NOT NULL,        -- order within the note, from 0\n"
      "    file_name TEXT NOT NULL,          -- in NoteImages/<recording_id>/\n"
      "    pixel_width INTEGER NOT NULL,\n"
      "    pixel_height INTEGER NOT NULL,\n"
      "    ocr_text TEXT,                    -- NULL = not read yet\n"
      "    created_at REAL NOT NULL\n"
      ")");
  db.exec(
      "CREATE INDEX IF NOT EXISTS idx_recording_note_images_note ON recording_note_images(recording_id, note_id, "
      "position)");
}

void DatabaseManager::deleteRecordingNoteRows(std::int64_t recordingId, Connection& db) {
  db.prepare("DELETE FROM recording_note_images WHERE recording_id = ?").bind(1, recordingId).run();
  db.prepare("DELETE FROM recording_notes WHERE recording_id = ?").bind(1, recordingId).run();
}

void DatabaseManager::removeRecordingNoteImageFilesLocked(std::int64_t recordingId) {
  if (auto it = noteImageTextTasks_.find(recordingId); it != noteImageTextTasks_.end()) {
    it->second.cancel();
    noteImageTextTasks_.erase(it);
  }
  const fs::path folder = noteImagesRoot_ / "NoteImages" / std::to_string(recordingId);
  std::error_code ignored;
  if (fs::exists(folder, ignored)) fs::remove_all(folder, ignored);
}

}  // namespace murmory::db
