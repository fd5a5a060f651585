// The action items of each recording and the fingerprint of the text they were parsed from.
#include "Database/DatabaseManager.h"

namespace murmory::db {

void DatabaseManager::createActionItemTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS action_items (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    position INTEGER NOT NULL,\n"
      "    text TEXT NOT NULL,\n"
      "    owner TEXT,\n"
      "    due TEXT,\n"
      "    status TEXT NOT NULL DEFAULT 'open',\n"
      "    mine_override INTEGER,\n"
      "    completed_at REAL,\n"
      "    match_key TEXT NOT NULL,\n"
      "    from_earlier INTEGER NOT NULL DEFAULT 0,\n"
      "    created_at REAL NOT NULL,\n"
      "    updated_at REAL NOT NULL\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS action_item_sets (\n"
      "    recording_id INTEGER PRIMARY KEY,\n"
      "    source_hash TEXT NOT NULL,\n"
      "    parser_version INTEGER NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_action_items_recording ON action_items(recording_id, position)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_action_items_status ON action_items(status)");
}

void DatabaseManager::deleteActionItemRows(std::int64_t recordingId, Connection& db) {
  db.prepare("DELETE FROM action_items WHERE recording_id = ?").bind(1, recordingId).run();
  db.prepare("DELETE FROM action_item_sets WHERE recording_id = ?").bind(1, recordingId).run();
}

}  // namespace murmory::db
