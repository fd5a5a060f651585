// Recording rows: save, list, read, favourite, summary and action-item texts, and deletion of a
// recording with every row that any store keeps for it.
#include <nlohmann/json.hpp>

#include <cmath>
#include <system_error>
#include <utility>

#include "Database/Internal/ColumnValues.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/RecordingRows.h"
#include "Database/Internal/ResetAfterUse.h"
#include "Database/Internal/StoreTables.h"
#include "Database/RecordingStore.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

namespace fs = std::filesystem;
using platform::pub;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace detail {

namespace {

constexpr std::string_view kRecordingColumns =
    "SELECT id, title, date, duration, file_url, file_size, app_name, has_transcript, is_favorite, summary, "
    "action_items, summary_template_id FROM recordings";

// Reads the row into `recording`, which is fresh; false when a required column is NULL or
// unreadable (rows written by hand or damaged). The texts are copied once, straight from SQLite's
// buffers into the record that is returned: a search may read thousands of rows.
bool readRecordingRow(const Statement& stmt, DatabaseManager::Recording& recording) {
  const auto id = column::integer(stmt, 0);
  const auto title = column::textView(stmt, 1);
  const auto dateText = column::textView(stmt, 2);
  const auto duration = column::real(stmt, 3);
  const auto file = column::textView(stmt, 4);
  const auto size = column::integer(stmt, 5);
  if (!id || !title || !dateText || !duration || !file || !size) return false;
  const auto date = platform::parseDatabaseDate(*dateText);
  if (!date) return false;
  const auto optionalText = [&](int index, std::optional<std::string>& field) {
    if (const auto text = column::textView(stmt, index)) field.emplace(*text);
  };
  recording.id = *id;
  recording.title.assign(*title);
  recording.date = *date;
  recording.duration = *duration;
  recording.fileURL = *file;
  recording.fileSize = *size;
  optionalText(6, recording.appName);
  recording.hasTranscript = column::integer(stmt, 7).value_or(0) != 0;
  recording.isFavorite = column::integer(stmt, 8).value_or(0) != 0;
  optionalText(9, recording.summary);
  optionalText(10, recording.actionItems);
  optionalText(11, recording.summaryTemplateId);
  return true;
}

}  // namespace

std::string_view recordingColumns() { return kRecordingColumns; }

std::optional<DatabaseManager::Recording> recordingFromRow(const Statement& stmt) {
  std::optional<DatabaseManager::Recording> recording(std::in_place);
  if (!readRecordingRow(stmt, *recording)) recording.reset();
  return recording;
}

std::vector<DatabaseManager::Recording> readRecordings(Statement& stmt) {
  std::vector<DatabaseManager::Recording> recordings;
  // A record moves whole at each growth of the list, its strings and path with it: a room for the
  // usual answers spares most of those moves, at a few kilobytes.
  recordings.reserve(64);
  while (stmt.step()) {
    if (!readRecordingRow(stmt, recordings.emplace_back())) recordings.pop_back();
  }
  return recordings;
}

}  // namespace detail

namespace {

using detail::kRecordingColumns;
using detail::readRecordings;
using detail::recordingFromRow;

}  // namespace

std::int64_t RecordingStore::saveRecording(const std::string& title, Date date, double duration,
                                            const fs::path& fileURL, std::int64_t fileSize,
                                            const std::optional<std::string>& appName,
                                            const std::optional<std::string>& meetingPlatform,
                                            std::optional<double> audioLeadTime, bool syncSidecar) {
  std::int64_t id = 0;
  {
    auto held = lock();
    Connection& db = connection(held);
    try {
      auto insert = db.prepare(
          "INSERT INTO recordings (title, date, duration, file_url, file_size, app_name, has_transcript, "
          "meeting_platform, audio_lead_time) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)");
      insert.bindAll(title, platform::formatDatabaseDate(date), duration, fileURL.string(), fileSize, appName,
                     meetingPlatform);
      // A lead time that is not a number is stored as none.
      const double leadTime = audioLeadTime.value_or(NAN);
      if (std::isfinite(leadTime)) {
        insert.bind(8, leadTime);
      } else {
        insert.bindNull(8);
      }
      insert.run();
      id = db.lastInsertRowId();
    } catch (const std::exception& e) {
      databaseLog().error("Failed to save recording: {}", platform::failure(e));
      throw DatabaseError(DatabaseErrorCode::insertFailed);
    }
    databaseLog().info("Recording saved: {} (ID: {})", title, id);
  }
  if (syncSidecar) syncRecordingSidecar(id);
  return id;
}

