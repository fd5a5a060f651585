// Per-recording voice clusters, rejected voice matches and the log of automatic relabeling runs,
// plus the columns voice naming adds to transcript segments, recordings and voice samples.
#include <algorithm>
#include <cmath>
#include <variant>

#include "Database/Internal/ColumnValues.h"
#include "Database/VoiceClusterStore.h"
#include "Database/Internal/StoreValues.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::pub;

namespace {

}  // namespace

void detail::createVoiceClusterTables(Connection& db) {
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

void detail::migrateVoiceClusterTables(Connection& db) {
  struct Addition {
    std::string_view column;
    std::string_view statement;
    platform::LogLiteral logLine;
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
      databaseLog().info(addition.logLine);
    }
  }
  db.exec("CREATE INDEX IF NOT EXISTS idx_transcript_segments_voice_profile ON transcript_segments(voice_profile_id)");
}

void detail::deleteVoiceClusterRows(std::int64_t recordingId, Connection& db) {
  runForRecording(db,
                  {"DELETE FROM voice_clusters WHERE recording_id = ?", "DELETE FROM voice_rejections WHERE recording_id = ?",
                   "DELETE FROM voice_relabel_log WHERE recording_id = ?"},
                  recordingId);
}

void detail::resetVoiceClusterRows(std::int64_t recordingId, Connection& db) {
  // Rejections outlive a new transcription: the user's "not this person" still holds.
  runForRecording(db, {"DELETE FROM voice_clusters WHERE recording_id = ?", "DELETE FROM voice_relabel_log WHERE recording_id = ?"},
                  recordingId);
}

void detail::insertVoiceRejectionRow(Connection& db, std::int64_t recordingId, std::int64_t profileId,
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
  databaseLog().info("Voice rejection stored for profile {} in recording {} ({})", pub(profileId), pub(recordingId),
                pub(std::string_view(embedding ? "by voiceprint" : "by cluster")));
}

using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

double secondsOf(DatabaseManager::Date date) { return platform::secondsSince1970(date); }

std::vector<DatabaseManager::VoiceClusterRow> readVoiceClusters(DatabaseManager::Connection& db,
                                                                std::string_view condition,
                                                                const std::vector<std::variant<std::int64_t, std::string>>& values) {
  auto stmt = db.prepare(
      "SELECT recording_id, cluster_key, track, embedding, speech_seconds, model_id, centroid_kind\n"
      "FROM voice_clusters " +
      std::string(condition) + "\nORDER BY recording_id, cluster_key");
  int index = 1;
  for (const auto& value : values) std::visit([&](const auto& v) { stmt.bind(index++, v); }, value);
  std::vector<DatabaseManager::VoiceClusterRow> rows;
  while (stmt.step()) {
    const auto recordingId = column::integer(stmt, 0);
    auto key = column::text(stmt, 1);
    auto embedding = column::blob(stmt, 3);
    auto modelId = column::text(stmt, 5);
    if (!recordingId || !key || !modelId || !embedding || embedding->empty() || embedding->size() % 4 != 0) continue;
    DatabaseManager::VoiceClusterRow row;
    row.recordingId = *recordingId;
    row.clusterKey = std::move(*key);
    row.track = column::text(stmt, 2) == std::optional<std::string>("mic") ? DatabaseManager::VoiceSampleTrack::mic
                                                                           : DatabaseManager::VoiceSampleTrack::call;
    row.embedding = std::move(*embedding);
    row.speechSeconds = column::real(stmt, 4).value_or(0);
    row.modelId = std::move(*modelId);
    row.kind = column::text(stmt, 6) == std::optional<std::string>("spans") ? DatabaseManager::VoiceClusterKind::spans
                                                                            : DatabaseManager::VoiceClusterKind::diarizer;
    rows.push_back(std::move(row));
  }
  return rows;
}

void markSpeakersChanged(DatabaseManager::Connection& db, std::int64_t recordingId, double now) {
  db.prepare("UPDATE recordings SET speakers_changed_at = ? WHERE id = ?").bindAll(now, recordingId).run();
  // The recording's summary vector was made from the old names.
  db.prepare("DELETE FROM recording_embeddings WHERE recording_id = ?").bind(1, recordingId).run();
}

// Limits a statement about one line to lines of the given recording.
constexpr std::string_view kLineOfRecording =
    "transcript_id IN (SELECT id FROM transcripts WHERE recording_id = ?)";

}  // namespace

const VoiceClusterKind VoiceClusterStore::allVoiceClusterKinds[2] = {VoiceClusterKind::diarizer, VoiceClusterKind::spans};

std::string_view VoiceClusterStore::rawValue(VoiceClusterKind kind) {
  return kind == VoiceClusterKind::spans ? "spans" : "diarizer";
}

std::optional<DatabaseManager::VoiceClusterKind> VoiceClusterStore::voiceClusterKind(std::string_view rawValue) {
  if (rawValue == "diarizer") return VoiceClusterKind::diarizer;
  if (rawValue == "spans") return VoiceClusterKind::spans;
  return std::nullopt;
}

