// The frame index of each recording's video: journal, kept frames, frame text and frame vectors.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "Database/Internal/ColumnValues.h"
#include "Database/FrameIndexStore.h"
#include "Database/EmbeddingBlob.h"
#include "Database/Internal/StoreValues.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

namespace {

// The closed row-id range of the recording's frame texts (recordingId * 100000000 + t_ms), when it
// fits a signed 64-bit integer.
std::optional<std::pair<std::int64_t, std::int64_t>> frameTextRange(std::int64_t recordingId) {
  constexpr std::int64_t factor = DatabaseManager::frameTextRowsPerRecording;
  constexpr std::int64_t maxValue = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t minValue = std::numeric_limits<std::int64_t>::min();
  const bool fits = recordingId >= 0 ? recordingId <= (maxValue - (factor - 1)) / factor : recordingId >= minValue / factor;
  if (!fits) return std::nullopt;
  return std::make_pair(recordingId * factor, recordingId * factor + (factor - 1));
}

}  // namespace

void detail::createFrameIndexTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS frame_index_state (\n"
      "    recording_id INTEGER PRIMARY KEY,\n"
      "    phase TEXT NOT NULL,\n"
      "    pipeline_version INTEGER NOT NULL,\n"
      "    video_size INTEGER NOT NULL,\n"
      "    video_mtime REAL NOT NULL,\n"
      "    duration_ms INTEGER NOT NULL DEFAULT 0,\n"
      "    cursor_ms INTEGER NOT NULL DEFAULT -1,\n"
      "    sampled_count INTEGER NOT NULL DEFAULT 0,\n"
      "    kept_count INTEGER NOT NULL DEFAULT 0,\n"
      "    visual_model TEXT,\n"
      "    failure_count INTEGER NOT NULL DEFAULT 0,\n"
      "    last_error TEXT,\n"
      "    updated_at REAL NOT NULL\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS frame_index_frames (\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    t_ms INTEGER NOT NULL,\n"
      "    sample_ms INTEGER NOT NULL,\n"
      "    t_end_ms INTEGER NOT NULL,\n"
      "    changed_frac REAL NOT NULL,\n"
      "    PRIMARY KEY (recording_id, t_ms)\n"
      ") WITHOUT ROWID");
  db.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS frame_index_text USING fts5(\n"
      "    text, recording_id UNINDEXED, t_ms UNINDEXED,\n"
      "    tokenize='porter unicode61 remove_diacritics 2'\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS frame_index_vectors (\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    t_ms INTEGER NOT NULL,\n"
      "    model_id TEXT NOT NULL,\n"
      "    dim INTEGER NOT NULL,\n"
      "    vector BLOB NOT NULL,\n"
      "    PRIMARY KEY (recording_id, t_ms, model_id)\n"
      ") WITHOUT ROWID");
}

void detail::deleteFrameIndexRows(std::int64_t recordingId, Connection& db) {
  db.prepare("DELETE FROM frame_index_state WHERE recording_id = ?").bind(1, recordingId).run();
  db.prepare("DELETE FROM frame_index_frames WHERE recording_id = ?").bind(1, recordingId).run();
  // A recording whose text range does not fit a signed 64-bit row id holds no text rows.
  if (const auto range = frameTextRange(recordingId)) {
    db.prepare("DELETE FROM frame_index_text WHERE rowid BETWEEN ? AND ?").bindAll(range->first, range->second).run();
  }
  db.prepare("DELETE FROM frame_index_vectors WHERE recording_id = ?").bind(1, recordingId).run();
}

using platform::pub;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

const platform::Logger& frameLogger() {
  static const platform::Logger log("FrameSearch");
  return log;
}

double nowSeconds() { return platform::secondsSince1970(std::chrono::system_clock::now()); }

std::optional<double> realValue(const Statement& stmt, int column) {
  const int type = sqlite3_column_type(stmt.handle(), column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
  return stmt.columnDouble(column);
}

std::optional<std::string> textValue(const Statement& stmt, int column) {
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_TEXT) return std::nullopt;
  return stmt.columnText(column);
}

constexpr std::string_view kStateColumns =
    "recording_id, phase, pipeline_version, video_size, video_mtime, duration_ms, cursor_ms, sampled_count,\n"
    "       kept_count, visual_model, failure_count, last_error, updated_at";

