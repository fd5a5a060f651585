#include <gtest/gtest.h>

#include "Intelligence/VoiceProfiles/VoiceProfileBackfill.h"
#include "Platform/FakePowerState.h"
#include "VoiceLearnerFixture.h"
#include "VoiceTestSupport.h"

namespace murmory::ai {
namespace {

using testing::e0;
using testing::line;
using testing::trackSpec;
using Summary = VoiceProfileBackfill::Summary;

class VoiceProfileBackfillTest : public testing::VoiceLearnerTest {
 protected:
  void SetUp() override {
    VoiceLearnerTest::SetUp();
    defaults = std::make_unique<platform::UserDefaults>(temp_.path() / "config" / "settings.json");
  }

  std::shared_ptr<VoiceProfileBackfill> makeBackfill(std::string modelId = std::string(VoiceEmbedding::modelId)) {
    VoiceProfileBackfill::Dependencies d;
    d.database = database;
    d.learner = learner;
    d.isAllowed = [this] { return allowed.load(); };
    d.modelsReady = [this] {
      ++modelsReadyCalls;
      return modelsReady.load();
    };
    d.canRun = [this]() -> asio::awaitable<bool> {
      ++canRunCalls;
      co_return canRunAnswer.load();
    };
    d.userNames = [this] { return userNames; };
    d.defaults = defaults.get();
    d.modelId = std::move(modelId);
    d.retryInterval = 0.001;
    return VoiceProfileBackfill::make(context.get_executor(), d);
  }
  // A transcribed recording with the user speaking alone on the microphone and one unnamed
  // remote voice on the call.
  std::int64_t pastCall(const std::string& title) {
    auto id = recording(title);
    std::vector<db::DatabaseManager::TranscriptSegment> lines;
    for (int i = 0; i < 5; ++i) lines.push_back(line(100 + i * 10.0, 100 + i * 10.0 + 5, "Speaker 1", "remote_0"));
    transcript(id, lines);
    auto levels = micLevels();
    for (std::size_t i = 100; i < 200; ++i) levels.microphoneDB[i] = -1000, levels.systemDB[i] = 0;
    reader->set(pathOf(id), trackSpec(levels, {{0, 0, 60}}));
    return id;
  }
  std::string name(std::int64_t id) { return pathOf(id).filename().string(); }
  int opens(std::int64_t id) {
    int n = 0;
    for (const auto& e : reader->journal()) n += e == "open:" + name(id);
    return n;
  }

