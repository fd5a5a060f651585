// Speaker names in a transcript: the user's rename, and taking back a name a voice match gave.
#include <chrono>
#include <set>
#include <utility>

#include "Database/Internal/ColumnValues.h"
#include "Database/RecordingStore.h"
#include "Database/Internal/TranscriptSegmentRows.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/StoreTables.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::sqlite::Transaction;

namespace {

}  // namespace

std::vector<DatabaseManager::TranscriptSegment> RecordingStore::updateSpeakerName(std::int64_t recordingId,
                                                                                   const std::string& oldSpeaker,
                                                                                   const std::string& newSpeaker) {
  auto held = lock();
  Connection& db = connection(held);
  auto transcript = detail::getTranscriptLocked(connection(held), recordingId);
  if (!transcript) throw DatabaseError(DatabaseErrorCode::notFound);
  std::vector<TranscriptSegment> before;
  {
    Transaction transaction(db);
    auto select = db.prepare(std::string(detail::segmentColumns()) +
                             " WHERE transcript_id = ? AND speaker = ? ORDER BY start_time ASC");
    select.bindAll(transcript->id, oldSpeaker);
    while (select.step()) {
      if (auto segment = detail::segmentFromRow(select)) before.push_back(std::move(*segment));
    }
    db.prepare(
          "UPDATE transcript_segments SET speaker = ?, name_source = 'user', voice_profile_id = NULL, "
          "voice_score = NULL WHERE transcript_id = ? AND speaker = ?")
        .bindAll(newSpeaker, transcript->id, oldSpeaker)
        .run();
    transaction.commit();
  }
  databaseLog().info("Updated speaker from '{}' to '{}' in recording {}", oldSpeaker, newSpeaker, recordingId);
  return before;
}

int RecordingStore::revertVoiceNamedSpeaker(std::int64_t recordingId, const std::string& speaker) {
  auto held = lock();
  Connection& db = connection(held);
  auto transcript = detail::getTranscriptLocked(connection(held), recordingId);
  if (!transcript) throw DatabaseError(DatabaseErrorCode::notFound);
  int changed = 0;
  {
    Transaction transaction(db);
    // Each voice (profile, cluster key) that gave the name is rejected once, in first-seen order.
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> voices;
    {
      std::set<std::pair<std::int64_t, std::string>> seen;
      auto select = db.prepare(
          "SELECT DISTINCT voice_profile_id, speaker_id FROM transcript_segments WHERE transcript_id = ? AND "
          "speaker = ? AND name_source = 'voice' AND voice_profile_id IS NOT NULL");
      select.bindAll(transcript->id, speaker);
      while (select.step()) {
        auto profileId = column::integer(select, 0);
        if (!profileId) continue;
        auto key = column::text(select, 1);
        if (seen.insert({*profileId, key.value_or("")}).second) voices.emplace_back(*profileId, key);
      }
    }
    const Date now = std::chrono::system_clock::now();
    for (const auto& [profileId, key] : voices) {
      std::optional<std::vector<std::byte>> embedding;
      std::optional<std::string> modelId;
      if (key) {
        auto voice = db.prepare(
            "SELECT embedding, model_id FROM voice_clusters WHERE recording_id = ? AND cluster_key = ? "
            "ORDER BY updated_at DESC, id DESC LIMIT 1");
        voice.bindAll(recordingId, *key);
        if (voice.step()) {
          auto bytes = column::blob(voice, 0);
          if (bytes && !bytes->empty()) {
            embedding = std::move(bytes);
            modelId = column::text(voice, 1);
          }
        }
      }
      detail::insertVoiceRejectionRow(db, recordingId, profileId, key, embedding, modelId, now);
    }
    db.prepare(
          "UPDATE transcript_segments\n"
          "SET speaker = COALESCE(NULLIF(fallback_speaker, ''), NULLIF(raw_speaker, ''), speaker),\n"
          "name_source = CASE WHEN COALESCE(fallback_speaker, '') <> '' THEN 'llm' ELSE NULL END,\n"
          "voice_profile_id = NULL, voice_score = NULL\n"
          "WHERE transcript_id = ? AND speaker = ? AND name_source = 'voice'")
        .bindAll(transcript->id, speaker)
        .run();
    changed = db.changes();
    transaction.commit();
  }
  databaseLog().info("Took back a voice name from {} segments in recording {}", changed, recordingId);
  return changed;
}

}  // namespace murmory::db