std::optional<DatabaseManager::FrameIndexState> decodeFrameIndexState(const Statement& stmt) {
  if (stmt.columnCount() != 13) return std::nullopt;
  const auto recordingId = column::integer(stmt, 0);
  const auto phaseText = textValue(stmt, 1);
  const auto phase = phaseText ? DatabaseManager::frameIndexPhase(*phaseText) : std::nullopt;
  const auto pipelineVersion = column::integer(stmt, 2);
  const auto videoSize = column::integer(stmt, 3);
  const auto videoMtime = realValue(stmt, 4);
  const auto durationMs = column::integer(stmt, 5);
  const auto cursorMs = column::integer(stmt, 6);
  const auto sampledCount = column::integer(stmt, 7);
  const auto keptCount = column::integer(stmt, 8);
  const auto failureCount = column::integer(stmt, 10);
  const auto updatedAt = column::date(stmt, 12);
  if (!recordingId || !phase || !pipelineVersion || !videoSize || !videoMtime || !durationMs || !cursorMs ||
      !sampledCount || !keptCount || !failureCount || !updatedAt) {
    return std::nullopt;
  }
  DatabaseManager::FrameIndexState state;
  state.recordingId = *recordingId;
  state.phase = *phase;
  state.pipelineVersion = clampToInt(*pipelineVersion);
  state.videoSize = *videoSize;
  state.videoModificationTime = *videoMtime;
  state.durationMs = *durationMs;
  state.cursorMs = *cursorMs;
  state.sampledCount = clampToInt(*sampledCount);
  state.keptCount = clampToInt(*keptCount);
  state.visualModelID = textValue(stmt, 9);
  state.failureCount = clampToInt(*failureCount);
  state.lastError = textValue(stmt, 11);
  state.updatedAt = *updatedAt;
  return state;
}

std::optional<DatabaseManager::FrameIndexState> readFrameIndexState(DatabaseManager::Connection& db,
                                                                    std::int64_t recordingId) {
  auto stmt = db.prepare("SELECT " + std::string(kStateColumns) + " FROM frame_index_state WHERE recording_id = ?");
  stmt.bind(1, recordingId);
  if (!stmt.step()) return std::nullopt;
  return decodeFrameIndexState(stmt);
}

std::vector<DatabaseManager::IndexedFrame> readIndexedFrames(Statement& stmt) {
  std::vector<DatabaseManager::IndexedFrame> frames;
  while (stmt.step()) {
    const auto recordingId = column::integer(stmt, 0);
    const auto timeMs = column::integer(stmt, 1);
    const auto sampleMs = column::integer(stmt, 2);
    const auto endTimeMs = column::integer(stmt, 3);
    const auto changed = realValue(stmt, 4);
    if (!recordingId || !timeMs || !sampleMs || !endTimeMs || !changed) continue;
    frames.push_back({*recordingId, *timeMs, *sampleMs, *endTimeMs, *changed});
  }
  return frames;
}

bool frameIndexStateExists(DatabaseManager::Connection& db, std::int64_t recordingId) {
  return rowExists(db, "SELECT 1 FROM frame_index_state WHERE recording_id = ?", recordingId);
}

bool frameExists(DatabaseManager::Connection& db, std::int64_t recordingId, std::int64_t timeMs) {
  return rowExists(db, "SELECT 1 FROM frame_index_frames WHERE recording_id = ? AND t_ms = ?", recordingId, timeMs);
}

void writeVector(DatabaseManager::Connection& db, std::int64_t recordingId, std::int64_t timeMs,
                 const std::string& modelID, const std::vector<float>& values) {
  const auto blob = encodeEmbedding(values);
  db.prepare(
        "INSERT OR REPLACE INTO frame_index_vectors (recording_id, t_ms, model_id, dim, vector)\n"
        "VALUES (?, ?, ?, ?, ?)")
      .bindAll(recordingId, timeMs, modelID, static_cast<std::int64_t>(values.size()))
      .bindBlob(5, blob)
      .run();
}

constexpr std::string_view kFrameColumns = "recording_id, t_ms, sample_ms, t_end_ms, changed_frac";

}  // namespace