// The listings read the whole library: they run on a reader, beside the saves.
std::vector<DatabaseManager::Recording> DatabaseCore::listRecordings(std::string_view condition,
                                                                       const std::function<void(Statement&)>& bind) {
  auto reader = this->reader();
  auto& stmt = reader.statement(std::string(kRecordingColumns) + " " + std::string(condition));
  ResetAfterUse resetAfterUse{stmt};
  if (bind) bind(stmt);
  return readRecordings(stmt);
}

std::vector<DatabaseManager::Recording> RecordingStore::getAllRecordings() { return listRecordings("ORDER BY date DESC"); }

std::vector<DatabaseManager::Recording> RecordingStore::getRecordingsNeedingTranscription() {
  auto candidates = listRecordings("WHERE has_transcript = 0 ORDER BY date ASC");
  // The file checks run without the lock.
  std::vector<Recording> recordings;
  for (auto& recording : candidates) {
    std::error_code ec;
    if (!fs::exists(recording.fileURL, ec)) {
      databaseLog().error("Skipping recording {} - audio file missing: {}", recording.id, recording.fileURL.string());
      continue;
    }
    recordings.push_back(std::move(recording));
  }
  return recordings;
}

std::vector<DatabaseManager::Recording> RecordingStore::getRecordingsNeedingAIGeneration(bool needsSummary,
                                                                                          bool needsActionItems) {
  if (!needsSummary && !needsActionItems) {
    reader();  // a closed database still says so
    return {};
  }
  // Only the rows that need something are read: at launch most of a large library needs nothing.
  return listRecordings(
      "WHERE has_transcript = 1 AND ((?1 AND summary IS NULL) OR (?2 AND action_items IS NULL)) ORDER BY date ASC",
      [&](Statement& stmt) { stmt.bind(1, needsSummary).bind(2, needsActionItems); });
}

std::vector<DatabaseManager::Recording> RecordingStore::getRecordingsOlderThan(Date date, bool excludingFavorites) {
  // Dates are compared as their stored texts, which order like the dates they write.
  return listRecordings(excludingFavorites ? "WHERE date < ? AND is_favorite = 0 ORDER BY date ASC"
                                           : "WHERE date < ? ORDER BY date ASC",
                        [&](Statement& stmt) { stmt.bind(1, platform::formatDatabaseDate(date)); });
}

Statement& DatabaseCore::cachedStatementLocked(const Held& held, CachedStatement& slot, std::string_view sql) {
  Connection& db = connection(held);
  if (!slot.statement || slot.owner != db.handle()) {
    slot.statement.reset();
    slot.statement = std::make_unique<Statement>(db.prepare(sql));
    slot.owner = db.handle();
  }
  return *slot.statement;
}

std::optional<DatabaseManager::Recording> DatabaseCore::findRecordingLocked(const Held& held, std::int64_t id) {
  static const std::string sql = std::string(kRecordingColumns) + " WHERE id = ? LIMIT 1";
  auto& stmt = cachedStatementLocked(held, recordingById_, sql);
  ResetAfterUse resetAfterUse{stmt};
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  auto recording = recordingFromRow(stmt);
  if (!recording) throw DatabaseError(DatabaseErrorCode::queryFailed);
  return recording;
}

DatabaseManager::Recording RecordingStore::getRecording(std::int64_t id) {
  auto recording = findRecording(id);
  if (!recording) throw DatabaseError(DatabaseErrorCode::notFound);
  return *recording;
}

std::optional<DatabaseManager::Recording> RecordingStore::findRecording(std::int64_t id) {
  auto held = lock();
  return findRecordingLocked(held, id);
}

std::optional<fs::path> detail::recordingFilePathLocked(Connection& db, std::int64_t id) {
  auto stmt = db.prepare("SELECT file_url FROM recordings WHERE id = ?");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  auto file = column::text(stmt, 0);
  if (!file) return std::nullopt;
  return fs::path(*file);
}

void RecordingStore::deleteRecording(std::int64_t id) {
  std::optional<fs::path> audioFile;
  {
    auto held = lock();
    Connection& db = connection(held);
    try {
      audioFile = detail::recordingFilePathLocked(connection(held), id);
    } catch (const std::exception&) {
      audioFile.reset();  // no audio file known: its sidecar stays
    }
    {
      Transaction transaction(db);
      db.prepare("DELETE FROM recordings WHERE id = ?").bind(1, id).run();
      detail::deleteTranscriptRows(id, db);
      db.prepare("DELETE FROM chat_history WHERE recording_id = ?").bind(1, id).run();
      detail::deleteFrameIndexRows(id, db);
      detail::deleteMeetingRosterRows(id, db);
      detail::deleteActionItemRows(id, db);
      db.prepare("DELETE FROM recording_calendar_events WHERE recording_id = ?").bind(1, id).run();
      detail::deleteRecordingNoteRows(id, db);
      detail::deleteSlideRows(id, db);  // with the screen captures and key details
      db.prepare("DELETE FROM recording_topics WHERE recording_id = ?").bind(1, id).run();
      detail::deleteVoiceSampleRows(id, db);
      detail::deleteVoiceClusterRows(id, db);
      transaction.commit();
    }
    removeRecordingNoteImageFilesLocked(held, id);
  }
  if (audioFile) {
    // A sidecar rewrite that read the rows before the delete may still be writing; waiting for it
    // keeps it from putting the sidecar back after the removal.
    std::lock_guard sidecarGuard(sidecarMutex_);
    removeSidecarAfterDelete(*audioFile);
  }
  databaseLog().info("Recording deleted: ID {}", id);
}

