// The calendar event linked to each recording, as it was when the link was made.
#include <algorithm>

#include "Database/Internal/ColumnValues.h"
#include "Database/Internal/StoreTables.h"
#include "Database/CalendarEventLinkStore.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::pub;
using platform::sqlite::Transaction;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("Calendar");
  return log;
}

}  // namespace

std::string_view CalendarEventLinkStore::rawValue(CalendarEventLinkKind kind) {
  return kind == CalendarEventLinkKind::join ? "join" : "time";
}

std::optional<DatabaseManager::CalendarEventLinkKind> CalendarEventLinkStore::calendarEventLinkKind(std::string_view rawValue) {
  if (rawValue == "join") return CalendarEventLinkKind::join;
  if (rawValue == "time") return CalendarEventLinkKind::time;
  return std::nullopt;
}

void detail::createCalendarEventLinkTables(Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS recording_calendar_events (\n"
      "    recording_id INTEGER PRIMARY KEY,\n"
      "    calendar_item_id TEXT NOT NULL,\n"
      "    external_id TEXT,\n"
      "    occurrence_start REAL NOT NULL,\n"
      "    title TEXT NOT NULL,\n"
      "    notes_excerpt TEXT,\n"
      "    attendees TEXT NOT NULL DEFAULT '[]',\n"
      "    organizer TEXT,\n"
      "    platform TEXT NOT NULL,\n"
      "    linked_by TEXT NOT NULL,\n"
      "    created_at REAL NOT NULL,\n"
      "    organizer_is_me INTEGER NOT NULL DEFAULT 0\n"
      ")");
  const auto columns = db.columnNames("recording_calendar_events");
  if (std::find(columns.begin(), columns.end(), "organizer_is_me") == columns.end()) {
    db.exec("ALTER TABLE recording_calendar_events ADD COLUMN organizer_is_me INTEGER NOT NULL DEFAULT 0");
  }
}

bool detail::saveRecordingCalendarEventLocked(Connection& db, std::int64_t recordingId, const RecordingCalendarEvent& event) {
  std::optional<std::string> notes;
  if (event.notesExcerpt) notes = platform::unicode::prefixCharacters(*event.notesExcerpt, CalendarEventLinkStore::maxCalendarNotesLength);
  bool written = false;
  {
    Transaction transaction(db);
    if (detail::libraryHasRecording(recordingId, db)) {
      db.prepare(
            "INSERT OR REPLACE INTO recording_calendar_events\n"
            "    (recording_id, calendar_item_id, external_id, occurrence_start, title, notes_excerpt,\n"
            "     attendees, organizer, platform, linked_by, created_at, organizer_is_me)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
          .bindAll(recordingId, event.calendarItemID, event.externalID,
                   platform::secondsSince1970(event.occurrenceStart), event.title, notes, event.attendeesJSON,
                   event.organizer, event.platform, CalendarEventLinkStore::rawValue(event.linkedBy),
                   platform::secondsSince1970(event.createdAt), event.organizerIsCurrentUser)
          .run();
      written = true;
    }
    transaction.commit();
  }
  if (written) {
    logger().info("Calendar event linked to recording {} by {}", pub(recordingId), pub(CalendarEventLinkStore::rawValue(event.linkedBy)));
  } else {
    logger().info("Calendar event not linked: recording {} is gone", pub(recordingId));
  }
  return written;
}

bool CalendarEventLinkStore::saveRecordingCalendarEvent(std::int64_t recordingId, const RecordingCalendarEvent& event,
                                                 bool syncSidecar) {
  bool written;
  {
    auto held = lock();
    written = detail::saveRecordingCalendarEventLocked(connection(held), recordingId, event);
  }
  if (written && syncSidecar) syncRecordingSidecar(recordingId);
  return written;
}

std::optional<DatabaseManager::RecordingCalendarEvent> detail::recordingCalendarEventLocked(Connection& db, 
    std::int64_t recordingId) {
  auto stmt = db.prepare(
      "SELECT calendar_item_id, external_id, occurrence_start, title, notes_excerpt,\n"
      "       attendees, organizer, platform, linked_by, created_at, organizer_is_me\n"
      "FROM recording_calendar_events WHERE recording_id = ?");
  stmt.bind(1, recordingId);
  if (!stmt.step()) return std::nullopt;
  auto itemId = column::text(stmt, 0);
  auto occurrenceStart = column::date(stmt, 2);
  auto title = column::text(stmt, 3);
  auto platformText = column::text(stmt, 7);
  auto linkedByText = column::text(stmt, 8);
  if (!itemId || !occurrenceStart || !title || !platformText || !linkedByText) return std::nullopt;
  auto linkedBy = CalendarEventLinkStore::calendarEventLinkKind(*linkedByText);
  if (!linkedBy) return std::nullopt;
  RecordingCalendarEvent event;
  event.calendarItemID = *itemId;
  event.externalID = column::text(stmt, 1);
  event.occurrenceStart = *occurrenceStart;
  event.title = *title;
  event.notesExcerpt = column::text(stmt, 4);
  event.attendeesJSON = column::text(stmt, 5).value_or("[]");
  event.organizer = column::text(stmt, 6);
  event.platform = *platformText;
  event.linkedBy = *linkedBy;
  event.createdAt = column::date(stmt, 9).value_or(platform::Date{});
  event.organizerIsCurrentUser = column::strictInteger(stmt, 10).value_or(0) != 0;
  return event;
}

std::optional<DatabaseManager::RecordingCalendarEvent> CalendarEventLinkStore::recordingCalendarEvent(std::int64_t recordingId) {
  auto held = lock();
  return detail::recordingCalendarEventLocked(connection(held), recordingId);
}

namespace {

void deleteRecordingCalendarEventLocked(platform::sqlite::Connection& db, std::int64_t recordingId) {
  db.prepare("DELETE FROM recording_calendar_events WHERE recording_id = ?").bind(1, recordingId).run();
}

}  // namespace

void CalendarEventLinkStore::deleteRecordingCalendarEvent(std::int64_t recordingId, bool syncSidecar) {
  {
    auto held = lock();
    deleteRecordingCalendarEventLocked(connection(held), recordingId);
  }
  if (syncSidecar) syncRecordingSidecar(recordingId);
}

}  // namespace murmory::db
