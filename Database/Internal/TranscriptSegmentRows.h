#pragma once
// Reading transcript segment rows, shared by the operations that return segments.
#include <cstdint>
#include <optional>
#include <string_view>

#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "Platform/Sqlite.h"

namespace murmory::db::detail {

// The columns segmentFromRow reads, in its order: "SELECT id, transcript_id, ... FROM transcript_segments".
std::string_view segmentColumns();
// Absent when a required column is NULL or unreadable.
std::optional<DatabaseManager::TranscriptSegment> segmentFromRow(const platform::sqlite::Statement& stmt);
// The newest transcript of the recording, or none; read on the manager's connection (its lock held).
std::optional<DatabaseManager::Transcript> getTranscriptLocked(platform::sqlite::Connection& db, std::int64_t recordingId);

}  // namespace murmory::db::detail