void VoiceClusterStore::replaceVoiceClusters(std::int64_t recordingId, const std::vector<VoiceClusterRow>& clusters,
                                           Date now) {
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    db.prepare("DELETE FROM voice_clusters WHERE recording_id = ?").bind(1, recordingId).run();
    if (recordingExists(db, recordingId)) {
      auto insert = db.prepare(
          "INSERT INTO voice_clusters (recording_id, cluster_key, track, embedding, speech_seconds, model_id,\n"
          "    centroid_kind, updated_at)\n"
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      for (const auto& cluster : clusters) {
        if (cluster.embedding.empty()) continue;
        insert.reset();
        insert.bindAll(recordingId, cluster.clusterKey, VoiceProfileStore::rawValue(cluster.track));
        insert.bindBlob(4, cluster.embedding);
        insert.bind(5, finiteOr(cluster.speechSeconds, 0)).bind(6, cluster.modelId).bind(7, rawValue(cluster.kind));
        insert.bind(8, secondsOf(now)).run();
      }
    }
    transaction.commit();
  }
  databaseLog().info("Voice clusters stored for recording {}: {}", pub(recordingId), pub(clusters.size()));
}

std::vector<DatabaseManager::VoiceClusterRow> VoiceClusterStore::voiceClusters(std::int64_t recordingId,
                                                                             const std::string& modelId) {
  auto held = lock();
  return readVoiceClusters(connection(held), "WHERE recording_id = ? AND model_id = ?", {recordingId, modelId});
}

std::vector<DatabaseManager::VoiceClusterRow> VoiceClusterStore::voiceClusters(const std::string& modelId) {
  auto held = lock();
  return readVoiceClusters(connection(held), "WHERE model_id = ?", {modelId});
}

std::set<std::int64_t> VoiceClusterStore::recordingIdsWithVoiceClusters(const std::string& modelId) {
  auto held = lock();
  return recordingIdSet(connection(held), "SELECT DISTINCT recording_id FROM voice_clusters WHERE model_id = ?", modelId);
}

int VoiceClusterStore::deleteVoiceClusters(const std::string& otherThanModelId) {
  auto held = lock();
  Connection& db = connection(held);
  db.prepare("DELETE FROM voice_clusters WHERE model_id != ?").bind(1, otherThanModelId).run();
  return db.changes();
}

void VoiceClusterStore::addVoiceRejection(std::int64_t recordingId, std::int64_t profileId,
                                        const std::optional<std::string>& clusterKey,
                                        const std::optional<std::vector<std::byte>>& embedding,
                                        const std::optional<std::string>& modelId, Date now) {
  auto held = lock();
  detail::insertVoiceRejectionRow(connection(held), recordingId, profileId, clusterKey, embedding, modelId, now);
}

std::vector<DatabaseManager::VoiceRejectionRow> VoiceClusterStore::voiceRejections(std::int64_t recordingId) {
  auto held = lock();
  auto stmt = connection(held).prepare(
      "SELECT id, recording_id, profile_id, cluster_key, embedding, model_id FROM voice_rejections\n"
      "WHERE recording_id = ? ORDER BY id");
  stmt.bind(1, recordingId);
  std::vector<VoiceRejectionRow> rows;
  while (stmt.step()) {
    const auto id = column::integer(stmt, 0);
    const auto recording = column::integer(stmt, 1);
    const auto profile = column::integer(stmt, 2);
    if (!id || !recording || !profile) continue;
    auto embedding = column::blob(stmt, 4);
    if (embedding && embedding->empty()) embedding.reset();
    rows.push_back({*id, *recording, *profile, column::text(stmt, 3), std::move(embedding), column::text(stmt, 5)});
  }
  return rows;
}

