// Transcripts and their timed segments: save (with the search rows), reset, and reads.
#include <algorithm>
#include <chrono>

#include "Database/Internal/ColumnValues.h"
#include "Database/RecordingStore.h"

#include <cmath>
#include "Database/Internal/TranscriptSegmentRows.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

constexpr std::string_view kSegmentColumns =
    "SELECT id, transcript_id, start_time, end_time, text, speaker, confidence, speaker_id, channel, raw_speaker, "
    "name_source, voice_profile_id, fallback_speaker, voice_score FROM transcript_segments";

}  // namespace

namespace detail {

// Absent when a required column is NULL or unreadable.
std::optional<DatabaseManager::TranscriptSegment> segmentFromRow(const Statement& stmt) {
  auto id = column::integer(stmt, 0);
  auto transcriptId = column::integer(stmt, 1);
  auto start = column::real(stmt, 2);
  auto end = column::real(stmt, 3);
  auto text = column::text(stmt, 4);
  auto speaker = column::text(stmt, 5);
  auto confidence = column::real(stmt, 6);
  if (!id || !transcriptId || !start || !end || !text || !speaker || !confidence) return std::nullopt;
  DatabaseManager::TranscriptSegment segment;
  segment.id = *id;
  segment.transcriptId = *transcriptId;
  segment.startTime = *start;
  segment.endTime = *end;
  segment.text = *text;
  segment.speaker = *speaker;
  segment.confidence = static_cast<float>(*confidence);
  segment.speakerId = column::text(stmt, 7);
  if (auto channel = column::integer(stmt, 8)) segment.channel = static_cast<int>(*channel);
  segment.rawSpeaker = column::text(stmt, 9);
  segment.nameSource = column::text(stmt, 10);
  segment.voiceProfileId = column::integer(stmt, 11);
  segment.fallbackSpeaker = column::text(stmt, 12);
  segment.voiceScore = column::real(stmt, 13);
  return segment;
}

std::string_view segmentColumns() { return kSegmentColumns; }

}  // namespace detail

std::int64_t RecordingStore::saveTranscript(std::int64_t recordingId, const std::string& fullText,
                                             const std::optional<std::string>& language, double processingTime,
                                             const std::vector<TranscriptSegment>& segments) {
  return storeTranscript(recordingId, fullText, language, processingTime, segments, false);
}

std::int64_t RecordingStore::replaceTranscript(std::int64_t recordingId, const std::string& fullText,
                                                const std::optional<std::string>& language, double processingTime,
                                                const std::vector<TranscriptSegment>& segments) {
  return storeTranscript(recordingId, fullText, language, processingTime, segments, true);
}

