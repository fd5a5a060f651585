// The roster bridge over fakes: which roster a recording gets and what is stored afterwards.
#include <gtest/gtest.h>

#include "App/Coordinator/MeetingRosterAppBridge.h"
#include "App/RecordingFakes.h"
#include "Platform/RecordingFiles.h"
#include "support/MeetingVideos.h"
#include "support/TempFolder.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::testing {
namespace {

using ai::MeetingPlatform;
using ai::MeetingRosterTimeline;

class FakeRosterStore : public RosterStore {
 public:
  std::optional<db::MeetingRosterRecord> meetingRoster(std::int64_t) override {
    if (readFails) throw std::runtime_error("locked");
    return stored;
  }
  void saveMeetingRoster(std::int64_t, const db::MeetingRosterRecord& record) override {
    if (saveFails) throw std::runtime_error("full");
    stored = record;
    ++saves;
  }
  void deleteMeetingRoster(std::int64_t) override {
    stored.reset();
    ++deletes;
  }
  db::RecordingMeetingInfo recordingMeetingInfo(std::int64_t) override {
    if (infoFails) throw std::runtime_error("locked");
    return info;
  }
  void setRecordingMeetingPlatform(std::int64_t, const std::string& platform) override { info.meetingPlatform = platform; }
  std::optional<db::MeetingRosterRecord> stored;
  db::RecordingMeetingInfo info;
  bool readFails = false, saveFails = false, infoFails = false;
  int saves = 0, deletes = 0;
};

class FixedInspector : public ai::VideoFileInspecting {
 public:
  ai::VideoFileState state(const std::filesystem::path&) const override { return {kind, {}, 0}; }
  void startDownload(const std::filesystem::path&) const override {}
  ai::VideoFileState::Kind kind = ai::VideoFileState::Kind::local;
};

MeetingRosterTimeline roster(MeetingPlatform platform, MeetingRosterTimeline::Source source,
                             std::vector<std::string> names) {
  MeetingRosterTimeline t;
  t.platform = platform;
  t.source = source;
  for (auto& n : names) t.participants.push_back({.name = n});
  t.coverage = 0.5;
  return t;
}

class RosterBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::mainContext().restart(); }
  std::optional<MeetingRosterTimeline> read() {
    MeetingRosterAppBridge::Environment env;
    env.store = store;
    env.inspector = inspector;
    env.analyze = [this](std::filesystem::path, std::vector<MeetingPlatform> platforms,
                         double lead) -> asio::awaitable<std::vector<std::optional<MeetingRosterTimeline>>> {
      ++passes;
      leads.push_back(lead);
      std::vector<std::optional<MeetingRosterTimeline>> answers;
      for (auto p : platforms) {
        tried.push_back(p);
        auto it = readings.find(p);
        if (it == readings.end()) {
          answers.emplace_back();
          continue;
        }
        if (!it->second) throw std::runtime_error("decoder");  // a pass fails as a whole
        answers.push_back(*it->second);
      }
      co_return answers;
    };
    env.userNames = [] { return std::vector<std::string>{"Robin Vale"}; };
    env.cleanTeamsName = cleanTeamsName;
    std::optional<MeetingRosterTimeline> answer;
    const std::filesystem::path audio = "/rec/call.mov";
    run([&]() -> asio::awaitable<void> { answer = co_await MeetingRosterAppBridge::readRoster(9, audio, env); });
    return answer;
  }
  std::function<std::string(const std::string&)> cleanTeamsName = [](const std::string& n) {
    auto at = n.find(" (Guest)");
    return at == std::string::npos ? n : n.substr(0, at);
  };
  std::shared_ptr<FakeRosterStore> store = std::make_shared<FakeRosterStore>();
  std::shared_ptr<FixedInspector> inspector = std::make_shared<FixedInspector>();
  // A platform's reading: a timeline, or none (std::nullopt inside) for a throwing analysis.
  std::map<MeetingPlatform, std::optional<MeetingRosterTimeline>> readings;
  std::vector<MeetingPlatform> tried;
  int passes = 0;  // calls of the analysis, each one pass over the video
  std::vector<double> leads;
  murmory::testing::LogCapture logs;
};

