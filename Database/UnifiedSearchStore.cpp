// The database side of the library-wide search: full-text matches over transcripts, slides, key
// screens and video frames, capped per recording inside one statement, with marked snippets, and the
// people questions (known names, where given people spoke, which recordings they took part in).
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Database/ColumnValues.h"
#include "Database/DatabaseManager.h"
#include "Database/StoreValues.h"
#include "Platform/Unicode.h"

namespace murmory::db {

using platform::sqlite::Statement;

namespace {

using Connection = DatabaseManager::Connection;

// Lists reach SQLite as one JSON array read by json_each, so that no list is too long for the
// statement's parameter limit and no value is ever written into the statement text.
std::string jsonArray(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

std::string jsonArray(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<double> number(const Statement& stmt, int column) { return column::real(stmt, column); }

struct SearchLimits {
  int limit = 0;
  int perRecording = 0;
};

// No search runs for a limit below 1 or a blank expression.
std::optional<SearchLimits> searchLimits(const std::string& matchExpression, int limit, int perRecordingLimit) {
  if (limit < 1 || perRecordingLimit < 1) return std::nullopt;
  if (platform::unicode::trim(matchExpression).empty()) return std::nullopt;
  const int clamped = std::min(limit, DatabaseManager::maxSearchLimit);
  return SearchLimits{clamped, std::min(perRecordingLimit, clamped)};
}

double titleWeightOrOne(double weight) { return std::isfinite(weight) && weight > 0 ? weight : 1.0; }

// Snippets of the given rows of a full-text table, fetched with one statement. `table` is one of
// the fixed table names of this file, never outside text.
std::unordered_map<std::int64_t, std::string> snippets(std::string_view table, int column,
                                                       const std::string& matchExpression,
                                                       const std::vector<std::int64_t>& rowids, Connection& db) {
  std::unordered_map<std::int64_t, std::string> result;
  if (rowids.empty()) return result;
  const std::string name(table);
  auto stmt = db.prepare("SELECT rowid, snippet(" + name + ", " + std::to_string(column) +
                         ", char(57344), char(57345), '…', 12)\n"
                         "FROM " + name + " WHERE " + name + " MATCH ? AND rowid IN (SELECT value FROM json_each(?))");
  stmt.bind(1, matchExpression).bind(2, jsonArray(rowids));
  while (stmt.step()) {
    const auto rowid = column::storeInteger(stmt, 0);
    if (!rowid) continue;
    result[*rowid] = column::text(stmt, 1).value_or("");
  }
  return result;
}

// Appearances of the given slides or captures, grouped by owner, each list by start then insertion.
std::unordered_map<std::int64_t, std::vector<DatabaseManager::SlideAppearance>> appearancesOf(
    std::string_view sql, const std::vector<std::int64_t>& ids, Connection& db) {
  std::unordered_map<std::int64_t, std::vector<DatabaseManager::SlideAppearance>> result;
  if (ids.empty()) return result;
  auto stmt = db.prepare(sql);
  stmt.bind(1, jsonArray(ids));
  while (stmt.step()) {
    const auto owner = column::storeInteger(stmt, 0);
    const auto start = column::storeInteger(stmt, 1);
    const auto end = column::storeInteger(stmt, 2);
    if (!owner || !start || !end) continue;
    result[*owner].push_back({*start, *end});
  }
  return result;
}

std::string snippetFor(const std::unordered_map<std::int64_t, std::string>& snippets, std::int64_t rowid) {
  auto found = snippets.find(rowid);
  return found == snippets.end() ? std::string() : found->second;
}

}  // namespace

std::vector<DatabaseManager::SegmentMomentHit> DatabaseManager::searchSegmentMoments(const std::string& matchExpression,
                                                                                     int limit, int perRecordingLimit) {
  auto guard = lock();
  Connection& db = connection();
  const auto limits = searchLimits(matchExpression, limit, perRecordingLimit);
  if (!limits) return {};
  auto stmt = db.prepare(
      "WITH matches AS (\n"
      "    SELECT rowid AS fts_rowid, CAST(segment_id AS INTEGER) AS segment_id,\n"
      "           CAST(recording_id AS INTEGER) AS recording_id, bm25(segment_search) AS rank\n"
      "    FROM segment_search\n"
      "    WHERE segment_search MATCH ?1\n"
      "), ranked AS (\n"
      "    SELECT m.fts_rowid, m.segment_id, m.recording_id, m.rank, s.start_time, s.end_time, s.speaker,\n"
      "           ROW_NUMBER() OVER (PARTITION BY m.recording_id ORDER BY m.rank, s.start_time, m.segment_id) AS n\n"
      "    FROM matches m\n"
      "    JOIN transcript_segments s ON s.id = m.segment_id\n"
      "    JOIN recordings r ON r.id = m.recording_id\n"
      ")\n"
      "SELECT fts_rowid, segment_id, recording_id, rank, start_time, end_time, speaker\n"
      "FROM ranked WHERE n <= ?2\n"
      "ORDER BY rank, recording_id, start_time\n"
      "LIMIT ?3");
  stmt.bind(1, matchExpression).bind(2, limits->perRecording).bind(3, limits->limit);
  struct Row {
    std::int64_t rowid;
    SegmentMomentHit hit;
  };
  std::vector<Row> rows;
  while (stmt.step()) {
    const auto rowid = column::storeInteger(stmt, 0);
    const auto segmentId = column::storeInteger(stmt, 1);
    const auto recordingId = column::storeInteger(stmt, 2);
    const auto rank = number(stmt, 3);
    const auto start = number(stmt, 4);
    if (!rowid || !segmentId || !recordingId || !rank || !start) continue;
    const double end = number(stmt, 5).value_or(*start);
    rows.push_back({*rowid,
                    {*segmentId, *recordingId, *start, std::max(*start, end), column::text(stmt, 6).value_or(""), "",
                     *rank}});
  }
  std::vector<std::int64_t> rowids;
  for (const auto& row : rows) rowids.push_back(row.rowid);
  const auto marked = snippets("segment_search", 0, matchExpression, rowids, db);
  std::vector<SegmentMomentHit> hits;
  hits.reserve(rows.size());
  for (auto& row : rows) {
    row.hit.markedSnippet = snippetFor(marked, row.rowid);
    hits.push_back(std::move(row.hit));
  }
  return hits;
}

std::vector<DatabaseManager::SlideTextHit> DatabaseManager::searchSlideText(const std::string& matchExpression,
                                                                            int limit, int perRecordingLimit,
                                                                            double titleWeight) {
  auto guard = lock();
  Connection& db = connection();
  const auto limits = searchLimits(matchExpression, limit, perRecordingLimit);
  if (!limits) return {};
  auto stmt = db.prepare(
      "WITH matches AS (\n"
      "    SELECT rowid AS slide_id, bm25(slide_text, ?4, 1.0) AS rank\n"
      "    FROM slide_text\n"
      "    WHERE slide_text MATCH ?1\n"
      "), ranked AS (\n"
      "    SELECT m.slide_id, m.rank, s.recording_id, s.ordinal, s.first_t_ms, s.title,\n"
      "           ROW_NUMBER() OVER (PARTITION BY s.recording_id ORDER BY m.rank, s.ordinal) AS n\n"
      "    FROM matches m\n"
      "    JOIN slides s ON s.id = m.slide_id\n"
      "    JOIN recordings r ON r.id = s.recording_id\n"
      ")\n"
      "SELECT slide_id, rank, recording_id, ordinal, first_t_ms, title\n"
      "FROM ranked WHERE n <= ?2\n"
      "ORDER BY rank, recording_id, ordinal\n"
      "LIMIT ?3");
  stmt.bind(1, matchExpression).bind(2, limits->perRecording).bind(3, limits->limit);
  stmt.bind(4, titleWeightOrOne(titleWeight));
  std::vector<SlideTextHit> hits;
  while (stmt.step()) {
    const auto slideId = column::storeInteger(stmt, 0);
    const auto rank = number(stmt, 1);
    const auto recordingId = column::storeInteger(stmt, 2);
    const auto ordinal = column::storeInteger(stmt, 3);
    const auto firstTime = column::storeInteger(stmt, 4);
    if (!slideId || !rank || !recordingId || !ordinal || !firstTime) continue;
    SlideTextHit hit;
    hit.slideId = *slideId;
    hit.recordingId = *recordingId;
    hit.ordinal = clampToInt(*ordinal);
    hit.firstTimeMs = *firstTime;
    hit.title = column::text(stmt, 5);
    hit.rank = *rank;
    hits.push_back(std::move(hit));
  }
  std::vector<std::int64_t> ids;
  for (const auto& hit : hits) ids.push_back(hit.slideId);
  const auto marked = snippets("slide_text", -1, matchExpression, ids, db);
  auto appearances = appearancesOf(
      "SELECT slide_id, start_ms, end_ms FROM slide_appearances WHERE slide_id IN (SELECT value FROM json_each(?))\n"
      "ORDER BY start_ms, rowid",
      ids, db);
  for (auto& hit : hits) {
    hit.markedSnippet = snippetFor(marked, hit.slideId);
    if (auto found = appearances.find(hit.slideId); found != appearances.end()) hit.appearances = found->second;
  }
  return hits;
}

std::vector<DatabaseManager::ScreenCaptureTextHit> DatabaseManager::searchScreenCaptureText(
    const std::string& matchExpression, int limit, int perRecordingLimit, double titleWeight) {
  auto guard = lock();
  Connection& db = connection();
  const auto limits = searchLimits(matchExpression, limit, perRecordingLimit);
  if (!limits) return {};
  auto stmt = db.prepare(
      "WITH matches AS (\n"
      "    SELECT rowid AS capture_id, bm25(screen_capture_text, ?4, 1.0) AS rank\n"
      "    FROM screen_capture_text\n"
      "    WHERE screen_capture_text MATCH ?1\n"
      "), ranked AS (\n"
      "    SELECT m.capture_id, m.rank, c.recording_id, c.ordinal, c.first_t_ms, c.title, c.featured,\n"
      "           ROW_NUMBER() OVER (PARTITION BY c.recording_id ORDER BY m.rank, c.featured DESC, c.ordinal) AS n\n"
      "    FROM matches m\n"
      "    JOIN screen_captures c ON c.id = m.capture_id\n"
      "    JOIN recordings r ON r.id = c.recording_id\n"
      ")\n"
      "SELECT capture_id, rank, recording_id, ordinal, first_t_ms, title, featured\n"
      "FROM ranked WHERE n <= ?2\n"
      "ORDER BY rank, recording_id, ordinal\n"
      "LIMIT ?3");
  stmt.bind(1, matchExpression).bind(2, limits->perRecording).bind(3, limits->limit);
  stmt.bind(4, titleWeightOrOne(titleWeight));
  std::vector<ScreenCaptureTextHit> hits;
  while (stmt.step()) {
    const auto captureId = column::storeInteger(stmt, 0);
    const auto rank = number(stmt, 1);
    const auto recordingId = column::storeInteger(stmt, 2);
    const auto ordinal = column::storeInteger(stmt, 3);
    const auto firstTime = column::storeInteger(stmt, 4);
    if (!captureId || !rank || !recordingId || !ordinal || !firstTime) continue;
    ScreenCaptureTextHit hit;
    hit.captureId = *captureId;
    hit.recordingId = *recordingId;
    hit.ordinal = clampToInt(*ordinal);
    hit.firstTimeMs = *firstTime;
    hit.title = column::text(stmt, 5);
    hit.featured = column::storeInteger(stmt, 6).value_or(0) != 0;
    hit.rank = *rank;
    hits.push_back(std::move(hit));
  }
  std::vector<std::int64_t> ids;
  for (const auto& hit : hits) ids.push_back(hit.captureId);
  const auto marked = snippets("screen_capture_text", -1, matchExpression, ids, db);
  auto appearances = appearancesOf(
      "SELECT capture_id, start_ms, end_ms FROM screen_capture_appearances\n"
      "WHERE capture_id IN (SELECT value FROM json_each(?))\n"
      "ORDER BY start_ms, rowid",
      ids, db);
  for (auto& hit : hits) {
    hit.markedSnippet = snippetFor(marked, hit.captureId);
    if (auto found = appearances.find(hit.captureId); found != appearances.end()) hit.appearances = found->second;
  }
  return hits;
}

std::vector<DatabaseManager::LibraryFrameTextHit> DatabaseManager::searchFrameTextAcrossLibrary(
    const std::string& matchExpression, int limit, int perRecordingLimit) {
  auto guard = lock();
  Connection& db = connection();
  const auto limits = searchLimits(matchExpression, limit, perRecordingLimit);
  if (!limits) return {};
  auto stmt = db.prepare(
      "WITH matches AS (\n"
      "    SELECT rowid AS fts_rowid, rowid / ?4 AS recording_id, rowid % ?4 AS t_ms,\n"
      "           bm25(frame_index_text) AS rank\n"
      "    FROM frame_index_text\n"
      "    WHERE frame_index_text MATCH ?1\n"
      "), ranked AS (\n"
      "    SELECT m.fts_rowid, m.recording_id, m.t_ms, m.rank, f.t_end_ms,\n"
      "           ROW_NUMBER() OVER (PARTITION BY m.recording_id ORDER BY m.rank, m.t_ms) AS n\n"
      "    FROM matches m\n"
      "    JOIN frame_index_state st ON st.recording_id = m.recording_id AND st.phase = 'ready'\n"
      "    JOIN recordings r ON r.id = m.recording_id\n"
      "    LEFT JOIN frame_index_frames f ON f.recording_id = m.recording_id AND f.t_ms = m.t_ms\n"
      ")\n"
      "SELECT fts_rowid, recording_id, t_ms, rank, t_end_ms\n"
      "FROM ranked WHERE n <= ?2\n"
      "ORDER BY rank, recording_id, t_ms\n"
      "LIMIT ?3");
  stmt.bind(1, matchExpression).bind(2, limits->perRecording).bind(3, limits->limit);
  stmt.bind(4, frameTextRowsPerRecording);
  struct Row {
    std::int64_t rowid;
    LibraryFrameTextHit hit;
  };
  std::vector<Row> rows;
  while (stmt.step()) {
    const auto rowid = column::storeInteger(stmt, 0);
    const auto recordingId = column::storeInteger(stmt, 1);
    const auto timeMs = column::storeInteger(stmt, 2);
    const auto rank = number(stmt, 3);
    if (!rowid || !recordingId || !timeMs || !rank) continue;
    const auto end = column::storeInteger(stmt, 4);
    const std::int64_t endTimeMs = end && *end > *timeMs ? *end : *timeMs;
    rows.push_back({*rowid, {*recordingId, *timeMs, endTimeMs, "", *rank}});
  }
  std::vector<std::int64_t> rowids;
  for (const auto& row : rows) rowids.push_back(row.rowid);
  const auto marked = snippets("frame_index_text", 0, matchExpression, rowids, db);
  std::vector<LibraryFrameTextHit> hits;
  hits.reserve(rows.size());
  for (auto& row : rows) {
    row.hit.markedSnippet = snippetFor(marked, row.rowid);
    hits.push_back(std::move(row.hit));
  }
  return hits;
}

std::vector<std::string> DatabaseManager::knownPersonNames() {
  auto guard = lock();
  auto stmt = connection().prepare(
      "SELECT DISTINCT s.speaker FROM transcript_segments s\n"
      "JOIN transcripts t ON t.id = s.transcript_id\n"
      "JOIN recordings r ON r.id = t.recording_id\n"
      "UNION\n"
      "SELECT DISTINCT p.name FROM meeting_participants p JOIN recordings r ON r.id = p.recording_id\n"
      "UNION\n"
      "SELECT DISTINCT i.name FROM meeting_speaking_intervals i JOIN recordings r ON r.id = i.recording_id");
  std::vector<std::string> names;
  while (stmt.step()) {
    auto name = column::text(stmt, 0);
    if (name && !platform::unicode::trim(*name).empty()) names.push_back(std::move(*name));
  }
  return names;
}

std::vector<DatabaseManager::SpeechSpan> DatabaseManager::speechSpans(const std::vector<std::string>& names,
                                                                      const std::vector<std::int64_t>& recordingIds) {
  auto guard = lock();
  Connection& db = connection();
  if (names.empty() || recordingIds.empty()) return {};
  auto stmt = db.prepare(
      "SELECT t.recording_id, s.speaker, s.start_time, s.end_time FROM transcript_segments s\n"
      "JOIN transcripts t ON t.id = s.transcript_id\n"
      "WHERE s.speaker IN (SELECT value FROM json_each(?1)) AND t.recording_id IN (SELECT value FROM json_each(?2))\n"
      "UNION ALL\n"
      "SELECT recording_id, name, start, \"end\" FROM meeting_speaking_intervals\n"
      "WHERE name IN (SELECT value FROM json_each(?1)) AND recording_id IN (SELECT value FROM json_each(?2))\n"
      "ORDER BY 1, 3");
  stmt.bind(1, jsonArray(names)).bind(2, jsonArray(recordingIds));
  std::vector<SpeechSpan> spans;
  while (stmt.step()) {
    const auto recordingId = column::storeInteger(stmt, 0);
    auto name = column::text(stmt, 1);
    const auto start = number(stmt, 2);
    const auto end = number(stmt, 3);
    if (!recordingId || !name || !start || !end || !std::isfinite(*start) || !std::isfinite(*end) || *end < *start) {
      continue;
    }
    spans.push_back({*recordingId, std::move(*name), *start, *end});
  }
  return spans;
}

std::set<std::int64_t> DatabaseManager::recordingsWithPeople(const std::vector<std::string>& names,
                                                             const std::vector<std::int64_t>& recordingIds) {
  auto guard = lock();
  Connection& db = connection();
  if (names.empty() || recordingIds.empty()) return {};
  auto stmt = db.prepare(
      "SELECT t.recording_id FROM transcript_segments s JOIN transcripts t ON t.id = s.transcript_id\n"
      "WHERE s.speaker IN (SELECT value FROM json_each(?1)) AND t.recording_id IN (SELECT value FROM json_each(?2))\n"
      "UNION\n"
      "SELECT recording_id FROM meeting_speaking_intervals\n"
      "WHERE name IN (SELECT value FROM json_each(?1)) AND recording_id IN (SELECT value FROM json_each(?2))\n"
      "UNION\n"
      "SELECT recording_id FROM meeting_participants\n"
      "WHERE name IN (SELECT value FROM json_each(?1)) AND recording_id IN (SELECT value FROM json_each(?2))");
  stmt.bind(1, jsonArray(names)).bind(2, jsonArray(recordingIds));
  std::set<std::int64_t> ids;
  while (stmt.step()) {
    if (auto id = column::storeInteger(stmt, 0)) ids.insert(*id);
  }
  return ids;
}

std::map<std::int64_t, std::optional<double>> DatabaseManager::audioLeadTimes(
    const std::vector<std::int64_t>& recordingIds) {
  auto guard = lock();
  Connection& db = connection();
  if (recordingIds.empty()) return {};
  auto stmt = db.prepare("SELECT id, audio_lead_time FROM recordings WHERE id IN (SELECT value FROM json_each(?))");
  stmt.bind(1, jsonArray(recordingIds));
  std::map<std::int64_t, std::optional<double>> leadTimes;
  while (stmt.step()) {
    if (auto id = column::storeInteger(stmt, 0)) leadTimes[*id] = number(stmt, 1);
  }
  return leadTimes;
}

}  // namespace murmory::db
