// Key screens of a recording (shared content that is not a deck), their appearances and text index.
#include <algorithm>

#include "Database/DatabaseManager.h"
#include "Platform/Logger.h"

namespace murmory::db {

void DatabaseManager::createScreenCaptureTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS screen_captures (\n"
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
      "    title TEXT,\n"
      "    ocr_text TEXT NOT NULL DEFAULT '',\n"
      "    new_text TEXT NOT NULL DEFAULT '',\n"
      "    score REAL NOT NULL DEFAULT 0,\n"
      "    featured INTEGER NOT NULL DEFAULT 0,\n"
      "    kind TEXT NOT NULL DEFAULT 'window',\n"
      "    label TEXT\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS screen_capture_appearances (\n"
      "    capture_id INTEGER NOT NULL,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    start_ms INTEGER NOT NULL,\n"
      "    end_ms INTEGER NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_screen_captures_recording ON screen_captures(recording_id, ordinal)");
  db.exec(
      "CREATE INDEX IF NOT EXISTS idx_screen_capture_appearances_recording ON screen_capture_appearances(recording_id, "
      "start_ms)");
  db.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS screen_capture_text USING fts5(\n"
      "    title, ocr_text, recording_id UNINDEXED,\n"
      "    tokenize='porter unicode61 remove_diacritics 2'\n"
      ")");
  createKeyDetailTables(db);
}

void DatabaseManager::migrateScreenCaptureTables(Connection& db) {
  static const platform::Logger log("Slides");
  const auto captureColumns = db.columnNames("screen_captures");
  if (!captureColumns.empty() && std::find(captureColumns.begin(), captureColumns.end(), "label") == captureColumns.end()) {
    db.exec("ALTER TABLE screen_captures ADD COLUMN label TEXT");
    log.info("Migration: Added label column to screen_captures table");
  }
  const auto stateColumns = db.columnNames("slide_extraction_state");
  if (std::find(stateColumns.begin(), stateColumns.end(), "screen_count") == stateColumns.end()) {
    db.exec("ALTER TABLE slide_extraction_state ADD COLUMN screen_count INTEGER NOT NULL DEFAULT 0");
    log.info("Migration: Added screen_count column to slide_extraction_state table");
  }
}

void DatabaseManager::deleteScreenCaptureRows(std::int64_t recordingId, Connection& db) {
  static constexpr std::string_view statements[] = {
      "DELETE FROM screen_capture_text WHERE rowid IN (SELECT id FROM screen_captures WHERE recording_id = ?)",
      "DELETE FROM screen_captures WHERE recording_id = ?",
      "DELETE FROM screen_capture_appearances WHERE recording_id = ?",
  };
  for (std::string_view sql : statements) db.prepare(sql).bind(1, recordingId).run();
  // Key details are derived from the screens and slides, so they go with them.
  deleteKeyDetailRows(recordingId, db);
}

}  // namespace murmory::db
