// Slides extracted from a recording's video, their appearances, and their full-text index.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "Database/Internal/ColumnValues.h"
#include "Database/SlideStore.h"
#include "Database/Internal/StoreValues.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

void detail::createSlideTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS slide_extraction_state (\n"
      "    recording_id INTEGER PRIMARY KEY,\n"
      "    phase TEXT NOT NULL,\n"
      "    pipeline_version INTEGER NOT NULL,\n"
      "    video_size INTEGER NOT NULL,\n"
      "    video_mtime REAL NOT NULL,\n"
      "    slide_count INTEGER NOT NULL DEFAULT 0,\n"
      "    kind TEXT NOT NULL DEFAULT 'none',\n"
      "    confidence REAL NOT NULL DEFAULT 0,\n"
      "    last_error TEXT,\n"
      "    updated_at REAL NOT NULL,\n"
      "    screen_count INTEGER NOT NULL DEFAULT 0\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS slides (\n"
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
      "    confidence REAL NOT NULL,\n"
      "    kind TEXT NOT NULL,\n"
      "    title TEXT,\n"
      "    ocr_text TEXT NOT NULL DEFAULT ''\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS slide_appearances (\n"
      "    slide_id INTEGER NOT NULL,\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    start_ms INTEGER NOT NULL,\n"
      "    end_ms INTEGER NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_slides_recording ON slides(recording_id, ordinal)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_slide_appearances_recording ON slide_appearances(recording_id, start_ms)");
  db.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS slide_text USING fts5(\n"
      "    title, ocr_text, recording_id UNINDEXED,\n"
      "    tokenize='porter unicode61 remove_diacritics 2'\n"
      ")");
  detail::createScreenCaptureTables(db);
}

void detail::deleteSlideRows(std::int64_t recordingId, Connection& db) {
  // The text rows go first: they are found through the slides.
  runForRecording(db,
                  {"DELETE FROM slide_extraction_state WHERE recording_id = ?",
                   "DELETE FROM slide_text WHERE rowid IN (SELECT id FROM slides WHERE recording_id = ?)",
                   "DELETE FROM slides WHERE recording_id = ?", "DELETE FROM slide_appearances WHERE recording_id = ?"},
                  recordingId);
  detail::deleteScreenCaptureRows(recordingId, db);
}

using platform::pub;
using platform::sqlite::Transaction;

namespace {

const platform::Logger& slideLogger() {
  static const platform::Logger log("Slides");
  return log;
}

void writeExtractionState(DatabaseManager::Connection& db, std::int64_t recordingId,
                          const DatabaseManager::SlideExtractionState& state, std::string_view phase,
                          std::int64_t slideCount, std::int64_t screenCount) {
  db.prepare(
        "INSERT OR REPLACE INTO slide_extraction_state\n"
        "    (recording_id, phase, pipeline_version, video_size, video_mtime, slide_count, kind, confidence,\n"
        "     last_error, updated_at, screen_count)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bindAll(recordingId, phase, state.pipelineVersion, state.videoSize, finiteOr(state.videoModificationTime, 0),
               slideCount, state.kind, finiteOr(state.confidence, 0), state.lastError,
               platform::secondsSince1970(state.updatedAt), screenCount)
      .run();
}

}  // namespace

const SlideExtractionPhase SlideStore::allSlideExtractionPhases[2] = {SlideExtractionPhase::ready,
                                                                         SlideExtractionPhase::failed};

std::string_view SlideStore::rawValue(SlideExtractionPhase phase) {
  return phase == SlideExtractionPhase::ready ? "ready" : "failed";
}

std::optional<DatabaseManager::SlideExtractionPhase> SlideStore::slideExtractionPhase(std::string_view rawValue) {
  if (rawValue == "ready") return SlideExtractionPhase::ready;
  if (rawValue == "failed") return SlideExtractionPhase::failed;
  return std::nullopt;
}

bool DatabaseManager::SlideExtractionState::isUpToDate(int pipelineVersion, std::int64_t videoSize,
                                                       double videoModificationTime) const {
  return phase == SlideExtractionPhase::ready && this->pipelineVersion == pipelineVersion &&
         this->videoSize == videoSize && std::fabs(this->videoModificationTime - videoModificationTime) <= 0.001;
}

std::optional<DatabaseManager::SlideExtractionState> SlideStore::slideExtractionState(std::int64_t recordingId) {
  auto held = lock();
  Connection& db = connection(held);
  auto stmt = db.prepare(
      "SELECT phase, pipeline_version, video_size, video_mtime, slide_count, kind, confidence, last_error,\n"
      "       updated_at, screen_count\n"
      "FROM slide_extraction_state WHERE recording_id = ?");
  stmt.bind(1, recordingId);
  if (!stmt.step()) return std::nullopt;
  const auto phaseText = column::text(stmt, 0);
  const auto phase = phaseText ? slideExtractionPhase(*phaseText) : std::nullopt;
  if (!phase) return std::nullopt;
  SlideExtractionState state;
  state.recordingId = recordingId;
  state.phase = *phase;
  state.pipelineVersion = clampToInt(column::integer(stmt, 1).value_or(0));
  state.videoSize = column::integer(stmt, 2).value_or(0);
  state.videoModificationTime = column::real(stmt, 3).value_or(0);
  state.slideCount = clampToInt(column::integer(stmt, 4).value_or(0));
  state.kind = column::text(stmt, 5).value_or("none");
  state.confidence = column::real(stmt, 6).value_or(0);
  state.lastError = column::text(stmt, 7);
  state.updatedAt = column::date(stmt, 8).value_or(platform::Date{});
  state.screenCount = clampToInt(column::integer(stmt, 9).value_or(0));
  return state;
}

