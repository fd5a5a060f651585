// At every open the full-text indexes are compared with the tables they copy and repaired when
// their row counts differ, so that searches neither miss nor invent moments, whoever wrote the
// rows. The comparison reads row counts kept by the schema's triggers and the counts the indexes
// keep themselves: a few lookups, whatever the library's size. Only when they differ, or a count
// is not known yet, are the rows counted one by one.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>
#include <string>

#include "Database/DatabaseManager.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/LibraryUpkeep.h"
#include "Platform/FileUtil.h"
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

// The rows a full-text index holds as FTS5 keeps their number: the first varint of its averages
// record (rowid 1 of its data table), absent while the index was never written. Throws when the
// index has no data table; none when the record cannot be read.
std::optional<std::int64_t> indexedRows(DatabaseManager::Connection& db, std::string_view index) {
  auto stmt = db.prepare("SELECT block FROM \"" + std::string(index) + "_data\" WHERE id = 1");
  if (!stmt.step()) return 0;
  const auto block = stmt.columnBlob(0);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < block.size() && i < 9; ++i) {
    const auto byte = std::to_integer<std::uint8_t>(block[i]);
    if (i == 8) return static_cast<std::int64_t>((value << 8) | byte);
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return static_cast<std::int64_t>(value);
  }
  return block.empty() ? std::optional<std::int64_t>(0) : std::nullopt;
}

// Whether the count the triggers keep of an index's source rows is known and equals the rows the
// index holds. Anything unreadable disagrees: the full check then says what is wrong.
bool agrees(DatabaseManager::Connection& db, std::string_view counted, std::string_view index) {
  try {
    const auto kept = upkeep::value(db, counted);
    return kept && *kept == indexedRows(db, index);
  } catch (const std::exception&) {
    return false;
  }
}

