// The full indexing pass over a real recordings database: every way it starts, fails, stops and
// finishes, the journal's promise, and a pass killed mid-way and resumed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "FrameIndexJobTestSupport.h"
#include "Platform/Sqlite.h"
#include "support/Eventually.h"

namespace murmory::ai::testing {
namespace {

using Phase = db::FrameIndexPhase;
using Outcome = FrameIndexJobOutcome;
using Kind = FrameIndexFailure::Kind;

// Each frame's stored text, by time.
std::vector<std::pair<std::int64_t, std::string>> storedTexts(const std::filesystem::path& file, std::int64_t id) {
  auto connection = platform::sqlite::Connection::open(file);
  auto statement = connection.prepare("SELECT t_ms, text FROM frame_index_text WHERE recording_id = ? ORDER BY t_ms");
  statement.bind(1, id);
  std::vector<std::pair<std::int64_t, std::string>> out;
  while (statement.step()) out.emplace_back(statement.columnInt64(0), statement.columnText(1));
  return out;
}

class FullIndexingPassTest : public FrameIndexJobTest {};

TEST_F(FullIndexingPassTest, IndexesEveryDistinctFrameAndMarksTheIndexReady) {
  video({10, 120, 240}, 12000);  // samples 0, 5000, 10000
  recognizer->pushFor(10, [](const cv::Mat&, std::stop_token) { return "Ticket 4821\nAgenda"; });
  const auto outcome = run();
  EXPECT_EQ(outcome, Outcome::completed(3, std::nullopt));
  const auto s = state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, Phase::ready);
  EXPECT_EQ(s->cursorMs, 10000);
  EXPECT_EQ(s->sampledCount, 3);
  EXPECT_EQ(s->keptCount, 3);
  EXPECT_EQ(s->lastError, std::nullopt);
  const auto f = frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].endTimeMs, 5000);
  EXPECT_EQ(f[2].endTimeMs, 12000);  // the last one ends with the video
  const auto texts = storedTexts(folder.path() / "murmory.db", recordingId);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].second, "Ticket 4821\nAgenda");
  EXPECT_EQ(texts[1].second, "grey 120");
  EXPECT_EQ(progressSent().back(), 1.0);
  EXPECT_EQ(lines("Recording " + std::to_string(recordingId) + ": indexing 3 of 3 samples, from the start, visual: false"), 1u);
  EXPECT_EQ(lines("Recording " + std::to_string(recordingId) + ": full indexing job ended (completed, 3 frames, visual: false) after "), 1u);
}

TEST_F(FullIndexingPassTest, NearDuplicatesAndRepeatedFramesAreSkipped) {
  video({50, 50, 50, 200, 200});
  EXPECT_EQ(run(), Outcome::completed(2, std::nullopt));
  EXPECT_EQ(recognizer->calls(), 2);
  EXPECT_EQ(state()->sampledCount, 5);
  // A sampler that answers two sample times with one decoded frame: the second is a duplicate.
  recordingId = addRecording();
  ScriptedSampler::Video v;
  v.durationMs = 10000;
  v.greyFrom = {{0, 10}, {5000, 250}};
  v.keyframeStepMs = 10000;
  sampler->setVideo(v);
  EXPECT_EQ(run(), Outcome::completed(1, std::nullopt));
}

TEST_F(FullIndexingPassTest, RefusalsBeforeAnyWork) {
  struct Case {
    const char* what;
    std::function<void(FullIndexingPassTest&)> arrange;
    Outcome expected;
    bool opened;
  };
  const Case cases[] = {
      {"stopped before it starts", [](FullIndexingPassTest& t) { t.token->stop(FrameIndexStopReason::preempted()); },
       Outcome::stopped(FrameIndexStopReason::preempted()), false},
      {"video in the cloud", [](FullIndexingPassTest& t) { t.inspector->setAll(ScriptedInspector::inCloud(99)); },
       Outcome::restartNeeded(), false},
      {"video awaiting its mux", [](FullIndexingPassTest& t) { t.inspector->setAll(ScriptedInspector::muxPending()); },
       Outcome::restartNeeded(), false},
      {"video of another size", [](FullIndexingPassTest& t) { t.inspector->setAll(ScriptedInspector::local(999)); },
       Outcome::restartNeeded(), false},
      {"video that can't be opened",
       [](FullIndexingPassTest& t) { t.sampler->openError = std::make_exception_ptr(std::runtime_error("bad")); },
       Outcome::failed({Kind::unreadableVideo, false}), true},
      {"video without a length", [](FullIndexingPassTest& t) { t.video({}, 0); }, Outcome::failed({Kind::unreadableVideo, false}),
       true},
  };
  for (const auto& c : cases) {
    token = std::make_shared<FrameIndexStopToken>();
    sampler = std::make_shared<ScriptedSampler>(ScriptedSampler::Video{});
    inspector->setAll(ScriptedInspector::local());
    recordingId = addRecording();
    video({10, 20});
    c.arrange(*this);
    EXPECT_EQ(run(), c.expected) << c.what;
    EXPECT_EQ(sampler->opens > 0, c.opened) << c.what;
    EXPECT_FALSE(state()) << c.what << ": nothing is begun in the database";
  }
}