const FrameIndexPhase FrameIndexStore::allFrameIndexPhases[5] = {FrameIndexPhase::pending, FrameIndexPhase::indexing,
                                                             FrameIndexPhase::ready, FrameIndexPhase::failed,
                                                             FrameIndexPhase::cancelled};

std::string_view FrameIndexStore::rawValue(FrameIndexPhase phase) {
  switch (phase) {
    case FrameIndexPhase::pending:
      return "pending";
    case FrameIndexPhase::indexing:
      return "indexing";
    case FrameIndexPhase::ready:
      return "ready";
    case FrameIndexPhase::failed:
      return "failed";
    case FrameIndexPhase::cancelled:
      return "cancelled";
  }
  return "pending";
}

std::optional<DatabaseManager::FrameIndexPhase> FrameIndexStore::frameIndexPhase(std::string_view rawValue) {
  for (FrameIndexPhase phase : allFrameIndexPhases) {
    if (DatabaseManager::rawValue(phase) == rawValue) return phase;
  }
  return std::nullopt;
}

std::string FrameIndexStore::storableFrameText(std::string_view text) {
  // U+E000 and U+E001 are EE 80 80 and EE 80 81 in UTF-8; they mark matches in snippets.
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEE &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0x80 || static_cast<unsigned char>(text[i + 2]) == 0x81)) {
      i += 2;
      continue;
    }
    result.push_back(text[i]);
  }
  return result;
}

std::optional<DatabaseManager::FrameIndexState> FrameIndexStore::frameIndexState(std::int64_t recordingId) {
  auto held = lock();
  return readFrameIndexState(connection(held), recordingId);
}

std::vector<DatabaseManager::FrameIndexState> FrameIndexStore::allFrameIndexStates() {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT " + std::string(kStateColumns) + " FROM frame_index_state ORDER BY recording_id");
  std::vector<FrameIndexState> states;
  while (stmt.step()) {
    if (auto state = decodeFrameIndexState(stmt)) states.push_back(std::move(*state));
  }
  return states;
}

DatabaseManager::FrameWriteResult FrameIndexStore::beginFrameIndex(std::int64_t recordingId, int pipelineVersion,
                                                                   std::int64_t videoSize,
                                                                   double videoModificationTime,
                                                                   std::int64_t durationMs, bool reset) {
  // A time that is not finite cannot be stored; it is written as 0, which never matches a real file.
  videoModificationTime = finiteOr(videoModificationTime, 0);
  std::optional<std::int64_t> resumeAfter;
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    if (!recordingExists(db, recordingId)) return FrameWriteResult::recordingMissing;
    const double now = nowSeconds();
    if (!reset) {
      const auto state = readFrameIndexState(db, recordingId);
      if (state && state->phase != FrameIndexPhase::ready && state->phase != FrameIndexPhase::failed &&
          state->pipelineVersion == pipelineVersion && state->videoSize == videoSize &&
          std::fabs(state->videoModificationTime - videoModificationTime) <= 0.001) {
        resumeAfter = state->cursorMs;
      }
    }
    if (resumeAfter) {
      db.prepare("UPDATE frame_index_state SET phase = 'indexing', duration_ms = ?, updated_at = ? WHERE recording_id = ?")
          .bindAll(durationMs, now, recordingId)
          .run();
    } else {
      detail::deleteFrameIndexRows(recordingId, db);
      db.prepare(
            "INSERT INTO frame_index_state (recording_id, phase, pipeline_version, video_size, video_mtime,\n"
            "    duration_ms, cursor_ms, sampled_count, kept_count, visual_model, failure_count, last_error, updated_at)\n"
            "VALUES (?, 'indexing', ?, ?, ?, ?, -1, 0, 0, NULL, 0, NULL, ?)")
          .bindAll(recordingId, pipelineVersion, videoSize, videoModificationTime, durationMs, now)
          .run();
    }
    transaction.commit();
  }
  if (resumeAfter) {
    frameLogger().info("Recording {}: frame index resumes after {} ms", pub(recordingId), pub(*resumeAfter));
  } else {
    frameLogger().info("Recording {}: frame index starts from the beginning", pub(recordingId));
  }
  return FrameWriteResult::written;
}

