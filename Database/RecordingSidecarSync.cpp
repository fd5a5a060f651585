// Keeps each recording's sidecar in step with its rows, refills rows from a sidecar, and moves the
// sidecar along when the audio file is renamed.
//
// File work runs outside the manager's lock; sidecarMutex_ serializes whole syncs instead, and is
// always taken before the manager's lock, never while holding it.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "Database/DatabaseManager.h"
#include "Database/Internal/ColumnValues.h"
#include "Database/Internal/LibraryUpkeep.h"
#include "Database/Internal/StoreTables.h"
#include "Database/RecordingSidecar.h"
#include "Database/RecordingStore.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

namespace fs = std::filesystem;
using platform::pub;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("MeetingRoster");
  return log;
}

void logWriteFailure(std::int64_t recordingId, const std::exception_ptr& error) {
  logger().error("Couldn't write the sidecar of recording {}: {}", pub(recordingId), platform::failure(error));
}

RecordingSidecar::CalendarEvent sidecarEvent(const DatabaseManager::RecordingCalendarEvent& event) {
  RecordingSidecar::CalendarEvent result;
  result.calendarItemID = event.calendarItemID;
  result.externalID = event.externalID;
  result.occurrenceStart = event.occurrenceStart;
  result.title = event.title;
  result.notesExcerpt = event.notesExcerpt;
  result.attendeesJSON = event.attendeesJSON;
  result.organizer = event.organizer;
  result.organizerIsCurrentUser = event.organizerIsCurrentUser;
  result.platform = event.platform;
  result.linkedBy = std::string(DatabaseManager::rawValue(event.linkedBy));
  result.createdAt = event.createdAt;
  return result;
}

std::optional<DatabaseManager::RecordingCalendarEvent> storedEvent(const RecordingSidecar::CalendarEvent& event) {
  auto kind = DatabaseManager::calendarEventLinkKind(event.linkedBy);
  if (!kind) return std::nullopt;
  DatabaseManager::RecordingCalendarEvent result;
  result.calendarItemID = event.calendarItemID;
  result.externalID = event.externalID;
  result.occurrenceStart = event.occurrenceStart;
  result.title = event.title;
  result.notesExcerpt = event.notesExcerpt;
  result.attendeesJSON = event.attendeesJSON;
  result.organizer = event.organizer;
  result.organizerIsCurrentUser = event.organizerIsCurrentUser;
  result.platform = event.platform;
  result.linkedBy = *kind;
  result.createdAt = event.createdAt;
  return result;
}

// The sidecar and the rows hold the same roster type; a coverage that is not a number goes either
// way as 0.
MeetingRosterRecord withFiniteCoverage(MeetingRosterRecord roster) {
  if (!std::isfinite(roster.coverage)) roster.coverage = 0.0;
  return roster;
}

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// The recording's columns that its sidecar mirrors.
struct SidecarRowValues {
  fs::path fileURL;
  std::optional<std::string> appName;
  std::optional<std::string> meetingPlatform;
  std::optional<double> audioLeadTime;
};

std::optional<SidecarRowValues> sidecarRowValuesLocked(platform::sqlite::Connection& db, std::int64_t recordingId) {
  auto stmt = db.prepare("SELECT file_url, app_name, meeting_platform, audio_lead_time FROM recordings WHERE id = ?");
  stmt.bind(1, recordingId);
  if (!stmt.step()) return std::nullopt;
  sqlite3_stmt* row = stmt.handle();
  if (sqlite3_column_type(row, 0) != SQLITE_TEXT) return std::nullopt;
  SidecarRowValues values;
  values.fileURL = fs::path(stmt.columnText(0));
  if (sqlite3_column_type(row, 1) == SQLITE_TEXT) values.appName = stmt.columnText(1);
  if (sqlite3_column_type(row, 2) == SQLITE_TEXT) values.meetingPlatform = stmt.columnText(2);
  const int leadType = sqlite3_column_type(row, 3);
  if (leadType == SQLITE_FLOAT || leadType == SQLITE_INTEGER) values.audioLeadTime = stmt.columnDouble(3);
  return values;
}

}  // namespace

void DatabaseCore::syncRecordingSidecar(std::int64_t recordingId) noexcept {
  try {
    std::lock_guard sidecarGuard(sidecarMutex_);
    syncRecordingSidecarHoldingSidecarLock(recordingId);
  } catch (...) {
    logWriteFailure(recordingId, std::current_exception());
  }
}

