#include <gtest/gtest.h>

#include "VoiceLearnerFixture.h"
#include "VoiceTestSupport.h"

namespace murmory::ai {
namespace {

using testing::at;
using testing::e0;
using testing::line;
using testing::trackSpec;
using Report = VoiceProfileLearner::Report;

class VoiceProfileLearnerTest : public testing::VoiceLearnerTest {
 protected:
  std::int64_t rosterRecording(const std::string& title = "Standup") {
    auto id = recording(title);
    reader->set(pathOf(id), trackSpec(callLevels()));
    return id;
  }
  std::vector<std::string> opensAndCloses() {
    std::vector<std::string> out;
    for (auto& entry : reader->journal())
      if (entry.starts_with("open:") || entry.starts_with("close:")) out.push_back(entry);
    return out;
  }
};

TEST(VoiceProfileLearnerReport, StartsEmpty) {
  Report report;
  EXPECT_TRUE(report.stored.empty());
  EXPECT_TRUE(report.rejected.empty());
  EXPECT_TRUE(report.corrected.empty());
}

TEST_F(VoiceProfileLearnerTest, RosterLearningStoresOneSampleAndLogsNoNameOrVector) {
  testing::LogCapture log;
  auto id = rosterRecording();
  auto report = run(learner->queuedLearnFromRoster(id, pathOf(id), danaRoster()));
  ASSERT_EQ(report.stored.size(), 1u);
  ASSERT_TRUE(report.stored.contains("dana reyes"));
  auto profile = database->voiceProfile("dana reyes");
  ASSERT_TRUE(profile);
  auto samples = database->voiceSamples(profile->id);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].source, db::DatabaseManager::VoiceSampleSource::roster);
  EXPECT_EQ(samples[0].platform, std::optional<std::string>("zoom"));
  EXPECT_EQ(samples[0].track, VoiceSampleTrack::call);
  EXPECT_EQ(samples[0].modelId, std::string(VoiceEmbedding::modelId));
  EXPECT_EQ(samples[0].clip, (db::DatabaseManager::VoiceClip{0, 30}));
  settle();
  EXPECT_EQ(profileChanges.load(), 1);
  EXPECT_TRUE(log.mentions("Voice learning: recording " + std::to_string(id) +
                           " has 1 of 1 remote participants with enough clean speech"));
  EXPECT_EQ(opensAndCloses(), (std::vector<std::string>{"open:" + pathOf(id).filename().string(),
                                                        "close:" + pathOf(id).filename().string()}));
  for (const auto& message : log.messages()) {
    EXPECT_EQ(message.find("Dana"), std::string::npos) << message;
    EXPECT_EQ(message.find("dana"), std::string::npos) << message;
    EXPECT_EQ(message.find("Robin"), std::string::npos) << message;
    EXPECT_EQ(message.find("0.6"), std::string::npos) << message;
  }
}

TEST_F(VoiceProfileLearnerTest, FailuresLogTheErrorTypeNeverItsText) {
  testing::LogCapture log;
  auto id = recording("Missing");  // no track spec: open fails with a message naming a person
  auto report = run(learner->queuedLearnFromRoster(id, pathOf(id), danaRoster()));
  EXPECT_EQ(report, Report{});
  EXPECT_TRUE(log.mentions("Voice learning: couldn't open the call track of recording " + std::to_string(id) +
                           ": OpenFailed"));
  for (const auto& message : log.messages()) EXPECT_EQ(message.find("Dana"), std::string::npos) << message;
}

TEST_F(VoiceProfileLearnerTest, SwitchOffLearnsNothingAndOpensNothing) {
  allowed = false;
  auto id = rosterRecording();
  EXPECT_EQ(run(learner->queuedLearnFromRoster(id, pathOf(id), danaRoster())), Report{});
  EXPECT_EQ(run(learner->queuedLearnSelf(id, pathOf(id))), Report{});
  EXPECT_FALSE(run(learner->queuedVoiceprints(id, pathOf(id), {line(0, 30, "Speaker 1", "remote_0")})));
  EXPECT_TRUE(reader->journal().empty());
  EXPECT_TRUE(database->voiceProfiles().empty());
}

TEST_F(VoiceProfileLearnerTest, SchedulingChecksBeforeQueueing) {
  auto id = rosterRecording();
  learner->scheduleRosterLearning(id, pathOf(id), std::nullopt);
  MeetingRosterTimeline silent = danaRoster();
  silent.speakingIntervals.clear();
  learner->scheduleRosterLearning(id, pathOf(id), silent);
  learner->scheduleSelfLearning(id, pathOf(id), {{1, 0, 50}, {2, 50, 100}});
  learner->scheduleRenameLearning(id, pathOf(id), "Speaker 1", "Eli", {});
  drain();
  EXPECT_TRUE(reader->journal().empty());
}

