#pragma once
// A frame index job over a real recordings database, with scripted sampler, recognizer, embedder
// and inspector, run to its end on the main loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "Database/FrameIndexStore.h"
#include "Database/RecordingStore.h"
#include "Intelligence/FrameSearch/FrameIndexJob.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"
#include "FrameIndexFakes.h"

namespace murmory::ai::testing {

class FrameIndexJobTest : public ::testing::Test {
 public:
  FrameIndexJobTest() {
    database = std::make_shared<db::DatabaseManager>(folder.path() / "murmory.db");
    recordingId = addRecording();
    inspector->setAll(ScriptedInspector::local());
  }

  std::int64_t addRecording() {
    static int count = 0;
    const int n = count++;
    return database->saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000 + n)), 600,
                                   folder.path() / ("call" + std::to_string(n) + ".mov"), 5, std::nullopt, std::nullopt,
                                   std::nullopt, false);
  }

  FrameIndexJob job(FrameIndexJobKind kind = FrameIndexJobKind::full, bool reset = false) {
    FrameIndexJob j;
    j.request = {recordingId, folder.path() / "call_video.mov", kind, FrameIndexOrigin::newRecording, {1000, 1700000000.0}, reset};
    j.database = database;
    j.configuration = configuration;
    j.sampler = sampler;
    j.recognizer = recognizer;
    j.embedder = embedder;
    j.embedderThread = thread;
    j.inspector = inspector;
    j.stopToken = token;
    j.progress = [this](double f) {
      std::lock_guard lock(progressMutex);
      progress.push_back(f);
    };
    j.pool = &pool;
    return j;
  }

  FrameIndexJobOutcome run(FrameIndexJob j) {
    FrameIndexJobOutcome outcome;
    ::murmory::testing::runOnMain([&]() -> asio::awaitable<void> { outcome = co_await j.run(); },
                                  std::chrono::seconds(60));
    return outcome;
  }
  FrameIndexJobOutcome run() { return run(job()); }

  // A video whose sample times show the given greys (one per 5 s sample).
  void video(std::vector<int> greys, std::int64_t durationMs = -1) {
    ScriptedSampler::Video v;
    v.durationMs = durationMs >= 0 ? durationMs : static_cast<std::int64_t>(greys.size()) * 5000;
    for (std::size_t i = 0; i < greys.size(); ++i) v.greyFrom[static_cast<std::int64_t>(i) * 5000] = greys[i];
    sampler->setVideo(v);
  }

  std::optional<db::FrameIndexState> state() { return database->frameIndexState(recordingId); }
  std::vector<db::IndexedFrame> frames() { return database->indexedFrames(recordingId); }
  std::size_t lines(const std::string& start) { return logs.countStartingWith("FrameSearch", start); }
  std::vector<double> progressSent() {
    std::lock_guard lock(progressMutex);
    return progress;
  }

  ::murmory::testing::LogCapture logs;
  ::murmory::testing::TempFolder folder;
  std::shared_ptr<db::DatabaseManager> database;
  std::int64_t recordingId = 0;
  FrameIndexingConfiguration configuration = [] {
    auto c = FrameIndexingConfiguration::standard;
    c.ocrRetry = {3, 0.0, 0.0};
    return c;
  }();
  std::shared_ptr<ScriptedSampler> sampler = std::make_shared<ScriptedSampler>(ScriptedSampler::Video{});
  std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
  std::shared_ptr<ScriptedEmbedder> embedder;
  std::shared_ptr<FrameEmbedderThread> thread = std::make_shared<FrameEmbedderThread>("fs-test", platform::QualityOfService::utility);
  std::shared_ptr<ScriptedInspector> inspector = std::make_shared<ScriptedInspector>();
  std::shared_ptr<FrameIndexStopToken> token = std::make_shared<FrameIndexStopToken>();
  std::mutex progressMutex;
  std::vector<double> progress;
  asio::thread_pool pool{3};
};

}  // namespace murmory::ai::testing
