// The meeting roster of each recording (platform, source, coverage, participants, events, speaking
// intervals), and the two recording columns that travel with it: meeting platform and lead time.
#include <cmath>

#include "Database/Internal/ColumnValues.h"
#include "Database/Internal/StoreTables.h"
#include "Database/MeetingRosterStore.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::pub;
using platform::sqlite::Transaction;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("MeetingRoster");
  return log;
}

double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

}  // namespace

void detail::createMeetingRosterTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS meeting_rosters (\n"
      "    recording_id INTEGER PRIMARY KEY,\n"
      "    platform TEXT NOT NULL,            -- zoom | teams | meet\n"
      "    source TEXT NOT NULL,              -- accessibility | video\n"
      "    coverage REAL NOT NULL DEFAULT 0   -- 0...1, share of the call the source could see\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS meeting_participants (\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    name TEXT NOT NULL,\n"
      "    role TEXT NOT NULL,                -- host | cohost | organizer | guest | participant\n"
      "    is_self INTEGER NOT NULL DEFAULT 0,\n"
      "    is_phone INTEGER NOT NULL DEFAULT 0,\n"
      "    first_seen REAL NOT NULL,\n"
      "    last_seen REAL NOT NULL,\n"
      "    source TEXT NOT NULL\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS meeting_roster_events (\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    t REAL NOT NULL,\n"
      "    kind TEXT NOT NULL,                -- join | leave | mute | unmute\n"
      "    name TEXT NOT NULL\n"
      ")");
  db.exec(
      "CREATE TABLE IF NOT EXISTS meeting_speaking_intervals (\n"
      "    recording_id INTEGER NOT NULL,\n"
      "    name TEXT NOT NULL,\n"
      "    start REAL NOT NULL,\n"
      "    \"end\" REAL NOT NULL\n"
      ")");
  db.exec("CREATE INDEX IF NOT EXISTS idx_meeting_participants_recording ON meeting_participants(recording_id)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_meeting_roster_events_recording ON meeting_roster_events(recording_id, t)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_meeting_speaking_recording ON meeting_speaking_intervals(recording_id, start)");
}

void detail::deleteMeetingRosterRows(std::int64_t recordingId, Connection& db) {
  static constexpr std::string_view statements[] = {
      "DELETE FROM meeting_rosters WHERE recording_id = ?",
      "DELETE FROM meeting_participants WHERE recording_id = ?",
      "DELETE FROM meeting_roster_events WHERE recording_id = ?",
      "DELETE FROM meeting_speaking_intervals WHERE recording_id = ?",
  };
  for (std::string_view sql : statements) db.prepare(sql).bind(1, recordingId).run();
}