  const std::string model{VoiceEmbedding::modelId};
  std::unique_ptr<platform::UserDefaults> defaults;
  std::atomic<bool> modelsReady{true};
  std::atomic<bool> canRunAnswer{true};
  std::atomic<int> modelsReadyCalls{0}, canRunCalls{0};
};

TEST(VoiceProfileBackfillGate, SystemAllowsWork) {
  struct Case {
    bool lowPower;
    platform::ThermalState thermal;
    bool expected;
  };
  const Case cases[] = {{false, platform::ThermalState::nominal, true}, {false, platform::ThermalState::fair, true},
                        {false, platform::ThermalState::serious, false}, {false, platform::ThermalState::critical, false},
                        {true, platform::ThermalState::nominal, false}};
  for (const auto& c : cases) {
    platform::FakePowerState power;
    power.lowPower = c.lowPower;
    power.thermal = c.thermal;
    EXPECT_EQ(VoiceProfileBackfill::systemAllowsWork(power), c.expected);
  }
}

TEST_F(VoiceProfileBackfillTest, EmptyLibraryFinishesEveryPhase) {
  testing::LogCapture log;
  EXPECT_EQ(run(makeBackfill()->run()), (Summary{0, 0, 0, true}));
  EXPECT_TRUE(defaults->boolean(VoiceProfileBackfill::doneKey(model)));
  EXPECT_TRUE(defaults->boolean(VoiceProfileBackfill::voiceprintsDoneKey(model)));
  EXPECT_FALSE(defaults->contains(VoiceProfileBackfill::selfCursorKey(model)));
  EXPECT_FALSE(defaults->contains(VoiceProfileBackfill::rosterCursorKey(model)));
  EXPECT_FALSE(defaults->contains(VoiceProfileBackfill::voiceprintCursorKey(model)));
  EXPECT_TRUE(log.mentions("Voice backfill: self profile has 0 samples after 0 recordings"));
  EXPECT_TRUE(log.mentions("Voice backfill: learning done (0 recordings for the self profile, 0 rosters)"));
  EXPECT_TRUE(log.mentions("Voice backfill: voiceprints done (0 recordings)"));
  // Both markers set: nothing is consulted.
  modelsReady = false;
  modelsReadyCalls = 0;
  EXPECT_EQ(run(makeBackfill()->run()), (Summary{0, 0, 0, true}));
  EXPECT_EQ(modelsReadyCalls.load(), 0);
}

TEST_F(VoiceProfileBackfillTest, WaitsForModelsAndAccessWithoutWriting) {
  testing::LogCapture log;
  pastCall("One");
  modelsReady = false;
  EXPECT_EQ(run(makeBackfill()->run()), Summary{});
  modelsReady = true;
  allowed = false;
  EXPECT_EQ(run(makeBackfill()->run()), Summary{});
  EXPECT_TRUE(log.mentions("Voice backfill: waiting for the speaker models or access"));
  EXPECT_FALSE(defaults->contains(VoiceProfileBackfill::selfCursorKey(model)));
  EXPECT_FALSE(defaults->contains(VoiceProfileBackfill::doneKey(model)));
}

TEST_F(VoiceProfileBackfillTest, LearnsNewestFirstAndStoresVoiceprints) {
  auto older = pastCall("Older"), newer = pastCall("Newer");
  auto summary = run(makeBackfill()->run());
  EXPECT_EQ(summary, (Summary{2, 0, 2, true}));
  auto journal = reader->journal();
  auto first = std::find(journal.begin(), journal.end(), "open:" + name(newer));
  auto second = std::find(journal.begin(), journal.end(), "open:" + name(older));
  EXPECT_LT(first, second);
  EXPECT_EQ(database->recordingIdsWithVoiceClusters(model), (std::set<std::int64_t>{older, newer}));
  ASSERT_TRUE(database->selfVoiceProfile());
  EXPECT_EQ(database->voiceSamples(database->selfVoiceProfile()->id).size(), 2u);
}

// Progress survives: a run stopped while waiting keeps the cursor of the last finished recording
// and the next run starts after it.
TEST_F(VoiceProfileBackfillTest, ResumesAfterTheLastFinishedRecording) {
  auto a = pastCall("A"), b = pastCall("B"), c = pastCall("C");
  auto backfill = makeBackfill();
  // Free for the first recording only; then busy until cancelled.
  auto first = asio::co_spawn(context, backfill->run(), asio::use_future);
  ASSERT_TRUE(reader->waitFor("close:" + name(c)));
  canRunAnswer = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int seen = canRunCalls.load();
  while (canRunCalls.load() < seen + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  backfill->cancel();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto stopped = first.get();
  EXPECT_FALSE(stopped.finished);
  EXPECT_LE(stopped.selfRecordings, 2);
  auto cursor = defaults->integer(VoiceProfileBackfill::selfCursorKey(model));
  EXPECT_TRUE(cursor == c || cursor == b) << cursor;
  canRunAnswer = true;
  auto second = run(makeBackfill()->run());
  EXPECT_TRUE(second.finished);
  EXPECT_EQ(opens(c), 2);  // once for the self phase of the first run, once for its voiceprints
  EXPECT_EQ(stopped.selfRecordings + second.selfRecordings, 3);
  (void)a;
}

TEST_F(VoiceProfileBackfillTest, CursorsPickPendingRecordings) {
  auto r1 = pastCall("R1"), r2 = pastCall("R2"), r3 = pastCall("R3");
  // Learning done; voiceprints resume after r2: only r1 is visited.
  defaults->setBoolean(VoiceProfileBackfill::doneKey(model), true);
  defaults->setInteger(VoiceProfileBackfill::voiceprintCursorKey(model), r2);
  auto summary = run(makeBackfill()->run());
  EXPECT_EQ(summary, (Summary{0, 0, 1, true}));
  EXPECT_EQ(opens(r1), 1);
  EXPECT_EQ(opens(r2) + opens(r3), 0);
}

TEST_F(VoiceProfileBackfillTest, OddCursorsStartOverAndWholeNumbersCount) {
  auto r1 = pastCall("R1"), r2 = pastCall("R2");
  defaults->setBoolean(VoiceProfileBackfill::doneKey(model), true);
  struct Case {
    nlohmann::json cursor;
    int visits;
  };
  const Case cases[] = {{"text", 2}, {0, 2}, {1e300, 2}, {2.5, 2}, {static_cast<double>(r2), 1}};
  for (const auto& c : cases) {
    database->replaceVoiceClusters(r1, {}, platform::Date{});
    database->replaceVoiceClusters(r2, {}, platform::Date{});
    defaults->remove(VoiceProfileBackfill::voiceprintsDoneKey(model));
    defaults->setValue(VoiceProfileBackfill::voiceprintCursorKey(model), c.cursor);
    auto summary = run(makeBackfill()->run());
    EXPECT_EQ(summary.voiceprintRecordings, c.visits) << c.cursor.dump();
  }
}

TEST_F(VoiceProfileBackfillTest, FullSelfProfileEndsTheSelfPhaseAtOnce) {
  auto id = pastCall("One");
  auto self = database->upsertSelfVoiceProfile("Robin Vale", "robin vale", platform::Date{});
  for (int i = 0; i < 10; ++i) {
    auto other = recording("Old" + std::to_string(i));
    database->addVoiceSample(self, other, VoiceEmbedding::encode(e0()), 20,
                             db::DatabaseManager::VoiceSampleSource::micSelf, std::nullopt, model, 10,
                             VoiceSampleTrack::mic, std::nullopt, platform::Date{});
  }
  auto summary = run(makeBackfill()->run());
  EXPECT_EQ(summary.selfRecordings, 0);
  EXPECT_TRUE(summary.finished);
  (void)id;
}

TEST_F(VoiceProfileBackfillTest, NewModelDropsTheOldModelsVoiceprints) {
  testing::LogCapture log;
  auto id = pastCall("One");
  database->replaceVoiceClusters(id, {{id, "remote_0", VoiceSampleTrack::call, VoiceEmbedding::encode(e0()), 20,
                                       "old-model", db::DatabaseManager::VoiceClusterKind::diarizer}},
                                 platform::Date{});
  defaults->setBoolean(VoiceProfileBackfill::doneKey("old-model"), true);
  defaults->setBoolean(VoiceProfileBackfill::voiceprintsDoneKey("old-model"), true);
  auto summary = run(makeBackfill()->run());
  EXPECT_TRUE(summary.finished);
  EXPECT_TRUE(log.mentions("Voice backfill: dropped 1 voiceprints of another model"));
  EXPECT_TRUE(database->voiceClusters("old-model").empty());
  EXPECT_EQ(database->recordingIdsWithVoiceClusters(model), (std::set<std::int64_t>{id}));
}

// An unmounted recordings folder used to mark every recording passed for good: now the run stops
// unfinished and keeps its cursor.
TEST_F(VoiceProfileBackfillTest, MissingRecordingsFolderStopsUnfinished) {
  pastCall("One");
  std::filesystem::rename(recordingsFolder(), temp_.path() / "unmounted");
  auto summary = run(makeBackfill()->run());
  EXPECT_FALSE(summary.finished);
  EXPECT_FALSE(defaults->contains(VoiceProfileBackfill::selfCursorKey(model)));
  EXPECT_FALSE(defaults->contains(VoiceProfileBackfill::doneKey(model)));
  // A missing file in a present folder is passed over.
  std::filesystem::rename(temp_.path() / "unmounted", recordingsFolder());
  auto gone = pastCall("Gone");
  std::filesystem::remove(pathOf(gone));
  auto again = run(makeBackfill()->run());
  EXPECT_TRUE(again.finished);
  EXPECT_EQ(opens(gone), 0);
}

// A negative or NaN retry interval is no pause, never an integer conversion of a bad double.
TEST_F(VoiceProfileBackfillTest, OddRetryIntervalsAreClamped) {
  for (double interval : {-1.0, std::nan("")}) {
    auto d = VoiceProfileBackfill::Dependencies{};
    d.database = database;
    d.learner = learner;
    d.isAllowed = [] { return true; };
    d.modelsReady = [] { return true; };
    auto calls = std::make_shared<std::atomic<int>>(0);
    d.canRun = [calls]() -> asio::awaitable<bool> { co_return ++*calls > 3; };
    d.userNames = [] { return std::vector<std::string>{}; };
    d.defaults = defaults.get();
    d.modelId = "model-" + std::to_string(interval);
    d.retryInterval = interval;
    pastCall("Call");
    auto summary = run(VoiceProfileBackfill::make(context.get_executor(), d)->run());
    EXPECT_TRUE(summary.finished) << interval;
    EXPECT_GT(calls->load(), 3);
  }
}

TEST_F(VoiceProfileBackfillTest, SwitchedOffWhileWaitingQueuesNothing) {
  pastCall("One");
  allowed = true;
  canRunAnswer = false;
  auto backfill = makeBackfill();
  auto future = asio::co_spawn(context, backfill->run(), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (canRunCalls.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  allowed = false;
  canRunAnswer = true;
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(future.get().finished);
  EXPECT_TRUE(reader->journal().empty());
}

}  // namespace
}  // namespace murmory::ai
