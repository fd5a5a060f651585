// Key screens of a recording (shared content that is not a deck), their appearances and text index.
#include <algorithm>
#include <bit>

#include "Database/Internal/ColumnValues.h"
#include "Database/ScreenCaptureStore.h"
#include "Database/Internal/StoreValues.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

void detail::createScreenCaptureTables(Connection& db) {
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
  detail::createKeyDetailTables(db);
}

void detail::migrateScreenCaptureTables(Connection& db) {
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

void detail::deleteScreenCaptureRows(std::int64_t recordingId, Connection& db) {
  runForRecording(db,
                  {"DELETE FROM screen_capture_text WHERE rowid IN (SELECT id FROM screen_captures WHERE recording_id = ?)",
                   "DELETE FROM screen_captures WHERE recording_id = ?",
                   "DELETE FROM screen_capture_appearances WHERE recording_id = ?"},
                  recordingId);
  // Key details are derived from the screens and slides, so they go with them.
  detail::deleteKeyDetailRows(recordingId, db);
}

using platform::pub;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

const platform::Logger& screenLogger() {
  static const platform::Logger log("Slides");
  return log;
}

// Runs the update once per entry, in order, in one transaction; gives the number of rows changed.
template <class Entries, class Bind>
int updateEach(DatabaseManager::Connection& db, std::string_view sql, const Entries& entries, Bind bind) {
  Transaction transaction(db);
  auto update = db.prepare(sql);
  int changed = 0;
  for (const auto& entry : entries) {
    update.reset();
    bind(update, entry);
    update.run();
    changed += db.changes();
  }
  transaction.commit();
  return changed;
}

}  // namespace

std::optional<std::string> DatabaseManager::ScreenCaptureRecord::displayTitle() const {
  if (label && !label->empty()) return label;
  return title;
}

void detail::insertScreenCaptureRows(const std::vector<ScreenCaptureRecord>& screens,
                                     std::int64_t recordingId, Connection& db) {
  if (screens.empty()) return;
  auto insertCapture = db.prepare(
      "INSERT INTO screen_captures (recording_id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y,\n"
      "    crop_w, crop_h, dhash, title, ocr_text, new_text, score, featured, kind, label)\n"
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  auto insertAppearance = db.prepare(
      "INSERT INTO screen_capture_appearances (capture_id, recording_id, start_ms, end_ms) VALUES (?, ?, ?, ?)");
  auto insertText =
      db.prepare("INSERT INTO screen_capture_text (rowid, title, ocr_text, recording_id) VALUES (?, ?, ?, ?)");
  for (const auto& screen : screens) {
    insertCapture.reset();
    insertCapture
        .bindAll(recordingId, screen.ordinal, screen.firstTimeMs, screen.imageFile, screen.width, screen.height,
                 finiteOr(screen.crop.x, 0), finiteOr(screen.crop.y, 0), finiteOr(screen.crop.width, 0),
                 finiteOr(screen.crop.height, 0), std::bit_cast<std::int64_t>(screen.dHash), screen.title,
                 screen.ocrText, screen.newText, finiteOr(screen.score, 0), screen.featured, screen.kind, screen.label)
        .run();
    insertPictureTextAndAppearances(insertText, insertAppearance, db.lastInsertRowId(), recordingId, screen);
  }
}

std::vector<DatabaseManager::StoredScreenCapture> ScreenCaptureStore::screenCaptures(std::int64_t recordingId) {
  auto held = lock();
  Connection& db = connection(held);
  auto appearances = appearancesByOwner(
      db,
      "SELECT capture_id, start_ms, end_ms FROM screen_capture_appearances WHERE recording_id = ?\n"
      "ORDER BY start_ms, rowid",
      recordingId);
  auto stmt = db.prepare(
      "SELECT id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y, crop_w, crop_h, dhash,\n"
      "       title, ocr_text, new_text, score, featured, kind, label\n"
      "FROM screen_captures WHERE recording_id = ? ORDER BY ordinal, id");
  stmt.bind(1, recordingId);
  std::vector<StoredScreenCapture> result;
  while (stmt.step()) {
    StoredScreenCapture capture;
    if (!readPictureColumns(stmt, recordingId, capture)) continue;
    ScreenCaptureRecord& record = capture.record;
    record.title = column::text(stmt, 11);
    record.ocrText = column::text(stmt, 12).value_or("");
    record.newText = column::text(stmt, 13).value_or("");
    record.score = column::real(stmt, 14).value_or(0);
    record.featured = column::integer(stmt, 15).value_or(0) != 0;
    record.kind = column::text(stmt, 16).value_or("window");
    record.label = column::text(stmt, 17);
    if (auto found = appearances.find(capture.id); found != appearances.end()) {
      record.appearances = std::move(found->second);
    }
    result.push_back(std::move(capture));
  }
  return result;
}

std::set<std::int64_t> ScreenCaptureStore::recordingIdsWithScreenCaptures() {
  auto held = lock();
  return recordingIdSet(connection(held), "SELECT DISTINCT recording_id FROM screen_captures");
}

std::vector<std::int64_t> ScreenCaptureStore::recordingIdsWithUnlabelledFeaturedScreens() {
  auto held = lock();
  auto stmt = connection(held).prepare(
      "SELECT DISTINCT recording_id FROM screen_captures WHERE featured = 1 AND label IS NULL\n"
      "ORDER BY recording_id DESC");
  std::vector<std::int64_t> ids;
  while (stmt.step()) {
    if (auto id = column::integer(stmt, 0)) ids.push_back(*id);
  }
  return ids;
}

int ScreenCaptureStore::updateScreenCaptureRanking(std::int64_t recordingId,
                                                const std::vector<ScreenCaptureRanking>& rankings) {
  int changed = 0;
  {
    auto held = lock();
    Connection& db = connection(held);
    if (rankings.empty()) return 0;
    // Unchanged rows are left alone, so a re-ranking that changes nothing writes nothing.
    changed = updateEach(db,
                         "UPDATE screen_captures SET score = ?1, featured = ?2\n"
                         "WHERE id = ?3 AND recording_id = ?4 AND (score IS NOT ?1 OR featured IS NOT ?2)",
                         rankings, [&](Statement& update, const ScreenCaptureRanking& ranking) {
                           update.bindAll(finiteOr(ranking.score, 0), ranking.featured, ranking.captureId, recordingId);
                         });
  }
  screenLogger().info("Screen captures re-ranked for recording {}: {} changed", pub(recordingId), pub(changed));
  return changed;
}

int ScreenCaptureStore::updateScreenCaptureLabels(std::int64_t recordingId,
                                               const std::map<std::int64_t, std::optional<std::string>>& labels) {
  int changed = 0;
  {
    auto held = lock();
    Connection& db = connection(held);
    if (labels.empty()) return 0;
    // In ascending capture id, the order of the map.
    changed = updateEach(db, "UPDATE screen_captures SET label = ?1 WHERE id = ?2 AND recording_id = ?3 AND label IS NOT ?1",
                         labels, [&](Statement& update, const auto& entry) {
                           update.bindAll(entry.second, entry.first, recordingId);
                         });
  }
  screenLogger().info("Screen captures labelled for recording {}: {} changed", pub(recordingId), pub(changed));
  return changed;
}

}  // namespace murmory::db
