// Table creation and column-presence migrations, run at every open. Every step is idempotent and
// decides by looking at the database itself; there is no schema version.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/LibraryUpkeep.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::pub;

namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool tableIsPresent(DatabaseManager::Connection& db, std::string_view table) {
  auto stmt = db.prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
  stmt.bind(1, table);
  return stmt.step() && stmt.columnInt64(0) >= 1;
}

constexpr std::string_view kCreateRecordingEmbeddings =
    "CREATE TABLE IF NOT EXISTS recording_embeddings (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    recording_id INTEGER NOT NULL UNIQUE REFERENCES recordings(id) ON DELETE CASCADE,\n"
    "    embedding_text TEXT NOT NULL,\n"
    "    embedding_vector BLOB NOT NULL,\n"
    "    embedding_model TEXT NOT NULL,\n"
    "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// Library search matches words from their third character on as prefixes; without the 3- and
// 4-character prefix indexes each such query merges the lists of every matching term.
static_assert(DatabaseManager::shortestIndexedTranscriptPrefix == 3 && DatabaseManager::longestIndexedTranscriptPrefix == 4,
              "the prefix indexes of segment_search are those its statements create");
constexpr std::string_view kCreateSegmentSearch =
    "CREATE VIRTUAL TABLE IF NOT EXISTS segment_search\n"
    "    USING fts5(text, recording_id UNINDEXED, segment_id UNINDEXED, prefix='3 4')";

bool segmentSearchHasPrefixIndexes(DatabaseManager::Connection& db) {
  auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='segment_search'");
  return stmt.step() && stmt.columnOptionalText(0).value_or("").find("prefix=") != std::string::npos;
}

// The trigram indexes behind the substring search keep no copy of the text: each reads its source
// table, and triggers keep it in step with every insert, delete and text change. Its 'delete'
// command must be given the text that was indexed, which is exactly the old row here.
struct SubstringIndex {
  std::string_view name;
  std::string_view create;
  std::string_view triggers;
  std::string_view source;  // the table it reads
  std::string_view createdLine;
  std::string_view failureLine;
};

constexpr SubstringIndex kSegmentSubstring{
    "segment_substring",
    "CREATE VIRTUAL TABLE IF NOT EXISTS segment_substring\n"
    "    USING fts5(text, content='transcript_segments', content_rowid='id', tokenize='trigram')",
    "CREATE TRIGGER IF NOT EXISTS segment_substring_insert AFTER INSERT ON transcript_segments BEGIN\n"
    "    INSERT INTO segment_substring (rowid, text) VALUES (new.id, new.text);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS segment_substring_delete AFTER DELETE ON transcript_segments BEGIN\n"
    "    INSERT INTO segment_substring (segment_substring, rowid, text) VALUES ('delete', old.id, old.text);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS segment_substring_update AFTER UPDATE OF id, text ON transcript_segments BEGIN\n"
    "    INSERT INTO segment_substring (segment_substring, rowid, text) VALUES ('delete', old.id, old.text);\n"
    "    INSERT INTO segment_substring (rowid, text) VALUES (new.id, new.text);\n"
    "END",
    "transcript_segments", "Migration: Created segment_substring index over {} segments",
    "Couldn't create the segment_substring index: {}"};

constexpr SubstringIndex kTitleSubstring{
    "title_substring",
    "CREATE VIRTUAL TABLE IF NOT EXISTS title_substring\n"
    "    USING fts5(title, content='recordings', content_rowid='id', tokenize='trigram')",
    "CREATE TRIGGER IF NOT EXISTS title_substring_insert AFTER INSERT ON recordings BEGIN\n"
    "    INSERT INTO title_substring (rowid, title) VALUES (new.id, new.title);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS title_substring_delete AFTER DELETE ON recordings BEGIN\n"
    "    INSERT INTO title_substring (title_substring, rowid, title) VALUES ('delete', old.id, old.title);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS title_substring_update AFTER UPDATE OF id, title ON recordings BEGIN\n"
    "    INSERT INTO title_substring (title_substring, rowid, title) VALUES ('delete', old.id, old.title);\n"
    "    INSERT INTO title_substring (rowid, title) VALUES (new.id, new.title);\n"
    "END",
    "recordings", "Migration: Created title_substring index over {} recordings",
    "Couldn't create the title_substring index: {}"};