bool detail::saveMeetingRosterLocked(Connection& db, std::int64_t recordingId, const MeetingRosterRecord& record) {
  bool saved = false;
  std::size_t events = 0;
  std::size_t intervals = 0;
  {
    Transaction transaction(db);
    if (detail::libraryHasRecording(recordingId, db)) {
      detail::deleteMeetingRosterRows(recordingId, db);
      const double coverage = std::isfinite(record.coverage) ? record.coverage : 0.0;
      db.prepare("INSERT INTO meeting_rosters (recording_id, platform, source, coverage) VALUES (?, ?, ?, ?)")
          .bindAll(recordingId, record.platform, record.source, coverage)
          .run();
      auto participant = db.prepare(
          "INSERT INTO meeting_participants\n"
          "    (recording_id, name, role, is_self, is_phone, first_seen, last_seen, source)\n"
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      for (const auto& p : record.participants) {
        // SQLite stores NaN as NULL, which these NOT NULL columns refuse; a participant is worth
        // keeping without exact sightings, so a bad time borrows the other one, or becomes 0.
        const double firstSeen = finiteOr(p.firstSeen, finiteOr(p.lastSeen, 0.0));
        const double lastSeen = finiteOr(p.lastSeen, firstSeen);
        participant.reset();
        participant.bindAll(recordingId, p.name, p.role, p.isSelf, p.isPhone, firstSeen, lastSeen, record.source).run();
      }
      auto event = db.prepare("INSERT INTO meeting_roster_events (recording_id, t, kind, name) VALUES (?, ?, ?, ?)");
      for (const auto& e : record.events) {
        // An event or interval without a real time says nothing; it is left out rather than
        // failing the whole roster.
        if (!std::isfinite(e.time)) continue;
        event.reset();
        event.bindAll(recordingId, e.time, e.kind, e.name).run();
        ++events;
      }
      auto interval = db.prepare(
          "INSERT INTO meeting_speaking_intervals (recording_id, name, start, \"end\") VALUES (?, ?, ?, ?)");
      for (const auto& i : record.speakingIntervals) {
        if (!std::isfinite(i.start) || !std::isfinite(i.end)) continue;
        interval.reset();
        interval.bindAll(recordingId, i.name, i.start, i.end).run();
        ++intervals;
      }
      saved = true;
    }
    transaction.commit();
  }
  if (saved) {
    logger().info("Roster saved for recording {}: {} participants, {} events, {} speaking intervals", pub(recordingId),
                  pub(record.participants.size()), pub(events), pub(intervals));
  } else {
    logger().info("Roster not saved: recording {} is gone", pub(recordingId));
  }
  return saved;
}

bool MeetingRosterStore::saveMeetingRoster(std::int64_t recordingId, const MeetingRosterRecord& record, bool syncSidecar) {
  bool saved;
  {
    auto held = lock();
    saved = detail::saveMeetingRosterLocked(connection(held), recordingId, record);
  }
  if (saved && syncSidecar) syncRecordingSidecar(recordingId);
  return saved;
}

std::optional<DatabaseManager::MeetingRosterRecord> detail::meetingRosterLocked(Connection& db, std::int64_t recordingId) {
  MeetingRosterRecord record;
  {
    auto stmt = db.prepare("SELECT platform, source, coverage FROM meeting_rosters WHERE recording_id = ?");
    stmt.bind(1, recordingId);
    if (!stmt.step()) return std::nullopt;
    auto platform = column::text(stmt, 0);
    auto source = column::text(stmt, 1);
    if (!platform || !source) return std::nullopt;
    record.platform = *platform;
    record.source = *source;
    record.coverage = column::real(stmt, 2).value_or(0.0);
  }
  {
    auto stmt = db.prepare(
        "SELECT name, role, is_self, is_phone, first_seen, last_seen\n"
        "FROM meeting_participants WHERE recording_id = ? ORDER BY first_seen, rowid");
    stmt.bind(1, recordingId);
    while (stmt.step()) {
      auto name = column::text(stmt, 0);
      auto role = column::text(stmt, 1);
      auto firstSeen = column::real(stmt, 4);
      auto lastSeen = column::real(stmt, 5);
      if (!name || !role || !firstSeen || !lastSeen) continue;
      record.participants.push_back({*name, *role, column::real(stmt, 2).value_or(0.0) != 0.0,
                                     column::real(stmt, 3).value_or(0.0) != 0.0, *firstSeen, *lastSeen});
    }
  }
  {
    auto stmt = db.prepare("SELECT t, kind, name FROM meeting_roster_events WHERE recording_id = ? ORDER BY t, rowid");
    stmt.bind(1, recordingId);
    while (stmt.step()) {
      auto time = column::real(stmt, 0);
      auto kind = column::text(stmt, 1);
      auto name = column::text(stmt, 2);
      if (!time || !kind || !name) continue;
      record.events.push_back({*time, *kind, *name});
    }
  }
  {
    auto stmt = db.prepare(
        "SELECT name, start, \"end\" FROM meeting_speaking_intervals WHERE recording_id = ? ORDER BY start, rowid");
    stmt.bind(1, recordingId);
    while (stmt.step()) {
      auto name = column::text(stmt, 0);
      auto start = column::real(stmt, 1);
      auto end = column::real(stmt, 2);
      if (!name || !start || !end) continue;
      record.speakingIntervals.push_back({*name, *start, *end});
    }
  }
  return record;
}

std::optional<DatabaseManager::MeetingRosterRecord> MeetingRosterStore::meetingRoster(std::int64_t recordingId) {
  auto held = lock();
  return detail::meetingRosterLocked(connection(held), recordingId);
}

namespace {

void deleteMeetingRosterLocked(platform::sqlite::Connection& db, std::int64_t recordingId) {
  Transaction transaction(db);
  detail::deleteMeetingRosterRows(recordingId, db);
  transaction.commit();
}

}  // namespace

void MeetingRosterStore::deleteMeetingRoster(std::int64_t recordingId, bool syncSidecar) {
  {
    auto held = lock();
    deleteMeetingRosterLocked(connection(held), recordingId);
  }
  if (syncSidecar) syncRecordingSidecar(recordingId);
}

void detail::setRecordingMeetingPlatformLocked(Connection& db, std::int64_t recordingId, const std::string& platform) {
  db.prepare("UPDATE recordings SET meeting_platform = ? WHERE id = ?").bindAll(platform, recordingId).run();
}

void MeetingRosterStore::setRecordingMeetingPlatform(std::int64_t recordingId, const std::optional<std::string>& platform,
                                                  bool syncSidecar) {
  {
    auto held = lock();
    connection(held);
    if (!platform) return;
    detail::setRecordingMeetingPlatformLocked(connection(held), recordingId, *platform);
  }
  if (syncSidecar) syncRecordingSidecar(recordingId);
}

void detail::setRecordingAudioLeadTimeLocked(Connection& db, std::int64_t recordingId, double audioLeadTime) {
  db.prepare("UPDATE recordings SET audio_lead_time = ? WHERE id = ?").bindAll(audioLeadTime, recordingId).run();
}

void MeetingRosterStore::setRecordingAudioLeadTime(std::int64_t recordingId, double audioLeadTime, bool syncSidecar) {
  {
    auto held = lock();
    connection(held);
    if (!std::isfinite(audioLeadTime)) return;
    detail::setRecordingAudioLeadTimeLocked(connection(held), recordingId, audioLeadTime);
  }
  if (syncSidecar) syncRecordingSidecar(recordingId);
}

DatabaseManager::RecordingMeetingInfo MeetingRosterStore::recordingMeetingInfo(std::int64_t recordingId) {
  auto held = lock();
  auto stmt = connection(held).prepare("SELECT meeting_platform, audio_lead_time FROM recordings WHERE id = ?");
  stmt.bind(1, recordingId);
  if (!stmt.step()) throw DatabaseError(DatabaseErrorCode::notFound);
  return {column::text(stmt, 0), column::real(stmt, 1)};
}

}  // namespace murmory::db
