// Key details (values shown on shared screens and slides) and their per-recording state.
#include <algorithm>

#include "Database/DatabaseManager.h"

namespace murmory::db {

void DatabaseManager::createKeyDetailTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS key_details (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    ordinal INTEGER NOT NULL,\n"
      "    category TEXT NOT NULL,\n"
      "    name TEXT NOT NULL,\n"
      "    why TEXT NOT NULL DEFAULT '',\n"
      "    value TEXT NOT NULL,\n"
      "    kind TEXT NOT NULL,\n"
      "    source TEXT NOT NULL,\n"
      "    source_id INTEGER NOT NULL,\n"
      "    source_ordinal INTEGER NOT NULL,\n"
      "    first_t_ms INTEGER NOT NULL,\n"
      "    appearances_json TEXT NOT NULL DEFAULT '[]',\n"
      "    ai_named INTEGER NOT NULL DEFAULT 0,\n"
      "    created_at REAL NOT NULL,\n"
      "    needs_check INTEGER NOT NULL DEFAULT 0\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS key_detail_state (\n"
      "    recording_id INTEGER PRIMARY KEY,\n"
      "    version INTEGER NOT NULL,\n"
      "    ai_named INTEGER NOT NULL DEFAULT 0,\n"
      "    item_count INTEGER NOT NULL DEFAULT 0,\n"
      "    source_signature TEXT NOT NULL DEFAULT '',\n"
      "    updated_at REAL NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_key_details_recording ON key_details(recording_id, ordinal)");
  const auto columns = db.columnNames("key_details");
  if (std::find(columns.begin(), columns.end(), "needs_check") == columns.end()) {
    db.exec("ALTER TABLE key_details ADD COLUMN needs_check INTEGER NOT NULL DEFAULT 0");
  }
}

void DatabaseManager::deleteKeyDetailRows(std::int64_t recordingId, Connection& db) {
  db.prepare("DELETE FROM key_details WHERE recording_id = ?").bind(1, recordingId).run();
  db.prepare("DELETE FROM key_detail_state WHERE recording_id = ?").bind(1, recordingId).run();
}

}  // namespace murmory::db