// Creates a substring index and its triggers, and fills it once when it is new to a library that
// already has rows. A failure only costs speed: the substring search then scans, so it is logged
// and the open goes on.
// The row counts of LibraryUpkeep.h. A recording or a transcript is counted out before it goes,
// while its segments can still be counted; its segments going after it then count nothing more.
constexpr std::string_view kRowCountTriggers =
    "CREATE TRIGGER IF NOT EXISTS upkeep_recording_insert AFTER INSERT ON recordings BEGIN\n"
    "    UPDATE library_upkeep SET value = value + 1 WHERE name = 'rows_recordings';\n"
    "    UPDATE library_upkeep SET value = value + (SELECT count(*) FROM transcripts t\n"
    "        JOIN transcript_segments s ON s.transcript_id = t.id WHERE t.recording_id = new.id)\n"
    "    WHERE name = 'rows_searchable_segments';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_recording_delete BEFORE DELETE ON recordings BEGIN\n"
    "    UPDATE library_upkeep SET value = value - 1 WHERE name = 'rows_recordings';\n"
    "    UPDATE library_upkeep SET value = value - (SELECT count(*) FROM transcripts t\n"
    "        JOIN transcript_segments s ON s.transcript_id = t.id WHERE t.recording_id = old.id)\n"
    "    WHERE name = 'rows_searchable_segments';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_transcript_insert AFTER INSERT ON transcripts\n"
    "WHEN EXISTS (SELECT 1 FROM recordings WHERE id = new.recording_id) BEGIN\n"
    "    UPDATE library_upkeep SET value = value + (SELECT count(*) FROM transcript_segments WHERE transcript_id = new.id)\n"
    "    WHERE name = 'rows_searchable_segments';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_transcript_delete BEFORE DELETE ON transcripts\n"
    "WHEN EXISTS (SELECT 1 FROM recordings WHERE id = old.recording_id) BEGIN\n"
    "    UPDATE library_upkeep SET value = value - (SELECT count(*) FROM transcript_segments WHERE transcript_id = old.id)\n"
    "    WHERE name = 'rows_searchable_segments';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_transcript_move AFTER UPDATE OF recording_id ON transcripts BEGIN\n"
    "    UPDATE library_upkeep SET value = value + (SELECT count(*) FROM transcript_segments WHERE transcript_id = new.id)\n"
    "        * (EXISTS (SELECT 1 FROM recordings WHERE id = new.recording_id)\n"
    "           - EXISTS (SELECT 1 FROM recordings WHERE id = old.recording_id))\n"
    "    WHERE name = 'rows_searchable_segments';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_segment_insert AFTER INSERT ON transcript_segments BEGIN\n"
    "    UPDATE library_upkeep SET value = value + 1 WHERE name = 'rows_transcript_segments';\n"
    "    UPDATE library_upkeep SET value = value + 1 WHERE name = 'rows_searchable_segments' AND EXISTS (\n"
    "        SELECT 1 FROM transcripts t JOIN recordings r ON r.id = t.recording_id WHERE t.id = new.transcript_id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_segment_delete AFTER DELETE ON transcript_segments BEGIN\n"
    "    UPDATE library_upkeep SET value = value - 1 WHERE name = 'rows_transcript_segments';\n"
    "    UPDATE library_upkeep SET value = value - 1 WHERE name = 'rows_searchable_segments' AND EXISTS (\n"
    "        SELECT 1 FROM transcripts t JOIN recordings r ON r.id = t.recording_id WHERE t.id = old.transcript_id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_segment_move AFTER UPDATE OF transcript_id ON transcript_segments BEGIN\n"
    "    UPDATE library_upkeep SET value = value\n"
    "        + EXISTS (SELECT 1 FROM transcripts t JOIN recordings r ON r.id = t.recording_id WHERE t.id = new.transcript_id)\n"
    "        - EXISTS (SELECT 1 FROM transcripts t JOIN recordings r ON r.id = t.recording_id WHERE t.id = old.transcript_id)\n"
    "    WHERE name = 'rows_searchable_segments';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_slide_insert AFTER INSERT ON slides BEGIN\n"
    "    UPDATE library_upkeep SET value = value + 1 WHERE name = 'rows_slides';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_slide_delete AFTER DELETE ON slides BEGIN\n"
    "    UPDATE library_upkeep SET value = value - 1 WHERE name = 'rows_slides';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_screen_capture_insert AFTER INSERT ON screen_captures BEGIN\n"
    "    UPDATE library_upkeep SET value = value + 1 WHERE name = 'rows_screen_captures';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_screen_capture_delete AFTER DELETE ON screen_captures BEGIN\n"
    "    UPDATE library_upkeep SET value = value - 1 WHERE name = 'rows_screen_captures';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_key_detail_insert AFTER INSERT ON key_details BEGIN\n"
    "    UPDATE library_upkeep SET value = value + 1 WHERE name = 'key_detail_changes';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_key_detail_update AFTER UPDATE ON key_details BEGIN\n"
    "    UPDATE library_upkeep SET value = value + 1 WHERE name = 'key_detail_changes';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS upkeep_key_detail_delete AFTER DELETE ON key_details BEGIN\n"
    "    UPDATE library_upkeep SET value = value + 1 WHERE name = 'key_detail_changes';\n"
    "END";

