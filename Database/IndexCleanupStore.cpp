// Deletion of a recording's transcript-index rows and the existence checks that writes make inside
// their transaction before storing anything that hangs on a recording or a segment.
#include <algorithm>
#include <limits>
#include <string>
#include <thread>

#include "Database/Internal/ColumnValues.h"
#include "Database/IndexCleanupStore.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::pub;
using platform::sqlite::Transaction;

namespace {

}  // namespace

void detail::deleteTranscriptRows(std::int64_t recordingId, Connection& db) {
  static constexpr std::string_view statements[] = {
      "DELETE FROM embeddings WHERE segment_id IN (\n"
      "    SELECT s.id FROM transcript_segments s\n"
      "    JOIN transcripts t ON t.id = s.transcript_id\n"
      "    WHERE t.recording_id = ?)",
      "DELETE FROM transcript_segments WHERE transcript_id IN (\n"
      "    SELECT id FROM transcripts WHERE recording_id = ?)",
      "DELETE FROM transcripts WHERE recording_id = ?",
      "DELETE FROM segment_search WHERE recording_id = ?",
      "DELETE FROM recording_embeddings WHERE recording_id = ?",
  };
  for (std::string_view sql : statements) db.prepare(sql).bind(1, recordingId).run();
}

bool detail::libraryHasSegment(std::int64_t segmentId, Connection& db) {
  auto stmt = db.prepare(
      "SELECT 1 FROM transcript_segments s\n"
      "JOIN transcripts t ON t.id = s.transcript_id\n"
      "JOIN recordings r ON r.id = t.recording_id\n"
      "WHERE s.id = ?");
  stmt.bind(1, segmentId);
  return stmt.step();
}

bool detail::libraryHasRecording(std::int64_t recordingId, Connection& db) {
  auto stmt = db.prepare("SELECT 1 FROM recordings WHERE id = ?");
  stmt.bind(1, recordingId);
  return stmt.step();
}

namespace {

struct OrphanedIndexStore {
  const char* table;
  const char* condition;  // true for a row whose recording is gone
  int DatabaseManager::OrphanedIndexRows::*counter;
};

// Vectors and segments follow the whole chain to their recording, so what hangs off an orphaned
// transcript goes in the same run. Nothing counts as orphaned while there are no recordings at
// all: an empty library more likely means a damaged recordings table than a deliberate wipe.
constexpr OrphanedIndexStore kOrphanedIndexStores[] = {
    {"embeddings",
     "(NOT EXISTS (SELECT 1 FROM transcript_segments s\n"
     "            JOIN transcripts t ON t.id = s.transcript_id\n"
     "            JOIN recordings r ON r.id = t.recording_id\n"
     "            WHERE s.id = embeddings.segment_id)) AND EXISTS (SELECT 1 FROM recordings)",
     &DatabaseManager::OrphanedIndexRows::segmentVectors},
    {"transcript_segments",
     "(NOT EXISTS (SELECT 1 FROM transcripts t\n"
     "            JOIN recordings r ON r.id = t.recording_id\n"
     "            WHERE t.id = transcript_segments.transcript_id)) AND EXISTS (SELECT 1 FROM recordings)",
     &DatabaseManager::OrphanedIndexRows::segments},
    {"transcripts",
     "(NOT EXISTS (SELECT 1 FROM recordings r WHERE r.id = transcripts.recording_id)) AND EXISTS (SELECT 1 FROM "
     "recordings)",
     &DatabaseManager::OrphanedIndexRows::transcripts},
    {"recording_embeddings",
     "(NOT EXISTS (SELECT 1 FROM recordings r WHERE r.id = recording_embeddings.recording_id)) AND EXISTS (SELECT 1 "
     "FROM recordings)",
     &DatabaseManager::OrphanedIndexRows::recordingVectors},
    {"segment_search",
     "(NOT EXISTS (SELECT 1 FROM recordings r WHERE r.id = CAST(segment_search.recording_id AS INTEGER))) AND EXISTS "
     "(SELECT 1 FROM recordings)",
     &DatabaseManager::OrphanedIndexRows::searchRows},
    {"chat_history",
     "(chat_history.recording_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM recordings r WHERE r.id = "
     "chat_history.recording_id)) AND EXISTS (SELECT 1 FROM recordings)",
     &DatabaseManager::OrphanedIndexRows::chatMessages},
};

int countValue(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
}

DatabaseManager::OrphanedIndexRows orphanedIndexRows(platform::sqlite::Connection& db) {
  std::string sql = "SELECT ";
  bool first = true;
  for (const auto& store : kOrphanedIndexStores) {
    if (!first) sql += ", ";
    first = false;
    sql += std::string("(SELECT count(*) FROM ") + store.table + " WHERE " + store.condition + ")";
  }
  auto stmt = db.prepare(sql);
  OrphanedIndexRows counts;
  if (!stmt.step()) return counts;
  int column = 0;
  for (const auto& store : kOrphanedIndexStores) {
    counts.*store.counter = countValue(column::strictInteger(stmt, column).value_or(0));
    ++column;
  }
  return counts;
}

}  // namespace

DatabaseManager::OrphanedIndexRows IndexCleanupStore::healOrphanedIndexRows() {
  {
    auto held = lock();
    if (orphanedIndexRows(connection(held)).isEmpty()) return {};
  }
  OrphanedIndexRows removed;
  for (const auto& store : kOrphanedIndexStores) {
    {
      auto held = lock();
      Connection& db = connection(held);
      Transaction transaction(db);
      db.exec(std::string("DELETE FROM ") + store.table + " WHERE rowid IN (SELECT rowid FROM " + store.table +
              " WHERE " + store.condition + ")");
      removed.*store.counter = countValue(db.changes());
      transaction.commit();
    }
    // Each table commits on its own; other callers get their turn in between.
    std::this_thread::yield();
  }
  databaseLog().info(
      "Orphaned index rows removed: {} transcripts, {} segments, {} segment vectors, {} recording vectors, {} search "
      "rows, {} chat messages",
      pub(removed.transcripts), pub(removed.segments), pub(removed.segmentVectors), pub(removed.recordingVectors),
      pub(removed.searchRows), pub(removed.chatMessages));
  return removed;
}

std::set<std::int64_t> IndexCleanupStore::existingRecordingIds() {
  auto reader = this->reader();
  auto stmt = reader.connection().prepare("SELECT id FROM recordings");
  std::set<std::int64_t> ids;
  while (stmt.step())
    if (const auto id = column::strictInteger(stmt, 0)) ids.insert(*id);
  return ids;
}

bool IndexCleanupStore::holdsAnyRecording() {
  auto reader = this->reader();
  auto stmt = reader.connection().prepare("SELECT EXISTS (SELECT 1 FROM recordings)");
  return stmt.step() && stmt.columnInt64(0) != 0;
}

}  // namespace murmory::db