DatabaseManager::FrameWriteResult FrameIndexStore::commitIndexedFrame(const IndexedFrame& frame,
                                                                      const std::string& text,
                                                                      const std::optional<FrameVectorInput>& vector,
                                                                      std::int64_t cursorMs, int sampledCount,
                                                                      int keptCount) {
  auto held = lock();
  Connection& db = connection(held);
  const auto range = frameTextRange(frame.recordingId);
  if (frame.timeMs < 0 || frame.timeMs >= frameTextRowsPerRecording || !range) {
    frameLogger().error("Recording {}: refused a frame at {} ms, outside its text range", pub(frame.recordingId),
                        pub(frame.timeMs));
    throw DatabaseError(DatabaseErrorCode::invalidArgument);
  }
  const std::int64_t textRowId = range->first + frame.timeMs;
  const std::string storable = storableFrameText(text);
  Transaction transaction(db);
  if (!recordingExists(db, frame.recordingId) || !frameIndexStateExists(db, frame.recordingId)) {
    return FrameWriteResult::recordingMissing;
  }
  db.prepare(
        "INSERT OR REPLACE INTO frame_index_frames (recording_id, t_ms, sample_ms, t_end_ms, changed_frac)\n"
        "VALUES (?, ?, ?, ?, ?)")
      .bindAll(frame.recordingId, frame.timeMs, frame.sampleMs, frame.timeMs, finiteOr(frame.changedFraction, 0))
      .run();
  db.prepare("DELETE FROM frame_index_text WHERE rowid = ?").bind(1, textRowId).run();
  db.prepare("INSERT INTO frame_index_text (rowid, text, recording_id, t_ms) VALUES (?, ?, ?, ?)")
      .bindAll(textRowId, storable, frame.recordingId, frame.timeMs)
      .run();
  if (vector) writeVector(db, frame.recordingId, frame.timeMs, vector->modelID, vector->values);
  db.prepare("UPDATE frame_index_state SET cursor_ms = ?, sampled_count = ?, kept_count = ?, updated_at = ? WHERE recording_id = ?")
      .bindAll(cursorMs, sampledCount, keptCount, nowSeconds(), frame.recordingId)
      .run();
  transaction.commit();
  return FrameWriteResult::written;
}

DatabaseManager::FrameWriteResult FrameIndexStore::checkpointFrameIndex(std::int64_t recordingId,
                                                                        std::int64_t cursorMs, int sampledCount) {
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  if (!recordingExists(db, recordingId) || !frameIndexStateExists(db, recordingId)) {
    return FrameWriteResult::recordingMissing;
  }
  db.prepare("UPDATE frame_index_state SET cursor_ms = ?, sampled_count = ?, updated_at = ? WHERE recording_id = ?")
      .bindAll(cursorMs, sampledCount, nowSeconds(), recordingId)
      .run();
  transaction.commit();
  return FrameWriteResult::written;
}

DatabaseManager::FrameWriteResult FrameIndexStore::finishFrameIndex(std::int64_t recordingId, std::int64_t durationMs,
                                                                    const std::optional<std::string>& visualModelID) {
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    if (!recordingExists(db, recordingId) || !frameIndexStateExists(db, recordingId)) {
      return FrameWriteResult::recordingMissing;
    }
    // Each frame lasts until the next kept frame; the last one until the end of the video.
    db.prepare(
          "UPDATE frame_index_frames SET t_end_ms = COALESCE(\n"
          "    (SELECT MIN(n.t_ms) FROM frame_index_frames n\n"
          "     WHERE n.recording_id = frame_index_frames.recording_id AND n.t_ms > frame_index_frames.t_ms),\n"
          "    MAX(?1, frame_index_frames.t_ms))\n"
          "WHERE recording_id = ?2")
        .bindAll(durationMs, recordingId)
        .run();
    db.prepare(
          "UPDATE frame_index_state SET phase = 'ready', duration_ms = ?, visual_model = ?, failure_count = 0,\n"
          "    updated_at = ? WHERE recording_id = ?")
        .bindAll(durationMs, visualModelID, nowSeconds(), recordingId)
        .run();
    transaction.commit();
  }
  frameLogger().info("Recording {}: frame index is ready, visual: {}", pub(recordingId), pub(visualModelID.has_value()));
  return FrameWriteResult::written;
}

