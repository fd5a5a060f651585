// At an open that finds a reason to, the full-text indexes are compared with the tables they copy
// and repaired when their row counts differ, so that searches neither miss nor invent moments. The
// counts read every row of the library, so they are taken only when something says the indexes may
// disagree: the schema changed since the last check (an index or a trigger that keeps one was made
// anew, dropped or replaced, by any build or tool), or a write that may leave an index behind ran
// since, or no check was ever recorded (a library from a build that did not record them).
#include <sqlite3.h>

#include <string>

#include "Database/DatabaseManager.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/LibraryUpkeep.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::pub;
using platform::sqlite::Transaction;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("UnifiedSearch");
  return log;
}

std::int64_t count(DatabaseManager::Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt.step() || sqlite3_column_type(stmt.handle(), 0) != SQLITE_INTEGER) return 0;
  return stmt.columnInt64(0);
}

// Replaces every row of a picture text index with the title and text of its source table. False
// when the check failed.
bool rebuildPictureText(DatabaseManager::Connection& db, std::string_view sourceTable, std::string_view textTable,
                        std::string_view rebuiltLine, std::string_view failureLine) {
  try {
    const std::int64_t sources = count(db, "SELECT count(*) FROM " + std::string(sourceTable));
    const std::int64_t indexed = count(db, "SELECT count(*) FROM " + std::string(textTable));
    if (sources == indexed) return true;
    Transaction transaction(db);
    db.exec("DELETE FROM " + std::string(textTable));
    db.exec("INSERT INTO " + std::string(textTable) + " (rowid, title, ocr_text, recording_id)\n" +
            "SELECT id, coalesce(title, ''), ocr_text, recording_id FROM " + std::string(sourceTable));
    transaction.commit();
    logger().info(rebuiltLine, pub(sources), pub(indexed));
    return true;
  } catch (const std::exception& e) {
    logger().error(failureLine, platform::failure(e));
    return false;
  }
}


// A substring index reads its text from its source table and keeps one size row per row it
// indexed, so a different number of those means its triggers were bypassed; a rebuild repairs it.
// False when the check failed.
bool rebuildSubstringIndex(DatabaseManager::Connection& db, const std::string& index, std::string_view source,
                           std::string_view rebuiltLine, std::string_view failureLine) {
  try {
    if (!db.tableExists(index + "_docsize")) return true;
    const std::int64_t rows = count(db, "SELECT count(*) FROM " + std::string(source));
    const std::int64_t indexed = count(db, "SELECT count(*) FROM " + index + "_docsize");
    if (rows == indexed) return true;
    db.exec("INSERT INTO " + index + " (" + index + ") VALUES ('rebuild')");
    logger().info(rebuiltLine, pub(rows), pub(indexed));
    return true;
  } catch (const std::exception& e) {
    logger().error(failureLine, platform::failure(e));
    return false;
  }
}

// Segments of existing recordings against the transcript index's rows. False when the check failed.
bool reconcileTranscriptIndex(DatabaseManager::Connection& db) {
  try {
    const std::int64_t segments = count(db,
                                        "SELECT count(*) FROM transcript_segments s\n"
                                        "JOIN transcripts t ON t.id = s.transcript_id\n"
                                        "JOIN recordings r ON r.id = t.recording_id");
    // The index keeps one size row per document in its docsize shadow table: counting those takes
    // milliseconds where counting the index itself reads every row.
    const std::int64_t indexed = count(db, "SELECT count(*) FROM segment_search_docsize");
    if (segments == indexed) return true;
    Transaction transaction(db);
    // Repairs in place: doubles first (keeping the oldest row of each segment), then rows whose
    // segment or recording is gone, then segments that have no row.
    db.exec(
        "DELETE FROM segment_search WHERE rowid NOT IN (\n"
        "    SELECT min(rowid) FROM segment_search GROUP BY CAST(segment_id AS INTEGER))");
    db.exec(
        "DELETE FROM segment_search WHERE CAST(segment_id AS INTEGER) NOT IN (\n"
        "    SELECT s.id FROM transcript_segments s\n"
        "    JOIN transcripts t ON t.id = s.transcript_id\n"
        "    JOIN recordings r ON r.id = t.recording_id)");
    db.exec(
        "INSERT INTO segment_search (text, recording_id, segment_id)\n"
        "SELECT s.text, t.recording_id, s.id FROM transcript_segments s\n"
        "JOIN transcripts t ON t.id = s.transcript_id\n"
        "JOIN recordings r ON r.id = t.recording_id\n"
        "WHERE s.id NOT IN (SELECT CAST(segment_id AS INTEGER) FROM segment_search)");
    transaction.commit();
    logger().info("Transcript search index reconciled: {} segments, was {}", pub(segments), pub(indexed));
    return true;
  } catch (const std::exception& e) {
    logger().error("Couldn't reconcile the transcript search index: {}", platform::failure(e));
    return false;
  }
}

}  // namespace

void DatabaseCore::reconcileSearchIndexes(Connection& db) {
  std::int64_t schema = 0;
  try {
    schema = count(db, "PRAGMA schema_version");
    if (upkeep::value(db, upkeep::searchIndexesChecked) == schema) return;
  } catch (const std::exception& e) {
    logger().error("Couldn't read when the search indexes were last checked: {}", platform::failure(e));
  }
  // Every check runs, even after one failed; only a round without failures is recorded.
  bool checked = rebuildSubstringIndex(db, "segment_substring", "transcript_segments",
                                       "Substring search index rebuilt: {} segments, was {}",
                                       "Couldn't rebuild the substring search index: {}");
  checked &= rebuildSubstringIndex(db, "title_substring", "recordings", "Title search index rebuilt: {} recordings, was {}",
                                   "Couldn't rebuild the title search index: {}");
  checked &= rebuildPictureText(db, "slides", "slide_text", "Slide text index rebuilt: {} slides, was {}",
                                "Couldn't rebuild the slide text index: {}");
  checked &= rebuildPictureText(db, "screen_captures", "screen_capture_text",
                                "Screen text index rebuilt: {} captures, was {}",
                                "Couldn't rebuild the screen text index: {}");
  checked &= reconcileTranscriptIndex(db);
  if (!checked) return;
  try {
    upkeep::setValue(db, upkeep::searchIndexesChecked, schema);
  } catch (const std::exception& e) {
    logger().error("Couldn't record the check of the search indexes: {}", platform::failure(e));
  }
}

}  // namespace murmory::db
