// Deletion of a recording's transcript-index rows and the existence checks that writes make inside
// their transaction before storing anything that hangs on a recording or a segment.
#include "Database/DatabaseManager.h"

namespace murmory::db {

void DatabaseManager::deleteTranscriptRows(std::int64_t recordingId, Connection& db) {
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

bool DatabaseManager::libraryHasSegment(std::int64_t segmentId, Connection& db) {
  auto stmt = db.prepare(
      "SELECT 1 FROM transcript_segments s\n"
      "JOIN transcripts t ON t.id = s.transcript_id\n"
      "JOIN recordings r ON r.id = t.recording_id\n"
      "WHERE s.id = ?");
  stmt.bind(1, segmentId);
  return stmt.step();
}

bool DatabaseManager::libraryHasRecording(std::int64_t recordingId, Connection& db) {
  auto stmt = db.prepare("SELECT 1 FROM recordings WHERE id = ?");
  stmt.bind(1, recordingId);
  return stmt.step();
}

}  // namespace murmory::db