int DatabaseCore::writeMissingSidecars() noexcept {
  // Only recordings added since the last look: the sidecar of one looked at then is rewritten by
  // every later change of its rows, and a killed run leaves at most its newest rows without one.
  std::optional<std::int64_t> checkedThrough;
  std::vector<std::pair<std::int64_t, fs::path>> added;
  try {
    auto reader = this->reader();
    Connection& db = reader.connection();
    checkedThrough = upkeep::value(db, upkeep::sidecarsCheckedThrough);
    auto stmt = db.prepare("SELECT id, file_url FROM recordings WHERE id > ? ORDER BY id");
    stmt.bind(1, checkedThrough.value_or(0));
    while (stmt.step()) {
      const auto id = column::integer(stmt, 0);
      if (id) added.emplace_back(*id, fs::path(column::text(stmt, 1).value_or("")));
    }
  } catch (const std::exception& e) {
    logger().error("Couldn't look for missing sidecars: {}", platform::failure(e));
    return 0;
  }
  int written = 0;
  for (const auto& [id, audio] : added) {
    std::error_code ec;
    if (audio.empty() || !fs::is_regular_file(audio, ec)) continue;
    if (fs::exists(RecordingSidecar::url(audio), ec) || ec) continue;
    syncRecordingSidecar(id);
    if (fs::exists(RecordingSidecar::url(audio), ec)) ++written;
  }
  if (written > 0) logger().info("Wrote the missing sidecars of {} recordings", pub(written));
  if (added.empty()) return written;
  try {
    auto held = lock();
    Connection& db = connection(held);
    // A look that ran beside this one may have gone further.
    if (upkeep::value(db, upkeep::sidecarsCheckedThrough).value_or(0) < added.back().first) {
      upkeep::setValue(db, upkeep::sidecarsCheckedThrough, added.back().first);
    }
  } catch (const std::exception& e) {
    logger().error("Couldn't record the look for missing sidecars: {}", platform::failure(e));
  }
  return written;
}

void DatabaseCore::syncRecordingSidecarHoldingSidecarLock(std::int64_t recordingId) {
  // One look at the rows under the manager's lock; the file work happens after it is released.
  std::optional<SidecarRowValues> row;
  std::optional<MeetingRosterRecord> roster;
  std::optional<RecordingCalendarEvent> event;
  try {
    auto held = lock();
    row = sidecarRowValuesLocked(connection(held), recordingId);
    if (!row) return;
    roster = detail::meetingRosterLocked(connection(held), recordingId);
    event = detail::recordingCalendarEventLocked(connection(held), recordingId);
  } catch (...) {
    logWriteFailure(recordingId, std::current_exception());
    return;
  }

  const auto current = RecordingSidecar::read(row->fileURL);
  switch (current.kind()) {
    case RecordingSidecar::ReadResult::Kind::newerVersion:
      logger().info("Sidecar of recording {} left alone: written by a newer version ({})", pub(recordingId),
                    pub(current.version()));
      return;
    case RecordingSidecar::ReadResult::Kind::unreadable:
      logger().error("Sidecar of recording {} is unreadable; set aside before writing a new one", pub(recordingId));
      RecordingSidecar::setAsideUnreadable(row->fileURL);
      break;
    case RecordingSidecar::ReadResult::Kind::valid:
    case RecordingSidecar::ReadResult::Kind::none:
      break;
  }

  RecordingSidecar sidecar(RecordingSidecar::currentVersion, std::chrono::system_clock::now(),
                           row->fileURL.filename().string(), row->appName, row->meetingPlatform, row->audioLeadTime,
                           event ? std::optional(sidecarEvent(*event)) : std::nullopt,
                           roster ? std::optional(withFiniteCoverage(*roster)) : std::nullopt);
  try {
    if (RecordingSidecar::write(sidecar, row->fileURL)) {
      logger().debug("Sidecar written for recording {}", pub(recordingId));
    } else {
      logger().info("Sidecar not written for recording {}: its folder is gone", pub(recordingId));
    }
  } catch (...) {
    logWriteFailure(recordingId, std::current_exception());
  }
}