static_assert(upkeep::recordingRows == "rows_recordings" && upkeep::segmentRows == "rows_transcript_segments" &&
                  upkeep::searchableSegmentRows == "rows_searchable_segments" && upkeep::slideRows == "rows_slides" &&
                  upkeep::screenCaptureRows == "rows_screen_captures" && upkeep::keyDetailChanges == "key_detail_changes",
              "the row counts are those the triggers keep");

void createSubstringIndex(DatabaseManager::Connection& db, const SubstringIndex& index) {
  try {
    const std::string name(index.name);
    const bool isNew = !tableIsPresent(db, name);
    std::int64_t rows = 0;
    platform::sqlite::Transaction transaction(db);
    db.exec(index.create);
    db.exec(index.triggers);
    if (isNew) {
      auto count = db.prepare("SELECT count(*) FROM " + std::string(index.source));
      rows = count.step() ? count.columnInt64(0) : 0;
      if (rows > 0) db.exec("INSERT INTO " + name + " (" + name + ") VALUES ('rebuild')");
    }
    transaction.commit();
    if (rows > 0) databaseLog().info(index.createdLine, pub(rows));
  } catch (const std::exception& e) {
    databaseLog().error(index.failureLine, platform::failure(e));
  }
}

}  // namespace

void DatabaseCore::createTables(Connection& db) {
  // The two tables whose dates default to a literal take the moment of their creation.
  const std::string createdAtDefault = "'" + platform::formatDatabaseDate(std::chrono::system_clock::now()) + "'";

  db.exec(
      "CREATE TABLE IF NOT EXISTS \"recordings\" (\n"
      "    \"id\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
      "    \"title\" TEXT NOT NULL,\n"
      "    \"date\" TEXT NOT NULL,\n"
      "    \"duration\" REAL NOT NULL,\n"
      "    \"file_url\" TEXT NOT NULL,\n"
      "    \"file_size\" INTEGER NOT NULL,\n"
      "    \"app_name\" TEXT,\n"
      "    \"has_transcript\" INTEGER NOT NULL DEFAULT 0,\n"
      "    \"is_favorite\" INTEGER NOT NULL DEFAULT 0\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS \"transcripts\" (\n"
      "    \"id\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
      "    \"recording_id\" INTEGER NOT NULL,\n"
      "    \"full_text\" TEXT NOT NULL,\n"
      "    \"language\" TEXT,\n"
      "    \"processing_time\" REAL NOT NULL,\n"
      "    \"created_at\" TEXT NOT NULL,\n"
      "    FOREIGN KEY(\"recording_id\") REFERENCES \"recordings\"(\"id\") ON DELETE CASCADE\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS \"transcript_segments\" (\n"
      "    \"id\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
      "    \"transcript_id\" INTEGER NOT NULL,\n"
      "    \"start_time\" REAL NOT NULL,\n"
      "    \"end_time\" REAL NOT NULL,\n"
      "    \"text\" TEXT NOT NULL,\n"
      "    \"speaker\" TEXT NOT NULL,\n"
      "    \"confidence\" REAL NOT NULL,\n"
      "    \"speaker_id\" TEXT,\n"
      "    \"channel\" INTEGER,\n"
      "    \"raw_speaker\" TEXT,\n"
      "    \"name_source\" TEXT,\n"
      "    \"voice_profile_id\" INTEGER,\n"
      "    FOREIGN KEY(\"transcript_id\") REFERENCES \"transcripts\"(\"id\") ON DELETE CASCADE\n"
      ")");
  executeOptional(db, "CREATE INDEX IF NOT EXISTS idx_transcripts_recording ON transcripts(recording_id)",
                  "create the transcript lookup index");
  executeOptional(db,
                  "CREATE INDEX IF NOT EXISTS idx_segments_transcript_start ON transcript_segments(transcript_id, "
                  "start_time)",
                  "create the segment lookup index");
  db.exec(
      "CREATE TABLE IF NOT EXISTS \"embeddings\" (\n"
      "    \"id\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
      "    \"segment_id\" INTEGER NOT NULL,\n"
      "    \"embedding_vector\" BLOB NOT NULL,\n"
      "    \"embedding_model\" TEXT NOT NULL,\n"
      "    \"created_at\" TEXT NOT NULL DEFAULT " +
      createdAtDefault +
      ",\n"
      "    FOREIGN KEY(\"segment_id\") REFERENCES \"transcript_segments\"(\"id\") ON DELETE CASCADE\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_embeddings_segment ON embeddings(segment_id)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS \"chat_history\" (\n"
      "    \"id\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,\n"
      "    \"chat_session_id\" TEXT NOT NULL,\n"
      "    \"recording_id\" INTEGER,\n"
      "    \"role\" TEXT NOT NULL,\n"
      "    \"content\" TEXT NOT NULL,\n"
      "    \"citations\" TEXT,\n"
      "    \"timestamp\" TEXT NOT NULL DEFAULT " +
      createdAtDefault +
      ",\n"
      "    FOREIGN KEY(\"recording_id\") REFERENCES \"recordings\"(\"id\") ON DELETE SET NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_chat_session ON chat_history(chat_session_id)");
  db.exec(kCreateRecordingEmbeddings);
  db.exec(kCreateSegmentSearch);
  createSubstringIndex(db, kSegmentSubstring);
  createSubstringIndex(db, kTitleSubstring);

  detail::createFrameIndexTables(db);
  detail::createMeetingRosterTables(db);
  detail::createActionItemTables(db);
  detail::createCalendarEventLinkTables(db);
  detail::createRecordingNoteTables(db);
  detail::createSlideTables(db);  // goes on to the screen-capture and key-detail tables

  db.exec(
      "CREATE TABLE IF NOT EXISTS recording_topics (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    recording_id INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,\n"
      "    ordinal INTEGER NOT NULL,\n"
      "    title TEXT NOT NULL,\n"
      "    start_time REAL NOT NULL,\n"
      "    end_time REAL NOT NULL,\n"
      "    UNIQUE (recording_id, ordinal)\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_recording_topics_recording ON recording_topics(recording_id, ordinal)");

  detail::createVoiceProfileTables(db);
  detail::createVoiceClusterTables(db);
  // A title change's file move, recorded before any file moves (see DatabaseManagerTitles.cpp).
  db.exec(
      "CREATE TABLE IF NOT EXISTS pending_file_moves (\n"
      "    recording_id INTEGER PRIMARY KEY,\n"
      "    from_file TEXT NOT NULL,  -- the audio file the row named before\n"
      "    to_file TEXT NOT NULL     -- the audio file it is to name\n"
      ")");
  db.exec(upkeep::createTable);
  db.exec(kRowCountTriggers);
  // Asked first: an INSERT, even one that ignores its row, needs a write, and a library on a
  // read-only disk must still open to be told it takes no saves.
  auto known = db.prepare("SELECT 1 FROM library_upkeep WHERE name = ?");
  known.bind(1, upkeep::keyDetailChanges);
  if (!known.step())
    db.prepare("INSERT OR IGNORE INTO library_upkeep (name, value) VALUES (?, 0)").bind(1, upkeep::keyDetailChanges).run();
  databaseLog().info("Database schema created successfully");
}