// Replaces every row of a picture text index with the title and text of its source table. False
// when the check failed.
bool rebuildPictureText(DatabaseManager::Connection& db, std::string_view sourceTable, std::string_view textTable,
                        std::string_view counted, std::string_view rebuiltLine, std::string_view failureLine) {
  try {
    const std::int64_t sources = count(db, "SELECT count(*) FROM " + std::string(sourceTable));
    upkeep::setValue(db, counted, sources);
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
                           std::string_view counted, std::string_view rebuiltLine, std::string_view failureLine) {
  try {
    if (!db.tableExists(index + "_docsize")) return true;
    const std::int64_t rows = count(db, "SELECT count(*) FROM " + std::string(source));
    upkeep::setValue(db, counted, rows);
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
    upkeep::setValue(db, upkeep::searchableSegmentRows, segments);
    // The index keeps one size row per document in its docsize shadow table: counting those takes
    // milliseconds where counting the index itself reads every row.
    const std::int64_t indexed = count(db, "SELECT count(*) FROM segment_search_docsize");
    if (segments == indexed) return true;
    Transaction transaction(db);
    // Repairs in place. Segments that have no row first: when that brings the rows to the number of
    // segments, the index holds no double and no row of a segment gone, as after a writer that
    // only added segments, and the rest is not read. Otherwise doubles go (the oldest row of each
    // segment is kept), then rows whose segment or recording is gone. The index's rows are read
    // from its content table (id, c0 text, c1 recording_id, c2 segment_id), a plain table: reading
    // them through the index itself took a minute at 100,000 recordings.
    db.exec(
        "INSERT INTO segment_search (text, recording_id, segment_id)\n"
        "SELECT s.text, t.recording_id, s.id FROM transcript_segments s\n"
        "JOIN transcripts t ON t.id = s.transcript_id\n"
        "JOIN recordings r ON r.id = t.recording_id\n"
        "WHERE s.id NOT IN (SELECT CAST(c2 AS INTEGER) FROM segment_search_content)");
    if (indexed + db.changes() != segments) {
      db.exec(
          "DELETE FROM segment_search WHERE rowid IN (\n"
          "    SELECT id FROM segment_search_content WHERE id NOT IN (\n"
          "        SELECT min(id) FROM segment_search_content GROUP BY CAST(c2 AS INTEGER)))");
      db.exec(
          "DELETE FROM segment_search WHERE rowid IN (\n"
          "    SELECT id FROM segment_search_content WHERE CAST(c2 AS INTEGER) NOT IN (\n"
          "        SELECT s.id FROM transcript_segments s\n"
          "        JOIN transcripts t ON t.id = s.transcript_id\n"
          "        JOIN recordings r ON r.id = t.recording_id))");
    }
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
  // Every check runs, even after one failed. A substring index that could not be made is no index
  // to check: its search scans instead.
  if (db.tableExists("segment_substring_docsize") && !agrees(db, upkeep::segmentRows, "segment_substring")) {
    rebuildSubstringIndex(db, "segment_substring", "transcript_segments", upkeep::segmentRows,
                          "Substring search index rebuilt: {} segments, was {}",
                          "Couldn't rebuild the substring search index: {}");
  }
  if (db.tableExists("title_substring_docsize") && !agrees(db, upkeep::recordingRows, "title_substring")) {
    rebuildSubstringIndex(db, "title_substring", "recordings", upkeep::recordingRows,
                          "Title search index rebuilt: {} recordings, was {}",
                          "Couldn't rebuild the title search index: {}");
  }
  if (!agrees(db, upkeep::slideRows, "slide_text")) {
    rebuildPictureText(db, "slides", "slide_text", upkeep::slideRows, "Slide text index rebuilt: {} slides, was {}",
                       "Couldn't rebuild the slide text index: {}");
  }
  if (!agrees(db, upkeep::screenCaptureRows, "screen_capture_text")) {
    rebuildPictureText(db, "screen_captures", "screen_capture_text", upkeep::screenCaptureRows,
                       "Screen text index rebuilt: {} captures, was {}", "Couldn't rebuild the screen text index: {}");
  }
  if (!agrees(db, upkeep::searchableSegmentRows, "segment_search")) reconcileTranscriptIndex(db);
}

}  // namespace murmory::db

namespace murmory::db {

namespace fs = std::filesystem;

fs::path DatabaseCore::damagedSearchIndexNote() const {
  fs::path note = databasePath_;
  note += ".search-index-damaged";
  return note;
}

bool DatabaseCore::noteSearchIndexDamaged() const {
  std::error_code ignored;
  if (fs::exists(damagedSearchIndexNote(), ignored)) return true;
  try {
    platform::writeFileAtomically(damagedSearchIndexNote(), "A search found a full-text index of this library damaged.\n");
    logger().error("A search index of the library is damaged: it is rebuilt when Murmory next opens the library");
    return true;
  } catch (const std::exception& e) {
    logger().error("A search index of the library is damaged, and that could not be noted for its rebuild: {}",
                   platform::failure(e));
    return false;
  }
}

void DatabaseCore::checkSearchIndexBlocks(std::stop_token stop) const {
  try {
    // A connection of its own that only reads: the saves and searches go on beside it, and the
    // reading stops, mid-statement too, when the library closes.
    auto db = Connection::open(databasePath_, Connection::Threading::heldByOwner);
    db.exec("PRAGMA query_only = 1");
    sqlite3_progress_handler(
        db.handle(), 10000, [](void* token) { return static_cast<std::stop_token*>(token)->stop_requested() ? 1 : 0; },
        &stop);
    std::vector<std::string> indexes;
    auto tables = db.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%' ORDER BY name");
    while (tables.step()) indexes.push_back(tables.columnText(0));
    tables.reset();
    for (const auto& index : indexes) {
      if (stop.stop_requested()) return;
      try {
        // Blocks 1 and 10 are the index's averages and structure, all zero while it is empty; a
        // leaf or doclist page is never. A few blocks at a time, each batch a read of its own, so
        // that the log is folded beside a check of the largest index too.
        auto blocks = db.prepare("SELECT id, length(block) > 4 AND block = zeroblob(length(block)) FROM \"" + index +
                                 "_data\" WHERE id > ? ORDER BY id LIMIT ?");
        const int batch = std::max(1, maintenanceConfiguration_.indexCheckBlocks);
        std::int64_t after = 10;
        bool zeroed = false;
        for (int read = batch; read == batch && !zeroed;) {
          if (stop.stop_requested()) return;
          blocks.bindAll(after, batch);
          for (read = 0; !zeroed && read < batch && blocks.step();) {
            after = blocks.columnInt64(0);
            zeroed = blocks.columnBool(1);
            if (++read == batch || zeroed) blocks.reset();
            maintenanceEvent(MaintenanceEvent::indexBlockChecked);
          }
          blocks.reset();
        }
        if (!zeroed) continue;
      } catch (const std::exception& e) {
        if (stop.stop_requested()) return;
        logger().error("Couldn't check the search index {} for damage: {}", pub(index), platform::failure(e));
        continue;
      }
      logger().error("The search index {} holds blocks that were zeroed", pub(index));
      noteSearchIndexDamaged();
      return;
    }
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) logger().error("Couldn't check the search indexes for damage: {}", platform::failure(e));
  }
}

void DatabaseCore::rebuildSearchIndexesFoundDamaged() {
  const fs::path note = damagedSearchIndexNote();
  std::error_code ignored;
  if (!fs::exists(note, ignored)) return;
  Connection& db = *db_;  // at open: the manager is not shared yet
  std::vector<std::string> indexes;
  bool whole = true;
  try {
    auto tables = db.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%' ORDER BY name");
    while (tables.step()) indexes.push_back(tables.columnText(0));
  } catch (const std::exception& e) {
    logger().error("Couldn't list the full-text indexes a search found damaged: {}", platform::failure(e));
    return;
  }
  // Each index again from the rows it indexes (its own copy of them, or the table it reads).
  for (const auto& index : indexes) {
    const std::string quoted = "\"" + index + "\"";
    try {
      db.exec("INSERT INTO " + quoted + " (" + quoted + ") VALUES ('rebuild')");
    } catch (const std::exception& e) {
      whole = false;
      logger().error("Couldn't rebuild the search index {}: {}", pub(index), platform::failure(e));
    }
  }
  if (!whole) return;  // tried again at the next open
  fs::remove(note, ignored);
  logger().notice("Search indexes rebuilt ({} of them): a search had found one damaged", pub(indexes.size()));
}

}  // namespace murmory::db