TEST_F(FullIndexingPassTest, ResumesAfterTheCursorWithTheFilterSeededFromTheLastKeptFrame) {
  video({10, 10, 200}, 12000);
  ASSERT_EQ(database->beginFrameIndex(recordingId, 1, 1000, 1700000000.0, 12000, false), db::FrameWriteResult::written);
  db::IndexedFrame first{recordingId, 0, 0, 0, 1.0};
  ASSERT_EQ(database->commitIndexedFrame(first, "first", std::nullopt, 0, 1, 1), db::FrameWriteResult::written);
  ASSERT_EQ(database->checkpointFrameIndex(recordingId, 5000, 2), db::FrameWriteResult::written);
  EXPECT_EQ(run(), Outcome::completed(2, std::nullopt));
  EXPECT_EQ(recognizer->calls(), 1);  // only 10000 was new
  EXPECT_EQ(progressSent().front(), 0.66);
  EXPECT_EQ(lines("Recording " + std::to_string(recordingId) + ": indexing 1 of 3 samples, resuming"), 1u);
  // The same grey at 10000 as the seeded frame at 0 would have been dropped.
  recordingId = addRecording();
  video({10, 10, 10}, 12000);
  ASSERT_EQ(database->beginFrameIndex(recordingId, 1, 1000, 1700000000.0, 12000, false), db::FrameWriteResult::written);
  first.recordingId = recordingId;
  ASSERT_EQ(database->commitIndexedFrame(first, "first", std::nullopt, 0, 1, 1), db::FrameWriteResult::written);
  ASSERT_EQ(database->checkpointFrameIndex(recordingId, 5000, 2), db::FrameWriteResult::written);
  EXPECT_EQ(run(), Outcome::completed(1, std::nullopt));
}

TEST_F(FullIndexingPassTest, ACursorAtTheLastSampleFinishesAtOnce) {
  video({10, 20, 30}, 12000);
  ASSERT_EQ(database->beginFrameIndex(recordingId, 1, 1000, 1700000000.0, 12000, false), db::FrameWriteResult::written);
  ASSERT_EQ(database->commitIndexedFrame({recordingId, 10000, 10000, 10000, 1.0}, "x", std::nullopt, 10000, 3, 1),
            db::FrameWriteResult::written);
  embedder = std::make_shared<ScriptedEmbedder>();
  EXPECT_EQ(run(), Outcome::completed(1, std::nullopt));
  EXPECT_EQ(sampler->decodes, 0);
  EXPECT_EQ(embedder->loads, 0);
}

TEST_F(FullIndexingPassTest, ACursorWithoutAKeptFrameStartsWithAnEmptyFilter) {
  video({10, 10, 10}, 12000);
  ASSERT_EQ(database->beginFrameIndex(recordingId, 1, 1000, 1700000000.0, 12000, false), db::FrameWriteResult::written);
  ASSERT_EQ(database->checkpointFrameIndex(recordingId, 0, 1), db::FrameWriteResult::written);
  EXPECT_EQ(run(), Outcome::completed(1, std::nullopt));
  EXPECT_EQ(lines("Recording " + std::to_string(recordingId) + ": the journal has a cursor but no kept frame"), 1u);
}

TEST_F(FullIndexingPassTest, WithAVisualModelEveryFrameGetsItsVector) {
  embedder = std::make_shared<ScriptedEmbedder>("eg2-test:t70");
  video({10, 200});
  EXPECT_EQ(run(), Outcome::completed(2, "eg2-test:t70"));
  EXPECT_EQ(state()->visualModelID, "eg2-test:t70");
  EXPECT_EQ(database->frameVectors(recordingId, "eg2-test:t70").size(), 2u);
  EXPECT_EQ(embedder->loads, 1);
  EXPECT_EQ(embedder->unloads, 1);
}

