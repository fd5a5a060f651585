#include <gtest/gtest.h>

#include "Intelligence/VoiceProfiles/VoiceProfileRelabeler.h"
#include "VoiceLearnerFixture.h"
#include "VoiceTestSupport.h"

namespace murmory::ai {
namespace {

using testing::e0;
using testing::line;
using Summary = VoiceProfileRelabeler::RunSummary;

class VoiceProfileRelabelerTest : public testing::VoiceLearnerTest {
 protected:
  void SetUp() override {
    VoiceLearnerTest::SetUp();
    defaults = std::make_unique<platform::UserDefaults>(temp_.path() / "config" / "settings.json");
    speakersToken = center->addObserver(std::string(db::DatabaseManager::transcriptSpeakersDidChange),
                                        [this](const platform::Notification& n) {
                                          std::lock_guard<std::mutex> guard(mutex);
                                          speakersChanged.push_back(n.integer("recordingId").value_or(-1));
                                        });
    statusToken = center->addObserver(std::string(VoiceProfileEvents::voiceRelabelStatusDidChange),
                                      [this](const platform::Notification&) { ++statusPosts; });
  }

  std::shared_ptr<VoiceProfileRelabeler> makeRelabeler(VoiceProfileConfiguration configuration =
                                                           VoiceProfileConfiguration::standard) {
    VoiceProfileRelabeler::Dependencies d;
    d.database = database;
    d.learner = learner;
    d.isAllowed = [this] { return allowed.load(); };
    d.canRun = [this]() -> asio::awaitable<bool> {
      ++canRunCalls;
      co_return true;
    };
    d.isBusy = [this](std::int64_t id) -> asio::awaitable<bool> {
      std::lock_guard<std::mutex> guard(mutex);
      if (unknowable.contains(id)) throw std::runtime_error("the processing queue is unreadable");
      co_return busy.contains(id);
    };
    d.userNames = [this] { return userNames; };
    d.defaults = defaults.get();
    d.configuration = configuration;
    d.center = center.get();
    d.retryInterval = 0.001;
    return VoiceProfileRelabeler::make(context.get_executor(), d);
  }

  // A transcribed recording whose one unnamed voice matches Ana's profile.
  std::int64_t anaCall(bool withVoice = true) {
    auto id = recording();
    transcript(id, {line(0, 5, "Speaker 1", "remote_0"), line(5, 9, "Speaker 1", "remote_0")});
    if (withVoice)
      database->replaceVoiceClusters(id, {{id, "remote_0", VoiceSampleTrack::call, VoiceEmbedding::encode(e0()), 30,
                                           std::string(VoiceEmbedding::modelId),
                                           db::DatabaseManager::VoiceClusterKind::diarizer}},
                                     platform::Date{});
    return id;
  }
  void anaProfile() { profileWithSample("Ana", "ana", recording(), e0()); }
  std::vector<std::int64_t> changedRecordings() {
    settle();
    std::lock_guard<std::mutex> guard(mutex);
    return speakersChanged;
  }
  std::string speakerOf(std::int64_t id) { return database->getSegments(database->getTranscript(id)->id)[0].speaker; }