std::vector<DatabaseManager::StoredSlide> SlideStore::slides(std::int64_t recordingId) {
  auto held = lock();
  Connection& db = connection(held);
  auto appearances = appearancesByOwner(
      db, "SELECT slide_id, start_ms, end_ms FROM slide_appearances WHERE recording_id = ? ORDER BY start_ms, rowid",
      recordingId);
  auto stmt = db.prepare(
      "SELECT id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y, crop_w, crop_h, dhash,\n"
      "       confidence, kind, title, ocr_text\n"
      "FROM slides WHERE recording_id = ? ORDER BY ordinal, id");
  stmt.bind(1, recordingId);
  std::vector<StoredSlide> result;
  while (stmt.step()) {
    StoredSlide slide;
    if (!readPictureColumns(stmt, recordingId, slide)) continue;
    SlideRecord& record = slide.record;
    record.confidence = column::real(stmt, 11).value_or(0);
    record.kind = column::text(stmt, 12).value_or("slides");
    record.title = column::text(stmt, 13);
    record.ocrText = column::text(stmt, 14).value_or("");
    if (auto found = appearances.find(slide.id); found != appearances.end()) {
      record.appearances = std::move(found->second);
    }
    result.push_back(std::move(slide));
  }
  return result;
}

std::set<std::int64_t> SlideStore::recordingIdsWithSlides() {
  auto held = lock();
  return recordingIdSet(connection(held), "SELECT DISTINCT recording_id FROM slides");
}

bool SlideStore::replaceSlides(std::int64_t recordingId, const SlideExtractionState& state,
                                    const std::vector<SlideRecord>& slides,
                                    const std::vector<ScreenCaptureRecord>& screens) {
  bool stored = false;
  {
    auto held = lock();
    Connection& db = connection(held);
    const bool namesArePlain =
        std::all_of(slides.begin(), slides.end(), [](const auto& s) { return isPlainPictureFileName(s.imageFile); }) &&
        std::all_of(screens.begin(), screens.end(), [](const auto& s) { return isPlainPictureFileName(s.imageFile); });
    if (!namesArePlain) {
      slideLogger().error("Slides not saved for recording {}: a picture file name leaves its folder", pub(recordingId));
      throw DatabaseError(DatabaseErrorCode::invalidArgument);
    }
    Transaction transaction(db);
    if (recordingExists(db, recordingId)) {
      detail::deleteSlideRows(recordingId, db);
      writeExtractionState(db, recordingId, state, rawValue(state.phase), static_cast<std::int64_t>(slides.size()),
                           static_cast<std::int64_t>(screens.size()));
      if (!slides.empty()) {
        auto insertSlide = db.prepare(
            "INSERT INTO slides (recording_id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y,\n"
            "    crop_w, crop_h, dhash, confidence, kind, title, ocr_text)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        auto insertText = db.prepare("INSERT INTO slide_text (rowid, title, ocr_text, recording_id) VALUES (?, ?, ?, ?)");
        auto insertAppearance =
            db.prepare("INSERT INTO slide_appearances (slide_id, recording_id, start_ms, end_ms) VALUES (?, ?, ?, ?)");
        for (const auto& slide : slides) {
          insertSlide.reset();
          insertSlide
              .bindAll(recordingId, slide.ordinal, slide.firstTimeMs, slide.imageFile, slide.width, slide.height,
                       finiteOr(slide.crop.x, 0), finiteOr(slide.crop.y, 0), finiteOr(slide.crop.width, 0),
                       finiteOr(slide.crop.height, 0), std::bit_cast<std::int64_t>(slide.dHash),
                       finiteOr(slide.confidence, 0), slide.kind, slide.title, slide.ocrText)
              .run();
          insertPictureTextAndAppearances(insertText, insertAppearance, db.lastInsertRowId(), recordingId, slide);
        }
      }
      detail::insertScreenCaptureRows(screens, recordingId, db);
      stored = true;
    }
    transaction.commit();
  }
  if (!stored) {
    slideLogger().info("Slides not saved: recording {} is gone", pub(recordingId));
    return false;
  }
  slideLogger().info("Slides saved for recording {}: {} slides, {} screens, kind {}", pub(recordingId),
                     pub(slides.size()), pub(screens.size()), pub(state.kind));
  return true;
}

bool SlideStore::markSlideExtractionFailed(std::int64_t recordingId, const SlideExtractionState& state) {
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  if (!recordingExists(db, recordingId)) return false;
  auto count = [&](std::string_view sql) {
    auto stmt = db.prepare(sql);
    stmt.bind(1, recordingId);
    return stmt.step() ? column::integer(stmt, 0).value_or(0) : 0;
  };
  const std::int64_t slideCount = count("SELECT COUNT(*) FROM slides WHERE recording_id = ?");
  const std::int64_t screenCount = count("SELECT COUNT(*) FROM screen_captures WHERE recording_id = ?");
  writeExtractionState(db, recordingId, state, rawValue(SlideExtractionPhase::failed), slideCount, screenCount);
  transaction.commit();
  return true;
}

void SlideStore::deleteSlides(std::int64_t recordingId) {
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  detail::deleteSlideRows(recordingId, db);
  transaction.commit();
}

}  // namespace murmory::db