TEST_F(FullIndexingPassTest, AModelThatFailsOnAFrameLeavesTheRestTextOnly) {
  embedder = std::make_shared<ScriptedEmbedder>("m");
  embedder->setAnswer([](const cv::Mat&) -> std::vector<float> { throw FrameEmbedderError::internalError("gone"); });
  video({10, 100, 200});
  EXPECT_EQ(run(), Outcome::completed(3, std::nullopt));
  EXPECT_EQ(state()->phase, Phase::ready);
  EXPECT_EQ(state()->lastError, "visual:modelFailed");
  EXPECT_EQ(state()->visualModelID, std::nullopt);
  EXPECT_EQ(lines("Recording " + std::to_string(recordingId) + ": the visual model failed at "), 1u);
  // A resumed pass of that index stays text only and never loads the model.
  const auto loads = embedder->loads.load();
  database->setFrameIndexPhase(recordingId, Phase::pending, std::string("visual:modelFailed"), false);
  ASSERT_EQ(database->checkpointFrameIndex(recordingId, 5000, 2), db::FrameWriteResult::written);
  run();
  EXPECT_EQ(embedder->loads, loads);
}

TEST_F(FullIndexingPassTest, AModelThatDoesntLoadIndexesTheTextOnly) {
  embedder = std::make_shared<ScriptedEmbedder>("m");
  embedder->loadError = std::make_exception_ptr(FrameEmbedderError::modelFolder("broken"));
  video({10, 200});
  EXPECT_EQ(run(), Outcome::completed(2, std::nullopt));
  EXPECT_EQ(state()->lastError, "visual:modelFailed");
  EXPECT_EQ(embedder->unloads, 1);
  EXPECT_EQ(lines("Recording " + std::to_string(recordingId) + ": the visual model didn't load (FrameEmbedderError "), 1u);
}

TEST_F(FullIndexingPassTest, AModelBeingRemovedLeavesNoMark) {
  embedder = std::make_shared<ScriptedEmbedder>("m");
  embedder->loadError = std::make_exception_ptr(platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "x"));
  video({10, 200});
  EXPECT_EQ(run(), Outcome::completed(2, std::nullopt));
  EXPECT_EQ(state()->lastError, std::nullopt);
}

TEST_F(FullIndexingPassTest, AnUnreadableFrameFailsThePassAndStaysBehindTheCursor) {
  video({10, 100, 200});
  recognizer->pushFor(10, [](const cv::Mat&, std::stop_token) { return "one"; });
  recognizer->pushFor(100, ScriptedRecognizer::failingOtherwise());
  EXPECT_EQ(run(), Outcome::failed({Kind::textReaderBusy, true}));
  const auto s = state();
  EXPECT_EQ(s->phase, Phase::pending);
  EXPECT_EQ(s->lastError, "textReaderBusy");
  EXPECT_EQ(s->cursorMs, 0);  // the unreadable frame at 5000 is read again next time
  EXPECT_EQ(s->failureCount, 0);
}

TEST_F(FullIndexingPassTest, ADecodeFailureOfTheSameFileFailsAndOfAChangedFileRestarts) {
  ScriptedSampler::Video v;
  v.durationMs = 15000;
  v.greyFrom = {{0, 10}, {5000, 100}, {10000, 200}};
  v.failAt = {10000};
  sampler->setVideo(v);
  EXPECT_EQ(run(), Outcome::failed({Kind::unreadableVideo, true}));
  EXPECT_EQ(state()->lastError, "unreadableVideo");
  EXPECT_EQ(state()->cursorMs, 5000);
  EXPECT_EQ(lines("Recording " + std::to_string(recordingId) + ": the frame at 10000 ms can't be decoded (VideoDecodeError "), 1u);

  recordingId = addRecording();
  sampler->onDecode = [this](std::int64_t at) {
    if (at == 10000) inspector->setAll(ScriptedInspector::local(2000));
  };
  EXPECT_EQ(run(), Outcome::restartNeeded());
  EXPECT_EQ(state()->phase, Phase::pending);
  EXPECT_EQ(frames().size(), 2u);  // what was committed stays
}

TEST_F(FullIndexingPassTest, AVideoChangedByTheEndRestarts) {
  video({10, 200});
  sampler->onDecode = [this](std::int64_t at) {
    if (at == 5000) inspector->setAll(ScriptedInspector::local(2000));
  };
  EXPECT_EQ(run(), Outcome::restartNeeded());
  EXPECT_EQ(state()->phase, Phase::pending);
}