// Jobs run one at a time in the order they were appended, whichever way they came in.
TEST_F(VoiceProfileLearnerTest, OneJobAtATimeInAppendOrderUnderALatchedJob) {
  auto a = rosterRecording("A"), b = recording("B"), c = recording("C");
  reader->set(pathOf(b), trackSpec(micLevels(), {{0, 0, 60}}));
  reader->set(pathOf(c), trackSpec(micLevels(), {{0, 0, 60}}));
  reader->latch();
  learner->scheduleRosterLearning(a, pathOf(a), danaRoster());
  ASSERT_TRUE(reader->waitFor("open:" + pathOf(a).filename().string()));
  learner->scheduleSelfLearning(b, pathOf(b), {{0, 0, 60}});
  barrier();
  auto queued = asio::co_spawn(context, learner->queuedLearnSelf(c, pathOf(c)), asio::use_future);
  // The queued run reaches the strand through the loop; then every job is appended.
  for (int i = 0; i < 3; ++i) {
    asio::post(context, asio::use_future).wait();
    barrier();
  }
  EXPECT_EQ(opensAndCloses().size(), 1u);
  reader->release();
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto report = queued.get();
  EXPECT_EQ(report.stored.size(), 1u);  // its own job's report: the self sample of C
  auto name = [&](std::int64_t id) { return pathOf(id).filename().string(); };
  EXPECT_EQ(opensAndCloses(), (std::vector<std::string>{"open:" + name(a), "close:" + name(a), "open:" + name(b),
                                                        "close:" + name(b), "open:" + name(c), "close:" + name(c)}));
}

TEST_F(VoiceProfileLearnerTest, RecordingDeletedWhileItsSampleIsStoredLeavesNothing) {
  auto id = rosterRecording();
  reader->onEmbed = [&](const std::string&) { database->deleteRecording(id); };
  auto report = run(learner->queuedLearnFromRoster(id, pathOf(id), danaRoster()));
  EXPECT_TRUE(report.stored.empty());
  EXPECT_TRUE(database->voiceProfiles().empty());
  settle();
  EXPECT_EQ(profileChanges.load(), 0);
}

// The audio path is read from the row when the job starts: a title change (which renames the
// file) between scheduling and running does not lose the learning.
TEST_F(VoiceProfileLearnerTest, TitleRenameBeforeTheJobRunsStillLearns) {
  auto holder = rosterRecording("Holder");
  auto id = rosterRecording("Standup");
  const auto oldPath = pathOf(id);
  reader->latch();
  learner->scheduleRosterLearning(holder, pathOf(holder), danaRoster());
  ASSERT_TRUE(reader->waitFor("open:" + pathOf(holder).filename().string()));
  learner->scheduleRosterLearning(id, oldPath, danaRoster());
  barrier();
  database->updateTitle(id, "Weekly sync");
  const auto newPath = pathOf(id);
  ASSERT_NE(newPath, oldPath);
  reader->set(newPath, trackSpec(callLevels()));
  reader->release();
  drain();
  EXPECT_TRUE(reader->waitFor("open:" + newPath.filename().string()));
  ASSERT_TRUE(database->voiceProfile("dana reyes"));
  EXPECT_EQ(database->voiceSamples(database->voiceProfile("dana reyes")->id).size(), 2u);
}

TEST_F(VoiceProfileLearnerTest, DeletedRecordingIsSkipped) {
  auto id = rosterRecording();
  auto path = pathOf(id);
  database->deleteRecording(id);
  EXPECT_EQ(run(learner->queuedLearnFromRoster(id, path, danaRoster())), Report{});
  EXPECT_TRUE(reader->journal().empty());
}

TEST_F(VoiceProfileLearnerTest, SelfLearningUsesTheUsersNameAndRejectsAnUnlikeVoice) {
  auto first = recording("One"), second = recording("Two");
  reader->set(pathOf(first), trackSpec(micLevels(), {{0, 0, 60}}));
  reader->set(pathOf(second), trackSpec(micLevels(), {{0, 0, 60}},
                                         [](auto&, auto) { return std::vector<float>{0, 1, 0, 0}; }));
  auto report = run(learner->queuedLearnSelf(first, pathOf(first)));
  ASSERT_TRUE(report.stored.contains("robin vale"));
  auto self = database->selfVoiceProfile();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, "Robin Vale");
  auto rejected = run(learner->queuedLearnSelf(second, pathOf(second)));
  EXPECT_EQ(rejected.rejected, (std::set<std::string>{"robin vale"}));
  EXPECT_EQ(database->voiceSamples(self->id).size(), 1u);
  // With no user name the profile is "You".
  userNames.clear();
  database->deleteAllVoiceProfiles();
  EXPECT_TRUE(run(learner->queuedLearnSelf(first, pathOf(first))).stored.contains("you"));
  EXPECT_EQ(database->selfVoiceProfile()->name, "You");
}