void DatabaseCore::restoreRecording(const RecordingSidecar& sidecar, std::int64_t recordingId, bool fillGapsOnly) {
  bool changed = false;
  bool leaveSidecarAlone = false;
  {
    // All writes under one hold of the lock, so no other operation sees a half-restored recording.
    // Each step commits on its own: a failure leaves the earlier steps' writes in place.
    auto held = lock();
    connection(held);
    const auto row = sidecarRowValuesLocked(connection(held), recordingId);
    if (!row) throw DatabaseError(DatabaseErrorCode::notFound);

    if (!isEmpty(sidecar.meetingPlatform) && (!fillGapsOnly || isEmpty(row->meetingPlatform))) {
      detail::setRecordingMeetingPlatformLocked(connection(held), recordingId, *sidecar.meetingPlatform);
      changed = true;
    }
    if (!isEmpty(sidecar.appName) && (!fillGapsOnly || isEmpty(row->appName))) {
      connection(held).prepare("UPDATE recordings SET app_name = ? WHERE id = ?").bindAll(*sidecar.appName, recordingId).run();
      changed = true;
    }
    if (sidecar.audioLeadTime && std::isfinite(*sidecar.audioLeadTime) && (!fillGapsOnly || !row->audioLeadTime)) {
      detail::setRecordingAudioLeadTimeLocked(connection(held), recordingId, *sidecar.audioLeadTime);
      changed = true;
    }

    const bool hasStoredEvent = fillGapsOnly && detail::recordingCalendarEventLocked(connection(held), recordingId).has_value();
    if (sidecar.calendarEvent && !hasStoredEvent) {
      if (auto event = storedEvent(*sidecar.calendarEvent)) {
        detail::saveRecordingCalendarEventLocked(connection(held), recordingId, *event);
        changed = true;
      }
    }

    const bool hasStoredRoster = fillGapsOnly && detail::meetingRosterLocked(connection(held), recordingId).has_value();
    if (sidecar.roster) {
      if (!RecordingSidecar::isKnownRosterPlatform(sidecar.roster->platform) ||
          !RecordingSidecar::isKnownRosterSource(sidecar.roster->source)) {
        logger().info("Roster of recording {} not restored: unknown platform or source", pub(recordingId));
        leaveSidecarAlone = true;
      } else if (!hasStoredRoster) {
        detail::saveMeetingRosterLocked(connection(held), recordingId, withFiniteCoverage(*sidecar.roster));
        changed = true;
      }
    }
    logger().info("Restored recording {} from its sidecar (fill gaps only: {})", pub(recordingId),
                  pub(fillGapsOnly));
  }
  // A sidecar holding a roster this version cannot store keeps it for a version that can.
  if (!leaveSidecarAlone && (!fillGapsOnly || changed)) syncRecordingSidecar(recordingId);
}

void DatabaseCore::renameRecordingSidecar(std::int64_t recordingId, const fs::path& from,
                                             const fs::path& to) noexcept {
  try {
    std::lock_guard sidecarGuard(sidecarMutex_);
    // A delete that came between the row's update and this point looked for the sidecar at the new
    // path and found none there; moving it now would leave it behind for launch recovery to revive.
    bool recordingIsGone = false;
    try {
      auto held = lock();
      recordingIsGone = !detail::libraryHasRecording(recordingId, connection(held));
    } catch (const std::exception&) {
      // Unknown: moving keeps the sidecar with its audio file, as before the check.
    }
    if (recordingIsGone) {
      try {
        RecordingSidecar::remove(from);
      } catch (const std::exception& e) {
        logger().error("The sidecar of deleted recording {} was not removed: {}", pub(recordingId), platform::failure(e));
      }
      logger().info("Sidecar of recording {} removed: the recording was deleted during its rename", pub(recordingId));
      return;
    }
    try {
      RecordingSidecar::move(from, to);
    } catch (const std::exception& error) {
      logger().error("Couldn't move the sidecar of recording {}: {}", pub(recordingId), platform::failure(error));
      try {
        RecordingSidecar::remove(from);
      } catch (const std::exception& e) {
        logger().error("The old sidecar of recording {} was not removed: {}", pub(recordingId), platform::failure(e));
      }
    }
    syncRecordingSidecarHoldingSidecarLock(recordingId);
  } catch (...) {
    logWriteFailure(recordingId, std::current_exception());
  }
}

}  // namespace murmory::db
