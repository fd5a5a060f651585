// Writes that change what a recording's sidecar carries rewrite it when asked, and only then.
#include <functional>

#include "Database/RecordingSidecar.h"
#include "DatabaseTestSupport.h"
#include "Platform/FileUtil.h"

namespace murmory::db::testing {
namespace {

namespace fs = std::filesystem;
using Kind = RecordingSidecar::ReadResult::Kind;

class SidecarOnWriteTest : public DatabaseTest {
 protected:
  fs::path audio() const { return recordings() / "Call.mov"; }
  std::int64_t addCall(bool syncSidecar) {
    touch(audio());
    return db().saveRecording("Call", dateAt(1'700'000'000), 60, audio(), 1, std::string("Zoom"), std::nullopt,
                              std::nullopt, syncSidecar);
  }
  std::optional<RecordingSidecar> sidecar() {
    auto result = RecordingSidecar::read(audio());
    if (result.kind() != Kind::valid) return std::nullopt;
    return result.sidecar();
  }
};

TEST_F(SidecarOnWriteTest, SavingARecordingWritesItsSidecarOnlyWhenAsked) {
  addCall(false);
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio())));
  fs::remove(audio());
  addCall(true);
  auto written = sidecar();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->audioFileName, "Call.mov");
  EXPECT_EQ(written->appName, std::optional<std::string>("Zoom"));
}

TEST_F(SidecarOnWriteTest, StoreWritesRewriteTheSidecarWhenAsked) {
  const auto id = addCall(true);
  Manager::RecordingCalendarEvent event;
  event.calendarItemID = "item";
  event.title = "Call";
  event.platform = "zoom";
  const Manager::MeetingRosterRecord roster{"zoom", "video", 0.5, {{"Ann", "host", false, false, 0, 1}}, {}, {}};

  struct Step {
    const char* name;
    std::function<void(bool sync)> write;
    std::function<bool(const RecordingSidecar&)> shows;
  };
  const Step steps[] = {
      {"platform", [&](bool sync) { db().setRecordingMeetingPlatform(id, std::string("teams"), sync); },
       [](const RecordingSidecar& s) { return s.meetingPlatform == std::optional<std::string>("teams"); }},
      {"lead time", [&](bool sync) { db().setRecordingAudioLeadTime(id, 0.5, sync); },
       [](const RecordingSidecar& s) { return s.audioLeadTime == std::optional<double>(0.5); }},
      {"roster", [&](bool sync) { db().saveMeetingRoster(id, roster, sync); },
       [](const RecordingSidecar& s) { return s.roster && s.roster->participants.size() == 1; }},
      {"calendar", [&](bool sync) { db().saveRecordingCalendarEvent(id, event, sync); },
       [](const RecordingSidecar& s) { return s.calendarEvent && s.calendarEvent->calendarItemID == "item"; }},
      {"roster deleted", [&](bool sync) { db().deleteMeetingRoster(id, sync); },
       [](const RecordingSidecar& s) { return !s.roster; }},
      {"calendar deleted", [&](bool sync) { db().deleteRecordingCalendarEvent(id, sync); },
       [](const RecordingSidecar& s) { return !s.calendarEvent; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.write(false);
    ASSERT_TRUE(sidecar());
    EXPECT_FALSE(step.shows(*sidecar()));
    step.write(true);
    EXPECT_TRUE(step.shows(*sidecar()));
  }
}

TEST_F(SidecarOnWriteTest, WritesThatStoreNothingLeaveTheSidecarAlone) {
  const auto id = addCall(true);
  const auto before = platform::readFile(RecordingSidecar::url(audio()));
  db().setRecordingAudioLeadTime(id, NAN, true);
  db().setRecordingMeetingPlatform(id, std::nullopt, true);
  EXPECT_EQ(platform::readFile(RecordingSidecar::url(audio())), before);
}

TEST_F(SidecarOnWriteTest, TitleChangeMovesTheSidecarWithTheAudioFile) {
  const auto id = addCall(true);
  db().updateTitle(id, "Planning");
  const auto renamed = recordings() / "Planning.mov";
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio())));
  auto result = RecordingSidecar::read(renamed);
  ASSERT_EQ(result.kind(), Kind::valid);
  EXPECT_EQ(result.sidecar()->audioFileName, "Planning.mov");
}

}  // namespace
}  // namespace murmory::db::testing