TEST_F(FullIndexingPassTest, StopsKeepWhatIsCommitted) {
  struct Case {
    FrameIndexStopReason reason;
    Phase phase;
  };
  configuration.maxFramesInFlight = 1;  // 5000 is written before 15000 is decoded
  for (const auto& c : {Case{FrameIndexStopReason::paused(FrameIndexPauseReason::thermal), Phase::pending},
                        Case{FrameIndexStopReason::cancelledByUser(), Phase::cancelled},
                        Case{FrameIndexStopReason::shuttingDown(), Phase::pending}}) {
    token = std::make_shared<FrameIndexStopToken>();
    recordingId = addRecording();
    video({10, 100, 200, 50, 150});
    sampler->onDecode = [this, reason = c.reason](std::int64_t at) {
      if (at == 15000) token->stop(reason);
    };
    EXPECT_EQ(run(), Outcome::stopped(c.reason)) << c.reason.schedulerLogName();
    const auto s = state();
    const auto kept = frames();
    EXPECT_EQ(s->phase, c.phase);
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(s->cursorMs, kept.back().sampleMs);  // the cursor is the last written sample
    EXPECT_EQ(s->keptCount, static_cast<int>(kept.size()));
  }
}

TEST_F(FullIndexingPassTest, AStopDuringAReadLeavesTheFrameForTheNextPass) {
  video({10, 200});
  // Frames are read two at a time, in either order: the second frame's read stops the pass once the
  // first frame is written.
  recognizer->fallback = [this](const cv::Mat& picture, std::stop_token) -> std::string {
    if (picture.at<cv::Vec3b>(0, 0)[0] != 200) return "one";
    ::murmory::testing::eventually([&] {
      const auto s = state();
      return s && s->cursorMs == 0;
    });
    token->stop(FrameIndexStopReason::cancelledByUser());
    return "two";
  };
  EXPECT_EQ(run(), Outcome::stopped(FrameIndexStopReason::cancelledByUser()));
  EXPECT_EQ(state()->phase, Phase::cancelled);
  EXPECT_EQ(state()->cursorMs, 0);
}

TEST_F(FullIndexingPassTest, AStopAfterTheLastSampleIsWrittenStillCompletes) {
  embedder = std::make_shared<ScriptedEmbedder>("m");
  embedder->onUnload = [this] { token->stop(FrameIndexStopReason::cancelledByUser()); };
  video({10, 10});
  EXPECT_EQ(run(), Outcome::completed(1, "m"));
  EXPECT_EQ(state()->phase, Phase::ready);
}

TEST_F(FullIndexingPassTest, ADeletedRecordingStopsThePassWithoutAnotherWrite) {
  video({10, 100, 200});
  recognizer->pushFor(10, [](const cv::Mat&, std::stop_token) { return "one"; });
  recognizer->pushFor(100, [this](const cv::Mat&, std::stop_token) {
    database->deleteRecording(recordingId);
    return "two";
  });
  EXPECT_EQ(run(), Outcome::stopped(FrameIndexStopReason::recordingDeleted()));
  EXPECT_FALSE(state());
}

TEST_F(FullIndexingPassTest, TheFirstFailureIsTheOneReported) {
  ScriptedSampler::Video v;
  v.durationMs = 10000;
  v.greyFrom = {{0, 10}};
  v.failAt = {5000};
  sampler->setVideo(v);
  // The cursor write at the end fails too: the decode failure recorded first is reported.
  sampler->onDecode = [this](std::int64_t at) {
    if (at == 5000) database->closeForTesting();
  };
  EXPECT_EQ(run(), Outcome::failed({Kind::unreadableVideo, true}));
}

TEST_F(FullIndexingPassTest, AtMostTwoKeptFramesAreUnwritten) {
  video({10, 60, 110, 160, 210});
  std::atomic<int> inRead{0}, most{0};
  recognizer->fallback = [&](const cv::Mat& picture, std::stop_token) {
    const int now = ++inRead;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inRead;
    return "grey " + std::to_string(picture.at<cv::Vec3b>(0, 0)[0]);
  };
  std::atomic<int> decodedAhead{0};
  sampler->onDecode = [&](std::int64_t) {
    // Frames decoded while two are being read: at most one more waits for a slot.
    if (inRead == 2) ++decodedAhead;
  };
  EXPECT_EQ(run(), Outcome::completed(5, std::nullopt));
  EXPECT_LE(most, 2);
}

