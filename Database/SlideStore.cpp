// Slides extracted from a recording's video, their appearances, and their full-text index.
#include "Database/DatabaseManager.h"

namespace murmory::db {

void DatabaseManager::createSlideTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS slide_extraction_state (\n"
      "    recording_id INTEGER PRIMARY KEY,\n"
      "    phase TEXT NOT NULL,\n"
      "    pipeline_version INTEGER NOT NULL,\n"
      "    video_size INTEGER NOT NULL,\n"
      "    video_mtime REAL NOT NULL,\n"
      "    slide_count INTEGER NOT NULL DEFAULT 0,\n"
      "    kind TEXT NOT NULL DEFAULT 'none',\n"
      "    confidence REAL NOT NULL DEFAULT 0,\n"
      "    last_error TEXT,\n"
      "    updated_at REAL NOT NULL,\n"
      "    screen_count INTEGER NOT NULL DEFAULT 0\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS slides (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    ordinal INTEGER NOT NULL,\n"
      "    first_t_ms INTEGER NOT NULL,\n"
      "    image_file TEXT NOT NULL,\n"
      "    width INTEGER NOT NULL,\n"
      "    height INTEGER NOT NULL,\n"
      "    crop_x REAL NOT NULL,\n"
      "    crop_y REAL NOT NULL,\n"
      "    crop_w REAL NOT NULL,\n"
      "    crop_h REAL NOT NULL,\n"
      "    dhash INTEGER NOT NULL,\n"
      "    confidence REAL NOT NULL,\n"
      "    kind TEXT NOT NULL,\n"
      "    title TEXT,\n"
      "    ocr_text TEXT NOT NULL DEFAULT ''\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS slide_appearances (\n"
      "    slide_id INTEGER NOT NULL,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    start_ms INTEGER NOT NULL,\n"
      "    end_ms INTEGER NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_slides_recording ON slides(recording_id, ordinal)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_slide_appearances_recording ON slide_appearances(recording_id, start_ms)");
  db.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS slide_text USING fts5(\n"
      "    title, ocr_text, recording_id UNINDEXED,\n"
      "    tokenize='porter unicode61 remove_diacritics 2'\n"
      ")");
  createScreenCaptureTables(db);
}

void DatabaseManager::deleteSlideRows(std::int64_t recordingId, Connection& db) {
  // The text rows go first: they are found through the slides.
  static constexpr std::string_view statements[] = {
      "DELETE FROM slide_extraction_state WHERE recording_id = ?",
      "DELETE FROM slide_text WHERE rowid IN (SELECT id FROM slides WHERE recording_id = ?)",
      "DELETE FROM slides WHERE recording_id = ?",
      "DELETE FROM slide_appearances WHERE recording_id = ?",
  };
  for (std::string_view sql : statements) db.prepare(sql).bind(1, recordingId).run();
  deleteScreenCaptureRows(recordingId, db);
}

}  // namespace murmory::db