TEST_F(RosterBridgeTest, AStoredLiveRosterWinsAndOnlyTeamsNamesAreRepaired) {
  store->stored = roster(MeetingPlatform::zoom, MeetingRosterTimeline::Source::accessibility, {"Ann (Guest)"}).databaseRecord();
  EXPECT_EQ(read()->participants[0].name, "Ann (Guest)");
  EXPECT_TRUE(tried.empty());
  EXPECT_EQ(store->saves, 0);
  store->stored = roster(MeetingPlatform::teams, MeetingRosterTimeline::Source::accessibility, {"Ann (Guest)"}).databaseRecord();
  EXPECT_EQ(read()->participants[0].name, "Ann");
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(read()->participants[0].name, "Ann");  // nothing left to repair: no write
  EXPECT_EQ(store->saves, 1);
}

TEST_F(RosterBridgeTest, TheShippedSelectorTableCleansStoredTeamsNamesOfTheirTileChips) {
  cleanTeamsName = MeetingRosterAppBridge::bundledTeamsNameCleaner();
  ASSERT_TRUE(cleanTeamsName) << "the table beside the library";
  store->stored = roster(MeetingPlatform::teams, MeetingRosterTimeline::Source::accessibility,
                         {"Ann Lee, Muted, Video on", "Lima, Ana"})
                      .databaseRecord();
  auto answer = read();
  ASSERT_EQ(answer->participants.size(), 2u);
  EXPECT_EQ(answer->participants[0].name, "Ann Lee");
  EXPECT_EQ(answer->participants[1].name, "Lima, Ana");
  EXPECT_EQ(store->saves, 1);
}

TEST_F(RosterBridgeTest, AKnownPlatformIsReadAgainMarkedAndStoredOrItsOldVideoRosterRemoved) {
  store->info = {"zoom", std::nullopt};
  store->stored = roster(MeetingPlatform::zoom, MeetingRosterTimeline::Source::video, {"Old"}).databaseRecord();
  readings[MeetingPlatform::zoom] = roster(MeetingPlatform::zoom, MeetingRosterTimeline::Source::video, {"Robin Vale", "Bo"});
  auto answer = read();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->participants[0].isSelf);
  EXPECT_EQ(leads, std::vector<double>{0});
  EXPECT_EQ(store->stored, answer->databaseRecord());
  readings.clear();  // nothing read now
  EXPECT_FALSE(read());
  EXPECT_EQ(store->deletes, 1);
  EXPECT_TRUE(logs.contains("MeetingRoster", "Removed the stored video roster of recording 9"));
}

TEST_F(RosterBridgeTest, AFailingKnownPlatformReadingKeepsTheStoredVideoRoster) {
  store->info = {"teams", 1.5};
  auto old = roster(MeetingPlatform::teams, MeetingRosterTimeline::Source::video, {"Old"});
  store->stored = old.databaseRecord();
  readings[MeetingPlatform::teams] = std::nullopt;
  EXPECT_EQ(read(), old);
  EXPECT_EQ(leads, std::vector<double>{1.5});
  EXPECT_EQ(store->deletes, 0);
}

TEST_F(RosterBridgeTest, AnUnknownPlatformIsFoundInOnePassOverTheVideoForEveryPlatform) {
  const std::vector<MeetingPlatform> every(ai::allMeetingPlatforms.begin(), ai::allMeetingPlatforms.end());
  store->info = {"Zoom", std::nullopt};  // not a raw value: unknown
  readings[MeetingPlatform::zoom] = roster(MeetingPlatform::zoom, MeetingRosterTimeline::Source::video, {});
  readings[MeetingPlatform::teams] = roster(MeetingPlatform::teams, MeetingRosterTimeline::Source::video, {"A", "B"});
  auto answer = read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->platform, MeetingPlatform::teams);
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(tried, every);
  EXPECT_EQ(store->info.meetingPlatform, "teams");
  // A failing store answers the stored roster.
  tried.clear();
  passes = 0;
  store->stored.reset();
  store->info = {std::nullopt, std::nullopt};
  store->saveFails = true;
  EXPECT_FALSE(read());
  EXPECT_EQ(passes, 1);
}