TEST_F(VoiceProfileLearnerTest, VoiceprintsKeepConsistentClustersOnly) {
  testing::LogCapture log;
  auto id = recording();
  // remote_0: five 3 s lines, all alike (share 1). remote_1: five 3 s lines, one unlike (0.8).
  // remote_2: four 3 s lines and a 4 s unlike one (0.75). remote_3: zero vectors, never learned.
  std::vector<db::DatabaseManager::TranscriptSegment> lines;
  for (int cluster = 0; cluster < 4; ++cluster)
    for (int i = 0; i < 5; ++i) {
      double start = cluster * 100 + i * 10;
      double length = (cluster == 2 && i == 4) ? 4 : 3;
      lines.push_back(line(start, start + length, "Speaker " + std::to_string(cluster + 1), "remote_" + std::to_string(cluster)));
    }
  reader->set(pathOf(id), trackSpec(callLevels(), {}, [](const VoiceLearningSpans::Span& span, auto) {
                             int cluster = static_cast<int>(span.start / 100), i = static_cast<int>(span.start) % 100 / 10;
                             if (cluster == 3) return std::vector<float>{0, 0, 0, 0};
                             if (cluster > 0 && i == 4) return at(-0.9);
                             return e0();
                           }));
  auto rows = run(learner->queuedVoiceprints(id, pathOf(id), lines));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].clusterKey, "remote_0");
  EXPECT_EQ((*rows)[1].clusterKey, "remote_1");
  EXPECT_EQ((*rows)[1].kind, db::DatabaseManager::VoiceClusterKind::spans);
  EXPECT_EQ((*rows)[1].modelId, std::string(VoiceEmbedding::modelId));
  EXPECT_DOUBLE_EQ((*rows)[1].speechSeconds, 12);
  EXPECT_TRUE(log.mentions("Voiceprints: recording " + std::to_string(id) + " has 2 of 4 voices (1 inconsistent)"));
  // No cluster spans: an empty list, not none.
  auto empty = run(learner->queuedVoiceprints(id, pathOf(id), {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(log.mentions("has 0 of 0 voices (0 inconsistent)"));
}

TEST_F(VoiceProfileLearnerTest, RelabelRunInTheQueueWaitsForEarlierJobs) {
  auto a = rosterRecording("A");
  reader->latch();
  learner->scheduleRosterLearning(a, pathOf(a), danaRoster());
  ASSERT_TRUE(reader->waitFor("open:" + pathOf(a).filename().string()));
  const std::function<asio::awaitable<int>()> relabel = [this]() -> asio::awaitable<int> {
    reader->note("relabel");
    co_return 7;
  };
  auto future = asio::co_spawn(context, learner->runInQueue<int>(relabel), asio::use_future);
  for (int i = 0; i < 3; ++i) {
    asio::post(context, asio::use_future).wait();
    barrier();
  }
  reader->release();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), 7);
  auto journal = reader->journal();
  EXPECT_EQ(journal.back(), "relabel");
}

TEST_F(VoiceProfileLearnerTest, AfterShutdownNoJobStartsAndQueuedRunsGetEmptyResults) {
  auto a = rosterRecording("A"), b = rosterRecording("B");
  reader->latch();
  learner->scheduleRosterLearning(a, pathOf(a), danaRoster());
  ASSERT_TRUE(reader->waitFor("open:" + pathOf(a).filename().string()));
  auto queued = asio::co_spawn(context, learner->queuedLearnFromRoster(b, pathOf(b), danaRoster()), asio::use_future);
  for (int i = 0; i < 3; ++i) {
    asio::post(context, asio::use_future).wait();
    barrier();
  }
  learner->shutdown();
  std::weak_ptr<VoiceProfileLearner> weak = learner;
  learner.reset();  // the running job keeps the learner alive
  reader->release();
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(queued.get(), Report{});
  EXPECT_TRUE(reader->waitFor("close:" + pathOf(a).filename().string()));
  EXPECT_FALSE(reader->waitFor("open:" + pathOf(b).filename().string(), std::chrono::seconds(0)));
  EXPECT_TRUE(database->voiceProfile("dana reyes"));  // the running job finished its work
}

TEST(VoiceProfileLearnerShared, OneLearnerPerDatabaseObject) {
  murmory::testing::TempFolder folder;
  auto one = std::make_shared<db::DatabaseManager>(folder.path() / "a.db");
  auto two = std::make_shared<db::DatabaseManager>(folder.path() / "b.db");
  auto learner = VoiceProfileLearner::shared(one);
  EXPECT_EQ(VoiceProfileLearner::shared(one), learner);
  EXPECT_NE(VoiceProfileLearner::shared(two), learner);
  EXPECT_EQ(learner->database(), one);
  // The table holds the database itself, so its address can never be reused by another one.
  std::weak_ptr<db::DatabaseManager> weak = one;
  one.reset();
  EXPECT_FALSE(weak.expired());
}

}  // namespace
}  // namespace murmory::ai