void FrameIndexStore::setFrameIndexPhase(std::int64_t recordingId, FrameIndexPhase phase,
                                         const std::optional<std::string>& lastError, bool countsAsFailure) {
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  if (!recordingExists(db, recordingId)) return;
  db.prepare(
        "UPDATE frame_index_state SET phase = ?, last_error = ?, failure_count = failure_count + ?, updated_at = ?\n"
        "WHERE recording_id = ?")
      .bindAll(rawValue(phase), lastError, countsAsFailure ? 1 : 0, nowSeconds(), recordingId)
      .run();
  transaction.commit();
}

std::optional<DatabaseManager::IndexedFrame> FrameIndexStore::lastIndexedFrame(std::int64_t recordingId) {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT " + std::string(kFrameColumns) +
                                   " FROM frame_index_frames WHERE recording_id = ?\n"
                                   "ORDER BY sample_ms DESC, t_ms DESC LIMIT 1");
  stmt.bind(1, recordingId);
  auto frames = readIndexedFrames(stmt);
  if (frames.empty()) return std::nullopt;
  return frames.front();
}

std::vector<DatabaseManager::IndexedFrame> FrameIndexStore::indexedFrames(std::int64_t recordingId) {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT " + std::string(kFrameColumns) +
                                   " FROM frame_index_frames WHERE recording_id = ? ORDER BY t_ms");
  stmt.bind(1, recordingId);
  return readIndexedFrames(stmt);
}

DatabaseManager::FrameWriteResult FrameIndexStore::saveFrameVector(std::int64_t recordingId, std::int64_t timeMs,
                                                                   const std::string& modelID,
                                                                   const std::vector<float>& values) {
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  // A vector is never stored for a frame that is not in the index.
  if (!recordingExists(db, recordingId) || !frameExists(db, recordingId, timeMs)) {
    return FrameWriteResult::recordingMissing;
  }
  writeVector(db, recordingId, timeMs, modelID, values);
  transaction.commit();
  return FrameWriteResult::written;
}

std::vector<DatabaseManager::FrameVector> FrameIndexStore::frameVectors(std::int64_t recordingId,
                                                                        const std::string& modelID) {
  std::vector<FrameVector> vectors;
  std::size_t damaged = 0;
  {
    auto held = lock();
    auto stmt = connection(held).prepare(
        "SELECT t_ms, dim, vector FROM frame_index_vectors WHERE recording_id = ? AND model_id = ? AND dim > 0\n"
        "ORDER BY t_ms");
    stmt.bindAll(recordingId, modelID);
    while (stmt.step()) {
      const auto timeMs = column::integer(stmt, 0);
      const auto dim = column::integer(stmt, 1);
      const bool isBlob = sqlite3_column_type(stmt.handle(), 2) == SQLITE_BLOB;
      const auto bytes = isBlob ? stmt.columnBlob(2) : std::vector<std::byte>{};
      // The blob must hold exactly `dim` floats; a torn or foreign blob is left out, not guessed at.
      if (!timeMs || !dim || !isBlob || bytes.size() % 4 != 0 || *dim < 0 ||
          static_cast<std::uint64_t>(*dim) != bytes.size() / 4) {
        ++damaged;
        continue;
      }
      vectors.push_back({*timeMs, decodeEmbedding(bytes)});
    }
  }
  if (damaged > 0) {
    frameLogger().error("Recording {}: left out {} damaged frame vectors", pub(recordingId), pub(damaged));
  }
  return vectors;
}

std::vector<DatabaseManager::IndexedFrame> FrameIndexStore::framesMissingVector(std::int64_t recordingId,
                                                                                const std::string& modelID) {
  auto held = lock();
  auto stmt = connection(held).prepare(
      "SELECT f.recording_id, f.t_ms, f.sample_ms, f.t_end_ms, f.changed_frac FROM frame_index_frames f\n"
      "WHERE f.recording_id = ?1 AND NOT EXISTS (\n"
      "    SELECT 1 FROM frame_index_vectors v\n"
      "    WHERE v.recording_id = f.recording_id AND v.t_ms = f.t_ms AND v.model_id = ?2)\n"
      "ORDER BY f.t_ms");
  stmt.bindAll(recordingId, modelID);
  return readIndexedFrames(stmt);
}

