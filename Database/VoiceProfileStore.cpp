// Voice profiles (one per known person) and their voice samples.
#include <algorithm>
#include <vector>

#include "Database/ColumnValues.h"
#include "Database/DatabaseManager.h"
#include "Platform/Logger.h"

namespace murmory::db {

void DatabaseManager::createVoiceProfileTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS voice_profiles (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    name TEXT NOT NULL,\n"
      "    name_key TEXT NOT NULL UNIQUE,\n"
      "    created_at REAL NOT NULL,\n"
      "    updated_at REAL NOT NULL,\n"
      "    is_self INTEGER NOT NULL DEFAULT 0\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS voice_samples (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    profile_id INTEGER NOT NULL,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    embedding BLOB NOT NULL,\n"
      "    speech_seconds REAL NOT NULL,\n"
      "    source TEXT NOT NULL,\n"
      "    platform TEXT,\n"
      "    model_id TEXT NOT NULL,\n"
      "    created_at REAL NOT NULL,\n"
      "    track TEXT NOT NULL DEFAULT 'call'\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_samples_profile ON voice_samples(profile_id, created_at)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_samples_recording ON voice_samples(recording_id)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_samples_model ON voice_samples(model_id)");
}

void DatabaseManager::migrateVoiceProfileTables(Connection& db) {
  static const platform::Logger log("Database");
  const auto profileColumns = db.columnNames("voice_profiles");
  if (std::find(profileColumns.begin(), profileColumns.end(), "is_self") == profileColumns.end()) {
    db.exec("ALTER TABLE voice_profiles ADD COLUMN is_self INTEGER NOT NULL DEFAULT 0");
    log.info("Migration: Added is_self column to voice_profiles table");
  }
  const auto sampleColumns = db.columnNames("voice_samples");
  if (std::find(sampleColumns.begin(), sampleColumns.end(), "track") == sampleColumns.end()) {
    db.exec("ALTER TABLE voice_samples ADD COLUMN track TEXT NOT NULL DEFAULT 'call'");
    log.info("Migration: Added track column to voice_samples table");
  }
}

void DatabaseManager::deleteVoiceSampleRows(std::int64_t recordingId, Connection& db) {
  std::vector<std::int64_t> profileIds;
  {
    auto stmt = db.prepare("SELECT DISTINCT profile_id FROM voice_samples WHERE recording_id = ?");
    stmt.bind(1, recordingId);
    while (stmt.step()) {
      if (auto id = column::integer(stmt, 0)) profileIds.push_back(*id);
    }
  }
  db.prepare("DELETE FROM voice_samples WHERE recording_id = ?").bind(1, recordingId).run();
  auto deleteEmpty =
      db.prepare("DELETE FROM voice_profiles WHERE id = ? AND NOT EXISTS (SELECT 1 FROM voice_samples WHERE profile_id = ?)");
  for (std::int64_t profileId : profileIds) {
    deleteEmpty.reset();
    deleteEmpty.bindAll(profileId, profileId).run();
  }
}

}  // namespace murmory::db