TEST_F(FullIndexingPassTest, SkippedRunsAreCheckpointedEveryConfiguredSamples) {
  // Every cursor the pass stores, in order, through a trigger in the database itself.
  {
    auto connection = platform::sqlite::Connection::open(folder.path() / "murmory.db");
    connection.exec("CREATE TABLE cursor_log (cursor INTEGER);"
                    "CREATE TRIGGER log_cursor AFTER UPDATE OF cursor_ms ON frame_index_state "
                    "BEGIN INSERT INTO cursor_log VALUES (NEW.cursor_ms); END;");
  }
  video(std::vector<int>(32, 10));  // one kept frame, then 31 skipped samples
  EXPECT_EQ(run(), Outcome::completed(1, std::nullopt));
  auto connection = platform::sqlite::Connection::open(folder.path() / "murmory.db");
  auto statement = connection.prepare("SELECT cursor FROM cursor_log ORDER BY rowid");
  std::vector<std::int64_t> cursors;
  while (statement.step()) cursors.push_back(statement.columnInt64(0));
  // With the frame, at the 24th skip, and once more when the pass concludes.
  EXPECT_EQ(cursors, (std::vector<std::int64_t>{0, 24 * 5000, 31 * 5000}));
}

TEST_F(FullIndexingPassTest, AVideoClaimingYearsIsWalkedOnlyAsFarAsTheStoreReaches) {
  ScriptedSampler::Video v;
  v.durationMs = std::int64_t{4294967280} * 1000;
  v.greyFrom = {{0, 10}};
  sampler->setVideo(v);
  std::atomic<std::int64_t> lastAsked{-1};
  sampler->onDecode = [&](std::int64_t at) {
    lastAsked = at;
    if (at >= 200000) token->stop(FrameIndexStopReason::shuttingDown());
  };
  EXPECT_EQ(run(), Outcome::stopped(FrameIndexStopReason::shuttingDown()));
  EXPECT_EQ(lines("Recording " + std::to_string(recordingId) + ": indexing 20000 of 20000 samples"), 1u);
  EXPECT_EQ(lastAsked, 200000);
}

// The journal's promise across kill -9: a pass killed after some commits and resumed ends with the
// frames and texts of a pass that ran through.
TEST_F(FullIndexingPassTest, APassKilledMidwayAndResumedEqualsOneThatRanThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<int> greys = {10, 10, 60, 110, 110, 160, 210, 210, 250, 20};
  // The child that is killed is this test run again: it finds the parent's database through the
  // environment.
  const char* child = std::getenv("MURMORY_FRAME_INDEX_KILL_DB");
  const auto file = child ? std::filesystem::path(child) : folder.path() / "killed.db";
  auto killed = std::make_shared<db::DatabaseManager>(file);
  std::int64_t id = 0;
  if (child) {
    id = std::stoll(std::getenv("MURMORY_FRAME_INDEX_KILL_ID"));
  } else {
    id = killed->saveRecording("Killed", platform::Date(std::chrono::seconds(1)), 60, folder.path() / "k.mov", 5,
                               std::nullopt, std::nullopt, std::nullopt, false);
    ::setenv("MURMORY_FRAME_INDEX_KILL_DB", file.c_str(), 1);
    ::setenv("MURMORY_FRAME_INDEX_KILL_ID", std::to_string(id).c_str(), 1);
  }
  video(greys);
  auto runOn = [&](std::shared_ptr<db::DatabaseManager> database, std::int64_t recording) {
    auto j = job();
    j.database = std::move(database);
    j.request.recordingId = recording;
    return run(j);
  };
  EXPECT_EXIT(
      {
        int reads = 0;
        recognizer->fallback = [&reads](const cv::Mat& picture, std::stop_token) {
          if (++reads == 4) ::raise(SIGKILL);  // three frames read, some of them committed
          return "grey " + std::to_string(picture.at<cv::Vec3b>(0, 0)[0]);
        };
        runOn(killed, id);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("MURMORY_FRAME_INDEX_KILL_DB");
  ::unsetenv("MURMORY_FRAME_INDEX_KILL_ID");
  killed = std::make_shared<db::DatabaseManager>(file);  // what the killed process left behind
  const auto left = killed->frameIndexState(id);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->phase, Phase::indexing);
  EXPECT_GE(left->keptCount, 1);
  EXPECT_EQ(runOn(killed, id).kind, Outcome::Case::completed);
  EXPECT_EQ(runOn(database, recordingId).kind, Outcome::Case::completed);
  auto framesOf = [](db::DatabaseManager& d, std::int64_t r) {
    auto f = d.indexedFrames(r);
    for (auto& frame : f) frame.recordingId = 0;
    return f;
  };
  EXPECT_EQ(framesOf(*killed, id), framesOf(*database, recordingId));
  auto textsOf = [](const std::filesystem::path& f, std::int64_t r) { return storedTexts(f, r); };
  EXPECT_EQ(textsOf(file, id), textsOf(folder.path() / "murmory.db", recordingId));
  EXPECT_EQ(killed->frameIndexState(id)->keptCount, database->frameIndexState(recordingId)->keptCount);
}

}  // namespace
}  // namespace murmory::ai::testing
