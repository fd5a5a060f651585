// The frame index of each recording's video: journal, kept frames, frame text and frame vectors.
#include <limits>

#include "Database/DatabaseManager.h"

namespace murmory::db {

namespace {

// Frame text rows of a recording have row ids recordingId * 100000000 + t_ms.
constexpr std::int64_t kFrameTextRowsPerRecording = 100000000;

}  // namespace

void DatabaseManager::createFrameIndexTables(Connection& db) {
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

void DatabaseManager::deleteFrameIndexRows(std::int64_t recordingId, Connection& db) {
  db.prepare("DELETE FROM frame_index_state WHERE recording_id = ?").bind(1, recordingId).run();
  db.prepare("DELETE FROM frame_index_frames WHERE recording_id = ?").bind(1, recordingId).run();
  constexpr std::int64_t maxValue = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t minValue = std::numeric_limits<std::int64_t>::min();
  // The recording's text range must fit in a signed 64-bit row id; otherwise it holds no rows.
  const bool fits = recordingId >= 0
                        ? recordingId <= (maxValue - (kFrameTextRowsPerRecording - 1)) / kFrameTextRowsPerRecording
                        : recordingId >= minValue / kFrameTextRowsPerRecording;
  if (fits) {
    const std::int64_t first = recordingId * kFrameTextRowsPerRecording;
    db.prepare("DELETE FROM frame_index_text WHERE rowid BETWEEN ? AND ?")
        .bindAll(first, first + (kFrameTextRowsPerRecording - 1))
        .run();
  }
  db.prepare("DELETE FROM frame_index_vectors WHERE recording_id = ?").bind(1, recordingId).run();
}

}  // namespace murmory::db
