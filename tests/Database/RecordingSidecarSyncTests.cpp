#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Database/DatabaseTestSupport.h"
#include "Database/RecordingSidecar.h"

namespace murmory::db::testing {
namespace {

namespace fs = std::filesystem;
using Kind = RecordingSidecar::ReadResult::Kind;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Manager::MeetingRosterRecord roster(const std::string& platform = "zoom", const std::string& source = "video",
                                    double coverage = 0.5) {
  Manager::MeetingRosterRecord record;
  record.platform = platform;
  record.source = source;
  record.coverage = coverage;
  record.participants = {{"Ana", "host", true, false, 1, 50}, {"Bo", "guest", false, true, 2, 40}};
  record.events = {{1, "join", "Ana"}, {2, "join", "Bo"}};
  record.speakingIntervals = {{"Ana", 3, 9.5}};
  return record;
}

Manager::RecordingCalendarEvent calendarEvent() {
  Manager::RecordingCalendarEvent event;
  event.calendarItemID = "cal-1";
  event.externalID = "ext-1";
  event.occurrenceStart = dateAt(1'700'000'000);
  event.title = "Weekly sync";
  event.attendeesJSON = "[]";
  event.organizer = "Ana";
  event.organizerIsCurrentUser = false;
  event.platform = "zoom";
  event.linkedBy = Manager::CalendarEventLinkKind::time;
  event.createdAt = dateAt(1'700'000'010);
  return event;
}

RecordingSidecar sidecarFor(const std::string& audioFileName) {
  return RecordingSidecar(1, dateAt(1'700'000'000), audioFileName, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt);
}

RecordingSidecar::Roster sidecarRoster(const std::string& platform, const std::string& source) {
  RecordingSidecar::Roster r;
  r.platform = platform;
  r.source = source;
  r.coverage = 0.9;
  r.participants = {{"Cy", "participant", false, false, 0, 10}};
  return r;
}

class RecordingSidecarSyncTest : public DatabaseTest {
 protected:
  std::int64_t addCall(const std::string& title = "Call") {
    const auto file = recordings() / (title + ".mov");
    touch(file);
    return db().saveRecording(title, dateAt(1'700'000'000), 60, file, 1, std::string("Zoom"), std::string("zoom"),
                              0.25, false);
  }
  fs::path audio(const std::string& title = "Call") { return recordings() / (title + ".mov"); }
  RecordingSidecar read(const std::string& title = "Call") {
    auto result = RecordingSidecar::read(audio(title));
    EXPECT_EQ(result.kind(), Kind::valid);
    return result.sidecar().value_or(sidecarFor(""));
  }
};

TEST_F(RecordingSidecarSyncTest, SyncWritesRowRosterAndCalendarLink) {
  const auto id = addCall();
  db().saveMeetingRoster(id, roster(), false);
  db().saveRecordingCalendarEvent(id, calendarEvent(), false);
  LogCapture log;
  db().syncRecordingSidecar(id);
  EXPECT_TRUE(log.contains("MeetingRoster", "Sidecar written for recording " + std::to_string(id)));

  const RecordingSidecar s = read();
  EXPECT_EQ(s.schemaVersion, 1);
  EXPECT_EQ(s.audioFileName, "Call.mov");
  EXPECT_EQ(s.appName, "Zoom");
  EXPECT_EQ(s.meetingPlatform, "zoom");
  EXPECT_EQ(s.audioLeadTime, 0.25);
  ASSERT_TRUE(s.roster.has_value());
  EXPECT_EQ(s.roster->platform, "zoom");
  EXPECT_EQ(s.roster->coverage, 0.5);
  ASSERT_EQ(s.roster->participants.size(), 2u);
  EXPECT_EQ(s.roster->participants[1], (RecordingSidecar::Roster::Participant{"Bo", "guest", false, true, 2, 40}));
  EXPECT_EQ(s.roster->speakingIntervals, (std::vector<RecordingSidecar::Roster::SpeakingInterval>{{"Ana", 3, 9.5}}));
  ASSERT_TRUE(s.calendarEvent.has_value());
  EXPECT_EQ(s.calendarEvent->linkedBy, "time");
  EXPECT_EQ(s.calendarEvent->title, "Weekly sync");
  EXPECT_EQ(s.calendarEvent->occurrenceStart, dateAt(1'700'000'000));

  db().deleteMeetingRoster(id, false);
  db().deleteRecordingCalendarEvent(id, false);
  db().syncRecordingSidecar(id);
  const RecordingSidecar after = read();
  EXPECT_FALSE(after.roster.has_value());
  EXPECT_FALSE(after.calendarEvent.has_value());
}

TEST_F(RecordingSidecarSyncTest, NonFiniteStoredNumbersAreWrittenAsAbsentOrZero) {
  const auto id = addCall();
  db().saveMeetingRoster(id, roster(), false);
  // SQLite reads 9e999 as infinity; such values can only come from outside these operations.
  exec("UPDATE recordings SET audio_lead_time = 9e999");
  exec("UPDATE meeting_rosters SET coverage = -9e999");
  db().syncRecordingSidecar(id);
  const RecordingSidecar s = read();
  EXPECT_FALSE(s.audioLeadTime.has_value());
  ASSERT_TRUE(s.roster.has_value());
  EXPECT_EQ(s.roster->coverage, 0.0);
  EXPECT_EQ(contents(RecordingSidecar::url(audio())).find("null"), std::string::npos);
}

TEST_F(RecordingSidecarSyncTest, SyncLeavesNewerFormatAloneAndSetsAsideBrokenFile) {
  const auto id = addCall();
  const std::string newer = "{\"schemaVersion\": 2, \"anything\": [1]}";
  touch(RecordingSidecar::url(audio()), newer);
  LogCapture log;
  db().syncRecordingSidecar(id);
  db().syncRecordingSidecar(id);
  EXPECT_EQ(contents(RecordingSidecar::url(audio())), newer);
  EXPECT_EQ(log.countStartingWith("MeetingRoster", "Sidecar of recording " + std::to_string(id) +
                                                       " left alone: written by a newer version (2)"),
            2u);

  touch(RecordingSidecar::url(audio()), "{broken");
  db().syncRecordingSidecar(id);
  EXPECT_EQ(contents(RecordingSidecar::corruptURL(audio())), "{broken");
  EXPECT_EQ(read().audioFileName, "Call.mov");
  EXPECT_TRUE(log.contains("MeetingRoster", "Sidecar of recording " + std::to_string(id) +
                                                " is unreadable; set aside before writing a new one"));
}

TEST_F(RecordingSidecarSyncTest, SyncOfMissingRecordingOrFolderWritesNothing) {
  LogCapture log;
  db().syncRecordingSidecar(4242);
  EXPECT_TRUE(log.messages("MeetingRoster").empty());

  const auto id = db().saveRecording("Lost", dateAt(1'700'000'000), 60, temp_.path() / "gone" / "Lost.mov", 1,
                                     std::nullopt, std::nullopt, std::nullopt, false);
  db().syncRecordingSidecar(id);
  EXPECT_FALSE(fs::exists(temp_.path() / "gone"));
  EXPECT_TRUE(log.contains("MeetingRoster",
                           "Sidecar not written for recording " + std::to_string(id) + ": its folder is gone"));
}

// A run killed between a new row's commit and its sidecar's write: the next launch writes the
// missing sidecar; a sidecar already there, and a recording whose file is gone, are left alone.
TEST_F(RecordingSidecarSyncTest, MissingSidecarsAreWrittenForRecordingsWhoseFilesAreThere) {
  const auto lacking = addCall("Lacking");
  const auto present = addCall("Present");
  db().syncRecordingSidecar(present);
  const auto before = fs::last_write_time(RecordingSidecar::url(audio("Present")));
  const auto gone = db().saveRecording("Gone", dateAt(1'700'000'000), 60, recordings() / "Gone.mov", 1, std::nullopt,
                                       std::nullopt, std::nullopt, false);
  ASSERT_FALSE(fs::exists(RecordingSidecar::url(audio("Lacking"))));
  EXPECT_EQ(db().writeMissingSidecars(), 1);
  EXPECT_EQ(read("Lacking").appName, "Zoom");
  EXPECT_EQ(fs::last_write_time(RecordingSidecar::url(audio("Present"))), before);
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(recordings() / "Gone.mov")));
  EXPECT_EQ(db().writeMissingSidecars(), 0);
  (void)lacking;
  (void)gone;
}

// A launch looks only at the recordings added since the last look: a library of many recordings
// costs it no more than one of a few.
TEST_F(RecordingSidecarSyncTest, RecordingsLookedAtOnceAreNotLookedAtAgain) {
  const auto looked = addCall("Looked");
  const auto fileless = db().saveRecording("Fileless", dateAt(1'700'000'000), 60, recordings() / "Fileless.mov", 1,
                                           std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_EQ(db().writeMissingSidecars(), 1);
  fs::remove(RecordingSidecar::url(audio("Looked")));
  touch(audio("Fileless"));
  addCall("Added");
  EXPECT_EQ(db().writeMissingSidecars(), 1);
  EXPECT_EQ(read("Added").appName, "Zoom");
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio("Looked"))));
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio("Fileless"))));
  // The mark survives the manager: a new launch looks at nothing.
  open();
  EXPECT_EQ(db().writeMissingSidecars(), 0);
  // A recording looked at gets its sidecar with the next change of its rows.
  db().setRecordingMeetingPlatform(looked, std::string("teams"), true);
  db().setRecordingMeetingPlatform(fileless, std::string("teams"), true);
  EXPECT_EQ(read("Looked").meetingPlatform, "teams");
  EXPECT_EQ(read("Fileless").meetingPlatform, "teams");
}

TEST_F(RecordingSidecarSyncTest, SyncFailureIsLoggedNotThrown) {
  const auto id = addCall();
  // Folders where the file and its set-aside copy go: neither can be replaced.
  fs::create_directories(RecordingSidecar::url(audio()) / "occupied");
  fs::create_directories(RecordingSidecar::corruptURL(audio()) / "occupied");
  LogCapture log;
  EXPECT_NO_THROW(db().syncRecordingSidecar(id));
  EXPECT_EQ(log.countStartingWith("MeetingRoster", "Couldn't write the sidecar of recording " + std::to_string(id)),
            1u);
  db().closeForTesting();
  EXPECT_NO_THROW(db().syncRecordingSidecar(id));
  EXPECT_EQ(log.countStartingWith("MeetingRoster", "Couldn't write the sidecar of recording " + std::to_string(id) +
                                                       ": DatabaseError code 0"),
            1u);
}

TEST_F(RecordingSidecarSyncTest, ConcurrentWritesAndSyncsEndWithTheLatestRows) {
  const auto id = addCall();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        db().saveMeetingRoster(id, roster("zoom", "video", t * 100 + i), false);
        db().syncRecordingSidecar(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto stored = db().meetingRoster(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(read().roster->coverage, stored->coverage);
}

TEST_F(RecordingSidecarSyncTest, RestoreWithFillKeepsStoredValues) {
  const auto id = addCall();
  db().setRecordingMeetingPlatform(id, std::string("teams"), false);
  exec("UPDATE recordings SET audio_lead_time = NULL WHERE id = " + std::to_string(id));

  RecordingSidecar s = sidecarFor("Call.mov");
  s.meetingPlatform = "zoom";
  s.appName = "Other app";
  s.audioLeadTime = 1.5;
  db().restoreRecording(s, id, true);

  EXPECT_EQ(text("SELECT meeting_platform FROM recordings"), "teams");
  EXPECT_EQ(text("SELECT app_name FROM recordings"), "Zoom");
  const RecordingSidecar written = read();
  EXPECT_EQ(written.meetingPlatform, "teams");
  EXPECT_EQ(written.audioLeadTime, 1.5);
}

TEST_F(RecordingSidecarSyncTest, RestoreWithFillThatChangesNothingLeavesTheFile) {
  const auto id = addCall();
  db().saveMeetingRoster(id, roster(), false);
  db().saveRecordingCalendarEvent(id, calendarEvent(), false);
  const std::string original = "{\"schemaVersion\": 1, \"writtenAt\": 5, \"audioFileName\": \"Call.mov\"}";
  touch(RecordingSidecar::url(audio()), original);

  RecordingSidecar s = sidecarFor("Call.mov");
  s.meetingPlatform = "meet";
  s.appName = "Meet";
  s.audioLeadTime = 3;
  s.roster = sidecarRoster("meet", "accessibility");
  s.calendarEvent = RecordingSidecar::CalendarEvent{"other", std::nullopt, dateAt(1), "t", std::nullopt, "[]",
                                                    std::nullopt, false, "meet", "join", dateAt(2)};
  LogCapture log;
  db().restoreRecording(s, id, true);
  EXPECT_EQ(contents(RecordingSidecar::url(audio())), original);
  EXPECT_EQ(db().meetingRoster(id), roster());
  EXPECT_EQ(db().recordingCalendarEvent(id), calendarEvent());
  EXPECT_TRUE(log.contains("MeetingRoster",
                           "Restored recording " + std::to_string(id) + " from its sidecar (fill gaps only: true)"));
}

TEST_F(RecordingSidecarSyncTest, RestoreWithoutFillOverwritesAndRewrites) {
  const auto id = addCall();
  db().saveMeetingRoster(id, roster(), false);
  RecordingSidecar s = sidecarFor("Call.mov");
  s.meetingPlatform = "meet";
  s.appName = "";  // empty: leaves the row's app name
  s.audioLeadTime = 3;
  s.roster = sidecarRoster("teams", "accessibility");
  s.calendarEvent = RecordingSidecar::CalendarEvent{"c2", std::nullopt, dateAt(1), "Review", std::nullopt, "[]",
                                                    std::nullopt, true, "teams", "join", dateAt(2)};
  db().restoreRecording(s, id, false);

  EXPECT_EQ(text("SELECT meeting_platform FROM recordings"), "meet");
  EXPECT_EQ(text("SELECT app_name FROM recordings"), "Zoom");
  EXPECT_EQ(scalar("SELECT CAST(audio_lead_time * 10 AS INTEGER) FROM recordings"), 30);
  ASSERT_TRUE(db().meetingRoster(id).has_value());
  EXPECT_EQ(db().meetingRoster(id)->platform, "teams");
  ASSERT_TRUE(db().recordingCalendarEvent(id).has_value());
  EXPECT_EQ(db().recordingCalendarEvent(id)->title, "Review");

  const RecordingSidecar written = read();
  EXPECT_EQ(written.meetingPlatform, "meet");
  EXPECT_EQ(written.roster->participants[0].name, "Cy");
  EXPECT_EQ(written.calendarEvent->calendarItemID, "c2");
}

TEST_F(RecordingSidecarSyncTest, RestoreLeavesSidecarWithUnknownRosterUntouched) {
  for (const auto& [platform, source] : std::vector<std::pair<std::string, std::string>>{
           {"webex", "video"}, {"zoom", "transcript"}, {"Zoom", "video"}}) {
    const auto id = addCall("Call " + platform + source);
    const std::string original = "{\"schemaVersion\": 1, \"note\": \"" + platform + source + "\"}";
    touch(RecordingSidecar::url(audio("Call " + platform + source)), original);
    RecordingSidecar s = sidecarFor("x.mov");
    s.meetingPlatform = "meet";
    s.roster = sidecarRoster(platform, source);
    LogCapture log;
    db().restoreRecording(s, id, false);
    EXPECT_FALSE(db().meetingRoster(id).has_value()) << platform << source;
    EXPECT_EQ(contents(RecordingSidecar::url(audio("Call " + platform + source))), original);
    EXPECT_TRUE(log.contains("MeetingRoster", "Roster of recording " + std::to_string(id) +
                                                  " not restored: unknown platform or source"));
    EXPECT_EQ(text("SELECT meeting_platform FROM recordings WHERE id = " + std::to_string(id)), "meet");
  }
}

TEST_F(RecordingSidecarSyncTest, RestoreSkipsUnknownLinkKindButRestoresRoster) {
  const auto id = addCall();
  RecordingSidecar s = sidecarFor("Call.mov");
  s.calendarEvent = RecordingSidecar::CalendarEvent{"c", std::nullopt, dateAt(1), "t", std::nullopt, "[]",
                                                    std::nullopt, false, "zoom", "manual", dateAt(2)};
  s.roster = sidecarRoster("zoom", "video");
  db().restoreRecording(s, id, true);
  EXPECT_FALSE(db().recordingCalendarEvent(id).has_value());
  ASSERT_TRUE(db().meetingRoster(id).has_value());
  EXPECT_EQ(read().roster->participants[0].name, "Cy");
}

TEST_F(RecordingSidecarSyncTest, RestoreFailsForMissingRecordingOrClosedDatabase) {
  expectDatabaseError(DatabaseErrorCode::notFound, [&] { db().restoreRecording(sidecarFor("a.mov"), 999, false); });
  db().closeForTesting();
  expectDatabaseError(DatabaseErrorCode::initializationFailed,
                      [&] { db().restoreRecording(sidecarFor("a.mov"), 1, false); });
}

TEST_F(RecordingSidecarSyncTest, RenameMovesReplacesAndRewrites) {
  const auto id = addCall();
  db().syncRecordingSidecar(id);
  touch(RecordingSidecar::url(audio("Weekly")), "someone else's");
  fs::rename(audio(), audio("Weekly"));
  exec("UPDATE recordings SET file_url = '" + audio("Weekly").string() + "'");

  db().renameRecordingSidecar(id, audio(), audio("Weekly"));
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio())));
  EXPECT_EQ(read("Weekly").audioFileName, "Weekly.mov");
  EXPECT_EQ(read("Weekly").appName, "Zoom");
}

// The delete lands after the rename's row update but before its sidecar move: the delete looks
// for the sidecar at the new path, so the move must not put one there afterwards.
TEST_F(RecordingSidecarSyncTest, RenameAfterTheRecordingsDeleteLeavesNoSidecar) {
  const auto id = addCall();
  db().syncRecordingSidecar(id);
  fs::rename(audio(), audio("Weekly"));
  exec("UPDATE recordings SET file_url = '" + audio("Weekly").string() + "'");
  db().deleteRecording(id);

  db().renameRecordingSidecar(id, audio(), audio("Weekly"));
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio())));
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio("Weekly"))));
}

TEST_F(RecordingSidecarSyncTest, FailedRenameDeletesTheOldSidecar) {
  const auto id = addCall();
  db().syncRecordingSidecar(id);
  fs::create_directories(RecordingSidecar::url(audio("Weekly")) / "in the way");
  fs::rename(audio(), audio("Weekly"));
  exec("UPDATE recordings SET file_url = '" + audio("Weekly").string() + "'");
  LogCapture log;
  db().renameRecordingSidecar(id, audio(), audio("Weekly"));
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio())));
  EXPECT_EQ(log.countStartingWith("MeetingRoster", "Couldn't move the sidecar of recording " + std::to_string(id)), 1u);
}

}  // namespace
}  // namespace murmory::db::testing
