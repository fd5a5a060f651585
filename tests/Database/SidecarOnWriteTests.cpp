// Writes that change what a recording's sidecar carries rewrite it when asked, and only then.
#include <functional>
#include <set>
#include <thread>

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

namespace murmory::db::testing {
namespace {

// Operations that end with a sidecar rewrite call each other and other threads' operations; none
// may wait on the manager's own lock while holding it.
TEST_F(SidecarOnWriteTest, ConcurrentWritesRenamesAndDeletesFinish) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 4; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        touch(recordings() / (name + ".mov"));
        const auto id = db().saveRecording(name, dateAt(i), 1, recordings() / (name + ".mov"), 1, std::nullopt,
                                           std::nullopt, std::nullopt, true);
        db().saveMeetingRoster(id, {"zoom", "video", 1, {}, {}, {}}, true);
        db().updateTitle(id, "Shared title");
        db().setRecordingAudioLeadTime(id, 0.1 * i, true);
        if (i % 2 == 0) db().deleteRecording(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto left = db().getAllRecordings();
  EXPECT_EQ(left.size(), 8u);
  std::set<fs::path> files;
  for (const auto& recording : left) {
    EXPECT_TRUE(fs::exists(recording.fileURL)) << recording.fileURL;
    files.insert(recording.fileURL);
    auto result = RecordingSidecar::read(recording.fileURL);
    ASSERT_EQ(result.kind(), Kind::valid) << recording.fileURL;
    EXPECT_EQ(result.sidecar()->audioFileName, recording.fileURL.filename().string());
  }
  EXPECT_EQ(files.size(), left.size());  // no two recordings ended up on one file
}

}  // namespace
}  // namespace murmory::db::testing