void DatabaseCore::migrateSchema(Connection& db) {

  struct ColumnStep {
    std::string_view column;
    std::string_view statement;
    platform::LogLiteral logLine;
  };

  const auto recordingColumns = db.columnNames("recordings");
  static constexpr ColumnStep recordingSteps[] = {
      {"is_favorite", "ALTER TABLE recordings ADD COLUMN is_favorite INTEGER DEFAULT 0",
       "Migration: Added is_favorite column to recordings table"},
      {"summary", "ALTER TABLE recordings ADD COLUMN summary TEXT", "Migration: Added summary column to recordings table"},
      {"action_items", "ALTER TABLE recordings ADD COLUMN action_items TEXT",
       "Migration: Added action_items column to recordings table"},
      {"meeting_platform", "ALTER TABLE recordings ADD COLUMN meeting_platform TEXT",
       "Migration: Added meeting_platform column to recordings table"},
      {"audio_lead_time", "ALTER TABLE recordings ADD COLUMN audio_lead_time REAL",
       "Migration: Added audio_lead_time column to recordings table"},
      {"summary_template_id", "ALTER TABLE recordings ADD COLUMN summary_template_id TEXT",
       "Migration: Added summary_template_id column to recordings table"},
      {"summary_transcript_id", "ALTER TABLE recordings ADD COLUMN summary_transcript_id INTEGER",
       "Migration: Added summary_transcript_id column to recordings table"},
      {"action_items_transcript_id", "ALTER TABLE recordings ADD COLUMN action_items_transcript_id INTEGER",
       "Migration: Added action_items_transcript_id column to recordings table"},
  };
  for (const auto& step : recordingSteps) {
    if (contains(recordingColumns, step.column)) continue;
    db.exec(step.statement);
    databaseLog().info(step.logLine);
  }

  if (!tableIsPresent(db, "recording_embeddings")) {
    db.exec(kCreateRecordingEmbeddings);
    databaseLog().info("Migration: Created recording_embeddings table");
  }
  if (!tableIsPresent(db, "segment_search")) {
    db.exec(kCreateSegmentSearch);
    databaseLog().info("Migration: Created segment_search FTS5 table");
  } else if (!segmentSearchHasPrefixIndexes(db)) {
    // FTS5 cannot add prefix indexes to a table: its rows move to a new one, rowids kept.
    db.exec(
        "CREATE VIRTUAL TABLE segment_search_prefixed\n"
        "    USING fts5(text, recording_id UNINDEXED, segment_id UNINDEXED, prefix='3 4')");
    db.exec(
        "INSERT INTO segment_search_prefixed (rowid, text, recording_id, segment_id)\n"
        "SELECT rowid, text, recording_id, segment_id FROM segment_search");
    db.exec("DROP TABLE segment_search");
    db.exec("ALTER TABLE segment_search_prefixed RENAME TO segment_search");
    databaseLog().info("Migration: Added prefix indexes to segment_search");
  }

  const auto segmentColumns = db.columnNames("transcript_segments");
  static constexpr ColumnStep segmentSteps[] = {
      {"speaker_id", "ALTER TABLE transcript_segments ADD COLUMN speaker_id TEXT",
       "Migration: Added speaker_id column to transcript_segments table"},
      {"channel", "ALTER TABLE transcript_segments ADD COLUMN channel INTEGER",
       "Migration: Added channel column to transcript_segments table"},
      {"raw_speaker", "ALTER TABLE transcript_segments ADD COLUMN raw_speaker TEXT",
       "Migration: Added raw_speaker column to transcript_segments table"},
      {"name_source", "ALTER TABLE transcript_segments ADD COLUMN name_source TEXT",
       "Migration: Added name_source column to transcript_segments table"},
      {"voice_profile_id", "ALTER TABLE transcript_segments ADD COLUMN voice_profile_id INTEGER",
       "Migration: Added voice_profile_id column to transcript_segments table"},
  };
  for (const auto& step : segmentSteps) {
    if (contains(segmentColumns, step.column)) continue;
    db.exec(step.statement);
    databaseLog().info(step.logLine);
  }

  executeOptional(db, "DROP TABLE IF EXISTS transcript_search", "drop the unused transcript_search table");

  detail::migrateVoiceProfileTables(db);
  detail::migrateVoiceClusterTables(db);
  detail::migrateScreenCaptureTables(db);
  reconcileSearchIndexes(db);
}

}  // namespace murmory::db
