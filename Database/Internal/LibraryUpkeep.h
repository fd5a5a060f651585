#pragma once
// What the library remembers of its own upkeep, so that a launch repeats none of it for rows that
// were already looked at: one number per kind of check, in the table library_upkeep.
#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Sqlite.h"

namespace murmory::db::upkeep {

// The schema version (PRAGMA schema_version) at which the full-text indexes were last found in
// step with their tables. Any change of the schema, by whoever makes it, moves that version on;
// writes that may leave an index out of step remove the value in their own transaction.
inline constexpr std::string_view searchIndexesChecked = "search_indexes_checked";
// 1 from an open of the library until its orderly close, which folds the log into the library
// file first: an open that finds it set while the log file is gone knows that the log was lost.
inline constexpr std::string_view libraryOpen = "library_open";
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

inline void forget(platform::sqlite::Connection& db, std::string_view name) {
  db.prepare("DELETE FROM library_upkeep WHERE name = ?").bind(1, name).run();
}

}  // namespace murmory::db::upkeep
