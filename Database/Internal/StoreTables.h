#pragma once
// The table routines of the stores that the open sequence, the sidecar sync and the other stores
// call: each store's tables created and migrated at open, a recording's rows removed when the
// recording (or its transcript) goes, and the rows the sidecar mirrors. Every one runs on the
// manager's connection, which a caller has only while it holds the manager's lock
// (DatabaseCore::connection(held)); none takes the lock itself. A routine that one source alone
// calls is that source's own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Database/MediaRecords.h"
#include "Database/MeetingRecords.h"
#include "Platform/Sqlite.h"
#include "Platform/TimeUtil.h"

namespace murmory::db::detail {

using Connection = platform::sqlite::Connection;

// Index upkeep and library checks (IndexCleanupStore.cpp)
void deleteTranscriptRows(std::int64_t recordingId, Connection& db);
bool libraryHasSegment(std::int64_t segmentId, Connection& db);
bool libraryHasRecording(std::int64_t recordingId, Connection& db);

// Meeting roster store (MeetingRosterStore.cpp)
void createMeetingRosterTables(Connection& db);
void deleteMeetingRosterRows(std::int64_t recordingId, Connection& db);
bool saveMeetingRosterLocked(Connection& db, std::int64_t recordingId, const MeetingRosterRecord& record);
std::optional<MeetingRosterRecord> meetingRosterLocked(Connection& db, std::int64_t recordingId);
void setRecordingMeetingPlatformLocked(Connection& db, std::int64_t recordingId, const std::string& platform);
void setRecordingAudioLeadTimeLocked(Connection& db, std::int64_t recordingId, double audioLeadTime);

// Calendar event link store (CalendarEventLinkStore.cpp)
void createCalendarEventLinkTables(Connection& db);
bool saveRecordingCalendarEventLocked(Connection& db, std::int64_t recordingId, const RecordingCalendarEvent& event);
std::optional<RecordingCalendarEvent> recordingCalendarEventLocked(Connection& db, std::int64_t recordingId);

// Action item store (ActionItemStore.cpp)
void createActionItemTables(Connection& db);
void deleteActionItemRows(std::int64_t recordingId, Connection& db);

// Recording notes store (RecordingNoteStore.cpp)
void createRecordingNoteTables(Connection& db);
void deleteRecordingNoteRows(std::int64_t recordingId, Connection& db);

// Key detail store (KeyDetailStore.cpp)
void createKeyDetailTables(Connection& db);
void deleteKeyDetailRows(std::int64_t recordingId, Connection& db);

// Frame index store (FrameIndexStore.cpp)
void createFrameIndexTables(Connection& db);
void deleteFrameIndexRows(std::int64_t recordingId, Connection& db);

// Slide and screen capture stores (SlideStore.cpp, ScreenCaptureStore.cpp)
void createSlideTables(Connection& db);
void deleteSlideRows(std::int64_t recordingId, Connection& db);
void createScreenCaptureTables(Connection& db);
void migrateScreenCaptureTables(Connection& db);
void deleteScreenCaptureRows(std::int64_t recordingId, Connection& db);
// Writes the key screens inside the caller's transaction (replaceSlides); nothing for none.
void insertScreenCaptureRows(const std::vector<ScreenCaptureRecord>& screens, std::int64_t recordingId,
                             Connection& db);

// Voice stores (VoiceProfileStore.cpp, VoiceClusterStore.cpp)
void createVoiceProfileTables(Connection& db);
void migrateVoiceProfileTables(Connection& db);
void deleteVoiceSampleRows(std::int64_t recordingId, Connection& db);
void createVoiceClusterTables(Connection& db);
void migrateVoiceClusterTables(Connection& db);
void deleteVoiceClusterRows(std::int64_t recordingId, Connection& db);
void resetVoiceClusterRows(std::int64_t recordingId, Connection& db);
// Inserts one voice rejection (absent values as NULL) and logs it.
void insertVoiceRejectionRow(Connection& db, std::int64_t recordingId, std::int64_t profileId,
                             const std::optional<std::string>& clusterKey,
                             const std::optional<std::vector<std::byte>>& embedding,
                             const std::optional<std::string>& modelId, platform::Date now);

}  // namespace murmory::db::detail
