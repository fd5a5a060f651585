#pragma once
// Reading recording rows, shared by the operations that return recordings.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "Platform/Sqlite.h"

namespace murmory::db::detail {

// The columns recordingFromRow reads, in its order: "SELECT id, title, ... FROM recordings".
std::string_view recordingColumns();
// Absent when a required column is NULL or unreadable (rows written by hand or damaged).
std::optional<DatabaseManager::Recording> recordingFromRow(const platform::sqlite::Statement& stmt);
// Every readable row the statement gives, in its order; unreadable rows are left out.
std::vector<DatabaseManager::Recording> readRecordings(platform::sqlite::Statement& stmt);
// The audio file a row names, read on the manager's connection (its lock held); none for a missing id.
std::optional<std::filesystem::path> recordingFilePathLocked(platform::sqlite::Connection& db, std::int64_t id);

}  // namespace murmory::db::detail