  std::unique_ptr<platform::UserDefaults> defaults;
  platform::ObserverToken speakersToken, statusToken;
  std::mutex mutex;
  std::vector<std::int64_t> speakersChanged;
  std::set<std::int64_t> busy;
  std::set<std::int64_t> unknowable;  // whether these are busy can't be told
  std::atomic<int> statusPosts{0}, canRunCalls{0};
};

TEST(VoiceProfileRelabelerSummary, JsonRoundTripAndStrictReads) {
  Summary summary{platform::dateFromSecondsSince1970(978307200.0 + 12.5), 4, 2, 7, "RUN", 0, 1};
  auto json = summary.toJSON();
  EXPECT_DOUBLE_EQ(json["finishedAt"].get<double>(), 12.5);
  EXPECT_EQ(Summary::fromJSON(json), summary);
  auto noRun = summary;
  noRun.runId.reset();
  EXPECT_FALSE(noRun.toJSON().contains("runId"));
  EXPECT_EQ(Summary::fromJSON(noRun.toJSON()), noRun);
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> damage;
  };
  const Case cases[] = {
      {"missing heldBack", [](auto& j) { j.erase("heldBack"); }},
      {"text count", [](auto& j) { j["linesChanged"] = "7"; }},
      {"fractional count", [](auto& j) { j["linesChanged"] = 7.5; }},
      {"count past the 64-bit range", [](auto& j) { j["linesChanged"] = 1e300; }},
      {"runId not text", [](auto& j) { j["runId"] = 3; }},
      {"no finishedAt", [](auto& j) { j.erase("finishedAt"); }},
  };
  for (const auto& c : cases) {
    auto damaged = json;
    c.damage(damaged);
    EXPECT_FALSE(Summary::fromJSON(damaged)) << c.what;
  }
  auto whole = json;
  whole["linesChanged"] = 7.0;
  EXPECT_EQ(Summary::fromJSON(whole)->linesChanged, 7);
}

TEST_F(VoiceProfileRelabelerTest, NoTranscribedRecordingsStoresAnEmptyRun) {
  testing::LogCapture log;
  auto relabeler = makeRelabeler();
  defaults->setInteger(std::string(VoiceProfileRelabeler::pendingKey), 4);
  auto summary = run(relabeler->run(false));
  EXPECT_EQ(summary.recordingsChecked, 0);
  EXPECT_FALSE(summary.runId);
  EXPECT_TRUE(log.mentions("Voice relabel: checked 0 recordings, changed 0 lines in 0, 0 busy"));
  auto status = relabeler->status();
  ASSERT_TRUE(status.lastRun);
  auto stored = *status.lastRun;
  EXPECT_LT(std::chrono::abs(stored.finishedAt - summary.finishedAt), std::chrono::milliseconds(1));
  stored.finishedAt = summary.finishedAt;  // kept as seconds in JSON: sub-microsecond digits go
  EXPECT_EQ(stored, summary);
  EXPECT_FALSE(status.pendingRecordings);
  settle();
  EXPECT_EQ(statusPosts.load(), 1);
}

TEST_F(VoiceProfileRelabelerTest, TwentyRunTwentyOneWaitForTheUserThenAForcedRunWritesAll) {
  anaProfile();
  // Ana's profile names one voice per recording; each recording is a separate relabel target.
  for (int i = 0; i < 20; ++i) anaCall();
  auto relabeler = makeRelabeler();
  auto twenty = run(relabeler->run(false));
  EXPECT_EQ(twenty.recordingsChanged, 20);
  EXPECT_EQ(twenty.linesChanged, 40);
  ASSERT_TRUE(twenty.runId);
  EXPECT_EQ(twenty.runId->size(), 36u);
  run(relabeler->undoLastRun());
  auto extra = anaCall();
  testing::LogCapture log;
  auto held = run(relabeler->run(false));
  EXPECT_EQ(held.heldBack, 21);
  EXPECT_EQ(held.linesChanged, 0);
  EXPECT_EQ(speakerOf(extra), "Speaker 1");
  EXPECT_EQ(relabeler->status().pendingRecordings, 21);
  EXPECT_FALSE(relabeler->status().lastRun->runId);  // the stored run (the undone one) is unchanged
  EXPECT_TRUE(log.mentions("Voice relabel: 21 recordings would change, over the cap of 20; waiting for the user"));
  auto forced = run(relabeler->run(true));
  EXPECT_EQ(forced.recordingsChanged, 21);
  EXPECT_EQ(speakerOf(extra), "Ana");
  EXPECT_FALSE(relabeler->status().pendingRecordings);
  EXPECT_EQ(relabeler->status().lastRun->runId, forced.runId);
}

TEST_F(VoiceProfileRelabelerTest, UndoPostsInAscendingOrderAndKeepsTheEarlierRunId) {
  anaProfile();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(anaCall(i == 2 || i == 6));
  auto relabeler = makeRelabeler();
  auto first = run(relabeler->run(false));
  EXPECT_EQ(first.recordingsChanged, 2);
  EXPECT_EQ(changedRecordings(), (std::vector<std::int64_t>{ids[6], ids[2]}));  // highest first
  // A run that changes nothing keeps the earlier run id.
  auto second = run(relabeler->run(false));
  EXPECT_EQ(second.linesChanged, 0);
  EXPECT_EQ(relabeler->status().lastRun->runId, first.runId);
  {
    std::lock_guard<std::mutex> guard(mutex);
    speakersChanged.clear();
  }
  EXPECT_EQ(run(relabeler->undoLastRun()), 4);
  EXPECT_EQ(changedRecordings(), (std::vector<std::int64_t>{ids[2], ids[6]}));
  EXPECT_EQ(speakerOf(ids[6]), "Speaker 1");
  EXPECT_EQ(run(relabeler->undoLastRun()), 0);
  EXPECT_EQ(relabeler->status().lastRun->linesChanged, 0);
}

// A recording being worked on keeps its lines, and so does one whose busy check fails: not knowing
// is no licence to rewrite it, and the failure is said.
TEST_F(VoiceProfileRelabelerTest, BusyRecordingsAndOnesThatMayBeAreSkipped) {
  anaProfile();
  auto a = anaCall(), b = anaCall(), c = anaCall();
  busy.insert(a);
  unknowable.insert(c);
  testing::LogCapture log;
  auto relabeler = makeRelabeler();
  auto summary = run(relabeler->run(false));
  EXPECT_EQ(summary.skippedBusy, 2);
  EXPECT_EQ(summary.recordingsChanged, 1);
  EXPECT_EQ(speakerOf(a), "Speaker 1");
  EXPECT_EQ(speakerOf(b), "Ana");
  EXPECT_EQ(speakerOf(c), "Speaker 1");
  EXPECT_TRUE(log.mentions("Voice relabel: couldn't tell whether recording " + std::to_string(c) +
                           " is busy; leaving it: runtime_error"));
}

TEST_F(VoiceProfileRelabelerTest, SwitchOffRunsNothingButPreviewStillPlans) {
  anaProfile();
  auto a = anaCall(), b = anaCall(false);
  allowed = false;
  auto relabeler = makeRelabeler();
  auto forced = run(relabeler->run(true));
  EXPECT_EQ(forced.recordingsChecked, 0);
  EXPECT_EQ(speakerOf(a), "Speaker 1");
  EXPECT_FALSE(relabeler->status().lastRun);
  auto plans = run(relabeler->preview());
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].recordingId, b);
  EXPECT_TRUE(plans[0].plan.isEmpty());
  EXPECT_EQ(plans[1].recordingId, a);
  EXPECT_FALSE(plans[1].plan.isEmpty());
}

