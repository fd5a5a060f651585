#pragma once
// What the library remembers of its own upkeep, so that a launch repeats none of it for rows that
// were already looked at: one number per kind of check, in the table library_upkeep.
#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Sqlite.h"

namespace murmory::db::upkeep {

// Row counts the schema's own triggers keep whoever writes (this build, an older one, the sqlite3
// shell), so that an open compares each with the rows of the full-text index that copies those
// rows in a few lookups where counting reads every row. A count that is missing is not known yet:
// the next open counts the rows and records it.
inline constexpr std::string_view recordingRows = "rows_recordings";
inline constexpr std::string_view segmentRows = "rows_transcript_segments";
// Segments of a transcript of an existing recording: the ones the transcript index holds.
inline constexpr std::string_view searchableSegmentRows = "rows_searchable_segments";
inline constexpr std::string_view slideRows = "rows_slides";
inline constexpr std::string_view screenCaptureRows = "rows_screen_captures";
// Moves on with every key detail written, changed or removed, by whoever does it.
inline constexpr std::string_view keyDetailChanges = "key_detail_changes";
// 1 from an open of the library until its orderly close, which writes 0 and then folds the log
// into the library file: an open that finds it set while the log is gone, emptied or replaced
// knows that the log may have been lost, and one that finds 0 beside a library file that alone
// still says 1 knows that the close's fold failed.
inline constexpr std::string_view libraryOpen = "library_open";
// The log as it was at the last whole fold since the open: its salts (the first in the high
// half; 0 when none was folded yet) and its frame count. The log a run left is that one with at
// least as many frames, or one started after it.
inline constexpr std::string_view logSaltAtFold = "library_log_salt";
inline constexpr std::string_view logFramesAtFold = "library_log_frames";
// The highest recording id whose sidecar has been looked for.
inline constexpr std::string_view sidecarsCheckedThrough = "sidecars_checked_through";

inline constexpr std::string_view createTable =
    "CREATE TABLE IF NOT EXISTS library_upkeep (\n"
    "    name TEXT PRIMARY KEY,\n"
    "    value INTEGER NOT NULL\n"
    ") WITHOUT ROWID";

inline std::optional<std::int64_t> value(platform::sqlite::Connection& db, std::string_view name) {
  auto stmt = db.prepare("SELECT value FROM library_upkeep WHERE name = ?");
  stmt.bind(1, name);
  if (!stmt.step()) return std::nullopt;
  return stmt.columnOptionalInt64(0);
}

inline void setValue(platform::sqlite::Connection& db, std::string_view name, std::int64_t value) {
  db.prepare("INSERT OR REPLACE INTO library_upkeep (name, value) VALUES (?, ?)").bindAll(name, value).run();
}

}  // namespace murmory::db::upkeep