TEST_F(RosterBridgeTest, AnUnknownPlatformGoesToTheFirstPlatformWhoseLayoutShowsPeople) {
  struct Case {
    const char* name;
    std::map<MeetingPlatform, std::vector<std::string>> people;  // a platform's reading, none when absent
    std::optional<MeetingPlatform> expected;
  };
  const Case cases[] = {
      {"zoom and meet", {{MeetingPlatform::zoom, {"A"}}, {MeetingPlatform::meet, {"B", "C"}}}, MeetingPlatform::zoom},
      {"teams and meet", {{MeetingPlatform::teams, {"A"}}, {MeetingPlatform::meet, {"B"}}}, MeetingPlatform::teams},
      {"meet alone", {{MeetingPlatform::zoom, {}}, {MeetingPlatform::meet, {"B"}}}, MeetingPlatform::meet},
      {"nobody", {{MeetingPlatform::zoom, {}}, {MeetingPlatform::teams, {}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    readings.clear();
    passes = 0;
    store->stored.reset();
    store->info = {std::nullopt, std::nullopt};
    for (const auto& [p, names] : c.people) readings[p] = roster(p, MeetingRosterTimeline::Source::video, names);
    auto answer = read();
    EXPECT_EQ(passes, 1);
    ASSERT_EQ(answer.has_value(), c.expected.has_value());
    if (!c.expected) {
      EXPECT_FALSE(store->info.meetingPlatform);
      continue;
    }
    EXPECT_EQ(answer->platform, *c.expected);
    EXPECT_EQ(store->info.meetingPlatform, std::string(ai::rawValue(*c.expected)));
  }
  // A pass that fails keeps what is stored and tells it once.
  readings.clear();
  readings[MeetingPlatform::meet] = std::nullopt;
  auto old = roster(MeetingPlatform::meet, MeetingRosterTimeline::Source::video, {"Old"});
  store->stored = old.databaseRecord();
  store->info = {std::nullopt, std::nullopt};
  EXPECT_EQ(read(), old);
  EXPECT_EQ(logs.countStartingWith("MeetingRoster", "Reading the roster from video failed for recording 9"), 1u);
}

TEST_F(RosterBridgeTest, NoReadableVideoOrStoreAnswersWhatIsStored) {
  struct Case {
    const char* name;
    ai::VideoFileState::Kind kind;
    bool readFails;
    bool infoFails;
    bool expectStored;
  };
  const Case cases[] = {{"waiting for its mux", ai::VideoFileState::Kind::muxPending, false, false, true},
                        {"missing", ai::VideoFileState::Kind::missing, false, false, true},
                        {"unreadable store", ai::VideoFileState::Kind::local, true, false, false},
                        {"unreadable meeting", ai::VideoFileState::Kind::local, false, true, true}};
  auto old = roster(MeetingPlatform::meet, MeetingRosterTimeline::Source::video, {"Old"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->stored = old.databaseRecord();
    store->info = {"meet", std::nullopt};
    store->readFails = c.readFails;
    store->infoFails = c.infoFails;
    inspector->kind = c.kind;
    auto answer = read();
    EXPECT_EQ(answer.has_value(), c.expectStored);
    EXPECT_TRUE(tried.empty());
  }
}

TEST_F(RosterBridgeTest, TheLiveAnalyzerFindsAZoomRosterInADrawnVideoAndStoresItsPlatform) {
  murmory::testing::TempFolder folder;
  const auto audio = folder / "call.m4a";
  ASSERT_TRUE(murmory::testing::makeZoomStyleCall(platform::recordingVideoFile(audio)));
  store->info = {std::nullopt, std::nullopt};
  MeetingRosterAppBridge::Environment env;
  env.store = store;
  env.userNames = [] { return std::vector<std::string>{"Ann Lee"}; };
  std::optional<MeetingRosterTimeline> answer;
  run([&]() -> asio::awaitable<void> { answer = co_await MeetingRosterAppBridge::readRoster(9, audio, env); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->platform, MeetingPlatform::zoom);
  EXPECT_EQ(answer->source, MeetingRosterTimeline::Source::video);
  std::vector<std::string> people;
  for (const auto& p : answer->participants) people.push_back(p.name + (p.isSelf ? " (self)" : ""));
  std::sort(people.begin(), people.end());
  EXPECT_EQ(people, (std::vector<std::string>{"Ann Lee (self)", "Bob Ray"}));
  EXPECT_EQ(store->info.meetingPlatform, "zoom");
  EXPECT_EQ(store->stored, answer->databaseRecord());
}

}  // namespace
}  // namespace murmory::app::testing