std::int64_t RecordingStore::storeTranscript(std::int64_t recordingId, const std::string& fullText,
                                             const std::optional<std::string>& language, double processingTime,
                                             const std::vector<TranscriptSegment>& segments, bool replacing) {
  auto held = lock();
  Connection& db = connection(held);
  std::int64_t transcriptId = 0;
  bool recordingExists = false;
  try {
    Transaction transaction(db);
    // A recording deleted while it was being transcribed gets no rows at all.
    recordingExists = detail::libraryHasRecording(recordingId, db);
    if (recordingExists && replacing) {
      // The earlier transcript goes in the same step as the new one arrives: never none, never two.
      detail::deleteTranscriptRows(recordingId, db);
      db.prepare("DELETE FROM recording_topics WHERE recording_id = ?").bind(1, recordingId).run();
    }
    if (recordingExists) {
      db.prepare(
            "INSERT INTO transcripts (recording_id, full_text, language, processing_time, created_at) "
            "VALUES (?, ?, ?, ?, ?)")
          .bindAll(recordingId, fullText, language, std::isfinite(processingTime) ? processingTime : 0.0,
                   platform::formatDatabaseDate(std::chrono::system_clock::now()))
          .run();
      transcriptId = db.lastInsertRowId();
      auto insertSegment = db.prepare(
          "INSERT INTO transcript_segments (transcript_id, start_time, end_time, text, speaker, confidence, "
          "speaker_id, channel, raw_speaker, name_source, voice_profile_id, fallback_speaker, voice_score) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      auto insertSearch = db.prepare("INSERT INTO segment_search (text, recording_id, segment_id) VALUES (?, ?, ?)");
      // SQLite stores NaN as NULL, which the NOT NULL columns refuse: one bad number from a recognizer
      // would fail this save and every retry, losing the transcript. Such values are cleaned instead:
      // a start takes the previous segment's end, an end its own start, a confidence 0, a score none.
      double previousEnd = 0;
      for (const auto& segment : segments) {
        const double start = std::isfinite(segment.startTime) ? segment.startTime : previousEnd;
        const double end = std::isfinite(segment.endTime) ? segment.endTime : start;
        previousEnd = end;
        const double confidence = std::isfinite(segment.confidence) ? segment.confidence : 0.0;
        const bool scoreUsable = segment.voiceScore && std::isfinite(*segment.voiceScore);
        insertSegment.reset();
        insertSegment
            .bindAll(transcriptId, start, end, segment.text, segment.speaker, confidence, segment.speakerId,
                     segment.channel, segment.rawSpeaker, segment.nameSource, segment.voiceProfileId,
                     segment.fallbackSpeaker);
        if (scoreUsable) {
          insertSegment.bind(13, *segment.voiceScore);
        } else {
          insertSegment.bindNull(13);
        }
        insertSegment.run();
        const std::int64_t segmentId = db.lastInsertRowId();
        insertSearch.reset();
        insertSearch.bindAll(segment.text, recordingId, segmentId).run();
      }
      db.prepare("UPDATE recordings SET has_transcript = 1 WHERE id = ?").bind(1, recordingId).run();
    }
    transaction.commit();
  } catch (const std::exception& e) {
    databaseLog().error("Failed to save transcript: {}", platform::failure(e));
    throw DatabaseError(DatabaseErrorCode::insertFailed);
  }
  if (!recordingExists) {
    databaseLog().info("Transcript not saved: recording {} is gone", recordingId);
    throw DatabaseError(DatabaseErrorCode::notFound);
  }
  databaseLog().info("Transcript saved: {} segments for recording {}", segments.size(), recordingId);
  return transcriptId;
}

void RecordingStore::resetTranscription(std::int64_t recordingId) {
  auto held = lock();
  Connection& db = connection(held);
  {
    Transaction transaction(db);
    detail::deleteTranscriptRows(recordingId, db);
    db.prepare("DELETE FROM recording_topics WHERE recording_id = ?").bind(1, recordingId).run();
    detail::resetVoiceClusterRows(recordingId, db);
    db.prepare(
          "UPDATE recordings SET has_transcript = 0, summary = NULL, summary_template_id = NULL, action_items = NULL, "
          "summary_transcript_id = NULL, action_items_transcript_id = NULL WHERE id = ?")
        .bind(1, recordingId)
        .run();
    transaction.commit();
  }
  databaseLog().info("Transcription reset for recording {}", recordingId);
}

std::optional<DatabaseManager::Transcript> detail::getTranscriptLocked(Connection& db, std::int64_t recordingId) {
  // A recording can hold more than one transcript (saved twice without a reset); the newest wins.
  auto stmt = db.prepare(
      "SELECT id, recording_id, full_text, language, processing_time, created_at FROM transcripts "
      "WHERE recording_id = ? ORDER BY created_at DESC, id DESC LIMIT 1");
  stmt.bind(1, recordingId);
  if (!stmt.step()) return std::nullopt;
  auto id = column::integer(stmt, 0);
  auto owner = column::integer(stmt, 1);
  auto fullText = column::text(stmt, 2);
  auto processingTime = column::real(stmt, 4);
  auto createdText = column::text(stmt, 5);
  std::optional<Date> createdAt = createdText ? platform::parseDatabaseDate(*createdText) : std::nullopt;
  if (!id || !owner || !fullText || !processingTime || !createdAt) throw DatabaseError(DatabaseErrorCode::queryFailed);
  return Transcript{*id, *owner, *fullText, column::text(stmt, 3), *processingTime, *createdAt};
}

std::optional<DatabaseManager::Transcript> RecordingStore::getTranscript(std::int64_t recordingId) {
  auto held = lock();
  return detail::getTranscriptLocked(connection(held), recordingId);
}

namespace {

std::vector<DatabaseManager::TranscriptSegment> getSegmentsLocked(platform::sqlite::Connection& db, std::int64_t transcriptId,
                                                                                   std::optional<int> limit,
                                                                                   std::optional<int> offset) {
  std::string sql = std::string(kSegmentColumns) + " WHERE transcript_id = ? ORDER BY start_time, id";
  if (limit) sql += " LIMIT ? OFFSET ?";
  auto stmt = db.prepare(sql);
  stmt.bind(1, transcriptId);
  if (limit) stmt.bind(2, std::max(*limit, 0)).bind(3, std::max(offset.value_or(0), 0));
  std::vector<TranscriptSegment> segments;
  while (stmt.step()) {
    if (auto segment = detail::segmentFromRow(stmt)) segments.push_back(std::move(*segment));
  }
  return segments;
}

}  // namespace

std::vector<DatabaseManager::TranscriptSegment> RecordingStore::getSegments(std::int64_t transcriptId) {
  auto held = lock();
  return getSegmentsLocked(connection(held), transcriptId, std::nullopt, std::nullopt);
}

std::vector<DatabaseManager::TranscriptSegment> RecordingStore::getSegmentsPaginated(std::int64_t transcriptId,
                                                                                      int limit, int offset) {
  auto held = lock();
  return getSegmentsLocked(connection(held), transcriptId, limit, offset);
}

std::vector<DatabaseManager::SegmentSpan> RecordingStore::segmentSpans(std::int64_t transcriptId) {
  auto held = lock();
  auto stmt = connection(held).prepare(
      "SELECT start_time, end_time, speaker FROM transcript_segments WHERE transcript_id = ? AND trim(text) <> '' "
      "ORDER BY start_time, id");
  stmt.bind(1, transcriptId);
  std::vector<SegmentSpan> spans;
  while (stmt.step()) {
    auto start = column::real(stmt, 0);
    auto end = column::real(stmt, 1);
    if (!start || !end) continue;
    spans.push_back({*start, *end, column::text(stmt, 2).value_or("")});
  }
  return spans;
}

int RecordingStore::getSegmentCount(std::int64_t transcriptId) {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT count(*) FROM transcript_segments WHERE transcript_id = ?");
  stmt.bind(1, transcriptId);
  return stmt.step() ? stmt.columnInt(0) : 0;
}

}  // namespace murmory::db