bool RecordingStore::toggleFavorite(std::int64_t id) {
  auto held = lock();
  auto recording = findRecordingLocked(held, id);
  if (!recording) throw DatabaseError(DatabaseErrorCode::notFound);
  const bool newValue = !recording->isFavorite;
  connection(held).prepare("UPDATE recordings SET is_favorite = ? WHERE id = ?").bindAll(newValue, id).run();
  databaseLog().info("Recording {} favorite toggled to: {}", id, newValue);
  return newValue;
}

void RecordingStore::updateRecordingMeasure(std::int64_t id, double duration, std::int64_t fileSize) {
  auto held = lock();
  connection(held).prepare("UPDATE recordings SET duration = ?, file_size = ? WHERE id = ?").bindAll(duration, fileSize, id).run();
}

void RecordingStore::saveSummary(std::int64_t recordingId, const std::string& summary,
                                  const std::optional<std::string>& templateId) {
  storeSummary(recordingId, summary, templateId, std::nullopt);
}

void RecordingStore::saveSummary(std::int64_t recordingId, const std::string& summary,
                                 const std::optional<std::string>& templateId, std::int64_t madeFromTranscriptId) {
  storeSummary(recordingId, summary, templateId, madeFromTranscriptId);
}

void RecordingStore::storeSummary(std::int64_t recordingId, const std::string& summary,
                                  const std::optional<std::string>& templateId,
                                  std::optional<std::int64_t> madeFromTranscriptId) {
  auto held = lock();
  Connection& db = connection(held);
  {
    Transaction transaction(db);
    db.prepare("UPDATE recordings SET summary = ?, summary_template_id = ? WHERE id = ?")
        .bindAll(summary, templateId, recordingId)
        .run();
    // Other writers (a cleaning, an edit) leave the mark: the generation for that transcript is done.
    if (madeFromTranscriptId) {
      db.prepare("UPDATE recordings SET summary_transcript_id = ? WHERE id = ?")
          .bindAll(*madeFromTranscriptId, recordingId)
          .run();
    }
    // A summary written now covers the speakers as they stand.
    db.prepare("UPDATE recordings SET speakers_changed_at = NULL WHERE id = ?").bind(1, recordingId).run();
    transaction.commit();
  }
  databaseLog().info("Summary saved for recording {}", recordingId);
}

void RecordingStore::saveActionItems(std::int64_t recordingId, const std::string& actionItems) {
  storeActionItems(recordingId, actionItems, std::nullopt);
}

void RecordingStore::saveActionItems(std::int64_t recordingId, const std::string& actionItems,
                                     std::int64_t madeFromTranscriptId) {
  storeActionItems(recordingId, actionItems, madeFromTranscriptId);
}

void RecordingStore::storeActionItems(std::int64_t recordingId, const std::string& actionItems,
                                      std::optional<std::int64_t> madeFromTranscriptId) {
  auto held = lock();
  Connection& db = connection(held);
  if (madeFromTranscriptId) {
    db.prepare("UPDATE recordings SET action_items = ?, action_items_transcript_id = ? WHERE id = ?")
        .bindAll(actionItems, *madeFromTranscriptId, recordingId)
        .run();
  } else {
    db.prepare("UPDATE recordings SET action_items = ? WHERE id = ?").bindAll(actionItems, recordingId).run();
  }
  databaseLog().info("Action items saved for recording {}", recordingId);
}

RecordingStore::GeneratedFrom RecordingStore::generatedFrom(std::int64_t recordingId) {
  auto held = lock();
  auto read = connection(held).prepare(
      "SELECT summary_transcript_id, action_items_transcript_id FROM recordings WHERE id = ?");
  read.bind(1, recordingId);
  GeneratedFrom found;
  if (!read.step()) return found;
  found.summary = read.columnOptionalInt64(0);
  found.actionItems = read.columnOptionalInt64(1);
  return found;
}

}  // namespace murmory::db
