// Per-recording voice clusters, rejected voice matches and the log of automatic relabeling runs,
// plus the columns voice naming adds to transcript segments, recordings and voice samples.
#include <algorithm>

#include "Database/DatabaseManager.h"
#include "Platform/Logger.h"

namespace murmory::db {

using platform::pub;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("Database");
  return log;
}

}  // namespace

void DatabaseManager::createVoiceClusterTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS voice_clusters (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    cluster_key TEXT NOT NULL,\n"
      "    track TEXT NOT NULL,\n"
      "    embedding BLOB NOT NULL,\n"
      "    speech_seconds REAL NOT NULL,\n"
      "    model_id TEXT NOT NULL,\n"
      "    centroid_kind TEXT NOT NULL,\n"
      "    updated_at REAL NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_clusters_recording ON voice_clusters(recording_id)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS voice_rejections (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    profile_id INTEGER NOT NULL,\n"
      "    cluster_key TEXT,\n"
      "    embedding BLOB,\n"
      "    model_id TEXT,\n"
      "    created_at REAL NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_rejections_recording ON voice_rejections(recording_id)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_rejections_profile ON voice_rejections(profile_id)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS voice_relabel_log (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    run_id TEXT NOT NULL,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    segment_id INTEGER NOT NULL,\n"
      "    old_speaker TEXT NOT NULL,\n"
      "    old_name_source TEXT,\n"
      "    old_voice_profile_id INTEGER,\n"
      "    old_voice_score REAL,\n"
      "    old_fallback_speaker TEXT,\n"
      "    new_speaker TEXT NOT NULL,\n"
      "    at REAL NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_relabel_log_run ON voice_relabel_log(run_id)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_voice_relabel_log_recording ON voice_relabel_log(recording_id)");
}

void DatabaseManager::migrateVoiceClusterTables(Connection& db) {
  struct Addition {
    std::string_view column;
    std::string_view statement;
    std::string_view logLine;
  };
  struct TableAdditions {
    std::string_view table;
    std::vector<Addition> additions;
  };
  const TableAdditions tables[] = {
      {"transcript_segments",
       {{"fallback_speaker", "ALTER TABLE transcript_segments ADD COLUMN fallback_speaker TEXT",
         "Migration: Added fallback_speaker column to transcript_segments table"},
        {"voice_score", "ALTER TABLE transcript_segments ADD COLUMN voice_score REAL",
         "Migration: Added voice_score column to transcript_segments table"}}},
      {"recordings",
       {{"speakers_changed_at", "ALTER TABLE recordings ADD COLUMN speakers_changed_at REAL",
         "Migration: Added speakers_changed_at column to recordings table"}}},
      {"voice_samples",
       {{"clip_start", "ALTER TABLE voice_samples ADD COLUMN clip_start REAL",
         "Migration: Added clip_start column to voice_samples table"},
        {"clip_end", "ALTER TABLE voice_samples ADD COLUMN clip_end REAL",
         "Migration: Added clip_end column to voice_samples table"}}},
  };
  for (const auto& table : tables) {
    const auto columns = db.columnNames(table.table);
    for (const auto& addition : table.additions) {
      if (std::find(columns.begin(), columns.end(), addition.column) != columns.end()) continue;
      db.exec(addition.statement);
      logger().info(addition.logLine);
    }
  }
  db.exec("CREATE INDEX IF NOT EXISTS idx_transcript_segments_voice_profile ON transcript_segments(voice_profile_id)");
}

void DatabaseManager::deleteVoiceClusterRows(std::int64_t recordingId, Connection& db) {
  db.prepare("DELETE FROM voice_clusters WHERE recording_id = ?").bind(1, recordingId).run();
  db.prepare("DELETE FROM voice_rejections WHERE recording_id = ?").bind(1, recordingId).run();
  db.prepare("DELETE FROM voice_relabel_log WHERE recording_id = ?").bind(1, recordingId).run();
}

void DatabaseManager::resetVoiceClusterRows(std::int64_t recordingId, Connection& db) {
  // Rejections outlive a new transcription: the user's "not this person" still holds.
  db.prepare("DELETE FROM voice_clusters WHERE recording_id = ?").bind(1, recordingId).run();
  db.prepare("DELETE FROM voice_relabel_log WHERE recording_id = ?").bind(1, recordingId).run();
}

void DatabaseManager::insertVoiceRejectionRow(Connection& db, std::int64_t recordingId, std::int64_t profileId,
                                              const std::optional<std::string>& clusterKey,
                                              const std::optional<std::vector<std::byte>>& embedding,
                                              const std::optional<std::string>& modelId, Date now) {
  auto stmt = db.prepare(
      "INSERT INTO voice_rejections (recording_id, profile_id, cluster_key, embedding, model_id, created_at)\n"
      "VALUES (?, ?, ?, ?, ?, ?)");
  stmt.bind(1, recordingId).bind(2, profileId).bind(3, clusterKey);
  if (embedding) {
    stmt.bindBlob(4, *embedding);
  } else {
    stmt.bindNull(4);
  }
  stmt.bind(5, modelId).bind(6, platform::secondsSince1970(now)).run();
  logger().info("Voice rejection stored for profile {} in recording {} ({})", pub(profileId), pub(recordingId),
                pub(std::string_view(embedding ? "by voiceprint" : "by cluster")));
}

}  // namespace murmory::db