int VoiceClusterStore::applyVoiceLineChanges(std::int64_t recordingId, const std::string& runId,
                                           const std::vector<VoiceLineChange>& changes, Date now) {
  auto held = lock();
  Connection& db = connection(held);
  if (changes.empty()) return 0;
  const double at = secondsOf(now);
  Transaction transaction(db);
  // Every statement is limited to lines of this recording and to lines that still show the expected
  // speaker and were not named by the roster or the user.
  auto read = db.prepare(
      "SELECT speaker, name_source, voice_profile_id, voice_score, fallback_speaker FROM transcript_segments\n"
      "WHERE id = ? AND speaker = ? AND COALESCE(name_source, '') IN ('', 'voice', 'llm') AND " +
      std::string(kLineOfRecording));
  auto update = db.prepare(
      "UPDATE transcript_segments SET speaker = ?, name_source = ?, voice_profile_id = ?, voice_score = ?,\n"
      "    fallback_speaker = COALESCE(?, fallback_speaker)\n"
      "WHERE id = ? AND speaker = ? AND COALESCE(name_source, '') IN ('', 'voice', 'llm') AND " +
      std::string(kLineOfRecording));
  auto log = db.prepare(
      "INSERT INTO voice_relabel_log (run_id, recording_id, segment_id, old_speaker, old_name_source,\n"
      "    old_voice_profile_id, old_voice_score, old_fallback_speaker, new_speaker, at)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  int count = 0;
  for (const auto& change : changes) {
    read.reset();
    read.bindAll(change.segmentId, change.expectedSpeaker, recordingId);
    if (!read.step()) continue;
    const std::string oldSpeaker = column::text(read, 0).value_or(change.expectedSpeaker);
    const auto oldSource = column::text(read, 1);
    const auto oldProfile = column::integer(read, 2);
    const auto oldScore = column::real(read, 3);
    const auto oldFallback = column::text(read, 4);
    read.reset();
    update.reset();
    update.bindAll(change.speaker, change.nameSource, change.voiceProfileId);
    // A score that is not finite is stored as no score rather than failing the run.
    if (change.voiceScore && std::isfinite(*change.voiceScore)) {
      update.bind(4, *change.voiceScore);
    } else {
      update.bindNull(4);
    }
    update.bind(5, change.fallbackSpeaker).bind(6, change.segmentId).bind(7, change.expectedSpeaker);
    update.bind(8, recordingId);
    update.run();
    if (db.changes() == 0) continue;
    ++count;
    log.reset();
    log.bindAll(runId, recordingId, change.segmentId, oldSpeaker, oldSource, oldProfile, oldScore, oldFallback,
                change.speaker, at);
    log.run();
  }
  if (count > 0) markSpeakersChanged(db, recordingId, at);
  transaction.commit();
  return count;
}

std::optional<std::string> VoiceClusterStore::latestVoiceRelabelRunId() {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT run_id FROM voice_relabel_log ORDER BY at DESC, id DESC LIMIT 1");
  if (!stmt.step()) return std::nullopt;
  return column::text(stmt, 0);
}

std::map<std::int64_t, int> VoiceClusterStore::undoVoiceRelabelRun(const std::string& runId, Date now) {
  std::map<std::int64_t, int> restored;
  {
    auto held = lock();
    Connection& db = connection(held);
    const double at = secondsOf(now);
    Transaction transaction(db);
    auto rows = db.prepare(
        "SELECT recording_id, segment_id, old_speaker, old_name_source, old_voice_profile_id, old_voice_score,\n"
        "       old_fallback_speaker, new_speaker\n"
        "FROM voice_relabel_log WHERE run_id = ? ORDER BY id DESC");
    rows.bind(1, runId);
    auto update = db.prepare(
        "UPDATE transcript_segments SET speaker = ?, name_source = ?, voice_profile_id = ?, voice_score = ?,\n"
        "    fallback_speaker = ?\n"
        "WHERE id = ? AND speaker = ? AND COALESCE(name_source, '') IN ('', 'voice', 'llm') AND " +
        std::string(kLineOfRecording));
    while (rows.step()) {
      const auto recordingId = column::integer(rows, 0);
      const auto segmentId = column::integer(rows, 1);
      const auto oldSpeaker = column::text(rows, 2);
      const auto newSpeaker = column::text(rows, 7);
      if (!recordingId || !segmentId || !oldSpeaker || !newSpeaker) continue;
      update.reset();
      update.bindAll(*oldSpeaker, column::text(rows, 3), column::integer(rows, 4), column::real(rows, 5),
                     column::text(rows, 6), *segmentId, *newSpeaker, *recordingId);
      update.run();
      if (db.changes() > 0) ++restored[*recordingId];
    }
    for (const auto& [recordingId, lines] : restored) markSpeakersChanged(db, recordingId, at);
    db.prepare("DELETE FROM voice_relabel_log WHERE run_id = ?").bind(1, runId).run();
    transaction.commit();
  }
  int total = 0;
  for (const auto& [recordingId, lines] : restored) total += lines;
  databaseLog().info("Relabel run undone: {} lines in {} recordings", pub(total), pub(restored.size()));
  return restored;
}

std::optional<DatabaseManager::Date> VoiceClusterStore::speakersChangedAt(std::int64_t recordingId) {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT speakers_changed_at FROM recordings WHERE id = ?");
  stmt.bind(1, recordingId);
  if (!stmt.step()) return std::nullopt;
  return column::date(stmt, 0);
}

std::vector<DatabaseManager::VoiceNamedRecording> VoiceClusterStore::voiceNamedRecordings(std::int64_t profileId) {
  auto held = lock();
  auto stmt = connection(held).prepare(
      "SELECT t.recording_id, s.speaker, COUNT(*), MAX(s.voice_score), MIN(s.start_time)\n"
      "FROM transcript_segments s JOIN transcripts t ON t.id = s.transcript_id\n"
      "WHERE s.name_source = 'voice' AND s.voice_profile_id = ?\n"
      "GROUP BY t.recording_id, s.speaker\n"
      "ORDER BY t.recording_id DESC");
  stmt.bind(1, profileId);
  std::vector<VoiceNamedRecording> rows;
  while (stmt.step()) {
    const auto recordingId = column::integer(stmt, 0);
    auto speaker = column::text(stmt, 1);
    if (!recordingId || !speaker) continue;
    rows.push_back({*recordingId, std::move(*speaker), clampToInt(column::integer(stmt, 2).value_or(0)),
                    column::real(stmt, 3), column::real(stmt, 4).value_or(0)});
  }
  return rows;
}

}  // namespace murmory::db