void FrameIndexStore::deleteFrameVectors(std::int64_t recordingId, const std::optional<std::string>& exceptModelID) {
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  if (exceptModelID) {
    db.prepare("DELETE FROM frame_index_vectors WHERE recording_id = ? AND model_id != ?")
        .bindAll(recordingId, *exceptModelID)
        .run();
    db.prepare(
          "UPDATE frame_index_state SET visual_model = NULL, updated_at = ?\n"
          "WHERE recording_id = ? AND visual_model IS NOT NULL AND visual_model != ?")
        .bindAll(nowSeconds(), recordingId, *exceptModelID)
        .run();
  } else {
    db.prepare("DELETE FROM frame_index_vectors WHERE recording_id = ?").bind(1, recordingId).run();
    db.prepare(
          "UPDATE frame_index_state SET visual_model = NULL, updated_at = ?\n"
          "WHERE recording_id = ? AND visual_model IS NOT NULL")
        .bindAll(nowSeconds(), recordingId)
        .run();
  }
  transaction.commit();
}

void FrameIndexStore::deleteFrameVectorsEverywhere(const std::optional<std::string>& exceptModelID) {
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    if (exceptModelID) {
      db.prepare("DELETE FROM frame_index_vectors WHERE model_id != ?").bind(1, *exceptModelID).run();
      db.prepare(
            "UPDATE frame_index_state SET visual_model = NULL, updated_at = ?\n"
            "WHERE visual_model IS NOT NULL AND visual_model != ?")
          .bindAll(nowSeconds(), *exceptModelID)
          .run();
    } else {
      db.exec("DELETE FROM frame_index_vectors");
      db.prepare("UPDATE frame_index_state SET visual_model = NULL, updated_at = ? WHERE visual_model IS NOT NULL")
          .bind(1, nowSeconds())
          .run();
    }
    transaction.commit();
  }
  frameLogger().info("Frame vectors deleted for every model but the current one");
}

void FrameIndexStore::setFrameIndexVisualModel(std::int64_t recordingId, const std::optional<std::string>& modelID) {
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  if (!recordingExists(db, recordingId)) return;
  db.prepare("UPDATE frame_index_state SET visual_model = ?, updated_at = ? WHERE recording_id = ?")
      .bindAll(modelID, nowSeconds(), recordingId)
      .run();
  transaction.commit();
}

std::vector<DatabaseManager::FrameTextHit> FrameIndexStore::searchFrameText(std::int64_t recordingId,
                                                                            const std::string& matchExpression,
                                                                            int limit) {
  auto held = lock();
  Connection& db = connection(held);
  const auto range = frameTextRange(recordingId);
  if (limit < 1 || platform::unicode::trim(matchExpression).empty() || !range) return {};
  auto stmt = db.prepare(
      "SELECT CAST(t_ms AS INTEGER), snippet(frame_index_text, 0, char(57344), char(57345), '…', 12),\n"
      "       bm25(frame_index_text)\n"
      "FROM frame_index_text\n"
      "WHERE frame_index_text MATCH ? AND rowid BETWEEN ? AND ?\n"
      "ORDER BY 3, 1\n"
      "LIMIT ?");
  stmt.bindAll(matchExpression, range->first, range->second, std::min(limit, SearchStore::maxSearchLimit));
  std::vector<FrameTextHit> hits;
  while (stmt.step()) {
    const auto timeMs = column::integer(stmt, 0);
    const auto rank = realValue(stmt, 2);
    if (!timeMs || !rank) continue;
    hits.push_back({*timeMs, textValue(stmt, 1).value_or(""), *rank});
  }
  return hits;
}

void FrameIndexStore::deleteFrameIndex(std::int64_t recordingId) {
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    detail::deleteFrameIndexRows(recordingId, db);
    transaction.commit();
  }
  frameLogger().info("Recording {}: frame index deleted", pub(recordingId));
}

void FrameIndexStore::deleteAllFrameIndexes() {
  {
    auto held = lock();
    Connection& db = connection(held);
    Transaction transaction(db);
    db.exec("DELETE FROM frame_index_state");
    db.exec("DELETE FROM frame_index_frames");
    db.exec("DELETE FROM frame_index_text");
    db.exec("DELETE FROM frame_index_vectors");
    transaction.commit();
  }
  frameLogger().info("All frame indexes deleted");
}

}  // namespace murmory::db