TEST_F(VoiceProfileRelabelerTest, FiveTriggersInTheDelayGiveOneRun) {
  anaProfile();
  anaCall();
  auto configuration = VoiceProfileConfiguration::standard;
  configuration.relabelDebounceSeconds = 0.3;
  auto relabeler = makeRelabeler(configuration);
  relabeler->observeProfileChanges();
  relabeler->observeProfileChanges();
  for (int i = 0; i < 4; ++i) VoiceProfileEvents::profilesDidChange(*center);
  relabeler->scheduleRun();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (statusPosts.load() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(statusPosts.load(), 1);
  drain();
  EXPECT_EQ(canRunCalls.load(), 1);
  EXPECT_EQ(changedRecordings().size(), 1u);
}

// Delays from the configuration are clamped before they become timer durations: a negative or
// NaN delay is no delay.
TEST_F(VoiceProfileRelabelerTest, NegativeOrNaNDebounceRunsAtOnce) {
  anaProfile();
  anaCall();
  for (double delay : {-5.0, std::nan("")}) {
    auto configuration = VoiceProfileConfiguration::standard;
    configuration.relabelDebounceSeconds = delay;
    auto relabeler = makeRelabeler(configuration);
    int before = statusPosts.load();
    relabeler->scheduleRun();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (statusPosts.load() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(statusPosts.load(), before) << delay;
    drain();
  }
}

TEST_F(VoiceProfileRelabelerTest, SharedInstanceAndGoneRelabelerIgnoresChanges) {
  EXPECT_EQ(VoiceProfileRelabeler::Status{}.lastRun, std::nullopt);
  auto relabeler = makeRelabeler();
  VoiceProfileRelabeler::setShared(relabeler);
  EXPECT_EQ(VoiceProfileRelabeler::shared(), relabeler);
  VoiceProfileRelabeler::setShared(nullptr);
  relabeler->observeProfileChanges();
  relabeler.reset();  // the registration goes with it
  VoiceProfileEvents::profilesDidChange(*center);
  settle();
  EXPECT_EQ(canRunCalls.load(), 0);
}

}  // namespace
}  // namespace murmory::ai
