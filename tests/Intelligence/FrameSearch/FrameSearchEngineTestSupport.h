#pragma once
// The frame search engine over a real recordings database whose one recording has a finished frame
// index, a query embedder that turns a text into a vector by hashing it (held, failed or made to
// answer odd vectors when the test says), a real query thread and a clock the test moves.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Database/FrameIndexStore.h"
#include "Database/RecordingStore.h"
#include "Intelligence/FrameSearch/FrameSearchEngine.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"
#include "FrameIndexSchedulerTestSupport.h"

namespace murmory::ai::testing {

// The same text always gives the same vector; different texts give nearly orthogonal ones.
inline std::vector<float> hashVector(const std::string& text, std::size_t dimension = 768) {
  std::uint64_t state = std::hash<std::string>{}(text);
  std::vector<float> vector(dimension);
  for (auto& value : vector) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    value = static_cast<float>(static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0);
  }
  return vector;
}

// What every query embedder of one test shares: counts, holds, failures and odd answers.
struct QueryScript {
  std::mutex mutex;
  std::condition_variable changed;
  int made = 0, loadsStarted = 0, loads = 0, embedsStarted = 0, embeds = 0, unloads = 0;
  bool holdLoads = false, holdEmbeds = false;
  std::exception_ptr loadError;
  std::optional<std::vector<float>> answer;  // else the hash of the text
  std::vector<std::string> threads;          // the thread each call ran on
  std::vector<std::string> embedded;         // texts, in order

  void hold(bool& flag, std::unique_lock<std::mutex>& lock) {
    changed.notify_all();
    changed.wait(lock, [&] { return !flag; });
  }
  void release() {
    std::lock_guard lock(mutex);
    holdLoads = holdEmbeds = false;
    changed.notify_all();
  }
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
  void noteThread() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threads.emplace_back(name);
  }
};

class HashQueryEmbedder final : public FrameEmbedder {
 public:
  HashQueryEmbedder(std::string id, std::shared_ptr<QueryScript> script) : id_(std::move(id)), script_(std::move(script)) {}
  std::string modelID() const override { return id_; }
  std::int64_t dimension() const override { return 768; }
  void load() override {
    std::unique_lock lock(script_->mutex);
    script_->noteThread();
    ++script_->loadsStarted;
    script_->hold(script_->holdLoads, lock);
    if (script_->loadError) std::rethrow_exception(script_->loadError);
    ++script_->loads;
  }
  std::vector<float> embed(const cv::Mat&) override { throw FrameEmbedderError::notLoaded(); }
  std::vector<float> embed(const std::string& query) override {
    std::unique_lock lock(script_->mutex);
    script_->noteThread();
    ++script_->embedsStarted;
    script_->hold(script_->holdEmbeds, lock);
    ++script_->embeds;
    script_->embedded.push_back(query);
    return script_->answer ? *script_->answer : hashVector(query);
  }
  void unload() noexcept override {
    std::lock_guard lock(script_->mutex);
    script_->noteThread();
    ++script_->unloads;
  }

 private:
  std::string id_;
  std::shared_ptr<QueryScript> script_;
};

class FrameSearchEngineTest : public ::testing::Test {
 public:
  static constexpr const char* modelA = "eg2-test:v1:t70";

  FrameSearchEngineTest() {
    provider->setModel(modelA);
    provider->factory = [script = script](const std::string& modelID) {
      std::lock_guard lock(script->mutex);
      ++script->made;
      return std::make_shared<HashQueryEmbedder>(modelID, script);
    };
    database = std::make_shared<db::DatabaseManager>(folder.path() / "murmory.db");
    recordingId = database->saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000)), 600,
                                          folder.path() / "call.m4a", 5, std::nullopt, std::nullopt, std::nullopt,
                                          false);
    engine = makeEngine();
  }
  ~FrameSearchEngineTest() override {
    engine->close();
    ::murmory::testing::runOnMain([&]() -> asio::awaitable<void> { co_await engine->unloadQueryModel(); });
    queryThread->stop();
    // The idle timer's task, cancelled by the close, ends its sleep on its own time.
    EXPECT_TRUE(::murmory::testing::eventually([&] { return clock.noSleepGoesOn(); }));
  }

  std::shared_ptr<FrameSearchEngine> makeEngine(std::shared_ptr<FrameEmbedderProviding> embedders = nullptr) {
    return FrameSearchEngine::make(
        database, configuration, embedders ? embedders : provider, queryThread, [clock = clock](double s) { return clock.sleep(s); },
        [this](bool resident) -> asio::awaitable<void> {
          std::lock_guard lock(residencyMutex);
          residency.push_back(resident);
          co_return;
        });
  }

  struct Frame {
    std::int64_t timeMs;
    std::string text;
    std::optional<std::vector<float>> vector;
  };
  // A finished index of these frames (each on screen for 5 s), embedded with `modelID` when given.
  void index(const std::vector<Frame>& frames, std::optional<std::string> modelID = modelA) {
    database->beginFrameIndex(recordingId, 1, 1000, 1'700'000'000.0, 600'000, true);
    int kept = 0;
    for (const auto& frame : frames) {
      ++kept;
      std::optional<db::FrameVectorInput> vector;
      if (frame.vector && modelID) vector = db::FrameVectorInput{*modelID, *frame.vector};
      database->commitIndexedFrame({recordingId, frame.timeMs, frame.timeMs, frame.timeMs + 5000, 0.5}, frame.text,
                                   vector, frame.timeMs, kept, kept);
    }
    database->finishFrameIndex(recordingId, 600'000, modelID);
  }

  FrameSearchResponse search(const std::string& query, int limit = 20, bool allowVisual = true) {
    FrameSearchResponse response;
    ::murmory::testing::runOnMain([&]() -> asio::awaitable<void> {
      response = co_await engine->search(query, recordingId, limit, allowVisual);
    });
    return response;
  }

  // A search left running on the main loop.
  struct Running {
    std::atomic<bool> done{false};
    FrameSearchResponse response;
    std::exception_ptr error;
  };
  std::shared_ptr<Running> start(const std::string& query) {
    auto running = std::make_shared<Running>();
    asio::co_spawn(platform::mainContext(), engine->search(query, recordingId, 20, true),
                   [running](std::exception_ptr error, FrameSearchResponse response) {
                     running->error = error;
                     running->response = std::move(response);
                     running->done = true;
                   });
    return running;
  }
  FrameSearchResponse finish(const std::shared_ptr<Running>& running) {
    EXPECT_TRUE(::murmory::testing::runMainUntil([&] { return running->done.load(); }));
    if (running->error) std::rethrow_exception(running->error);
    return running->response;
  }
  // Runs the main loop until `condition` holds.
  template <class C>
  bool until(C condition) {
    return ::murmory::testing::runMainUntil(condition);
  }
  void unloadQueryModel() {
    ::murmory::testing::runOnMain([&]() -> asio::awaitable<void> { co_await engine->unloadQueryModel(); });
  }

  std::vector<bool> residencyTold() {
    std::lock_guard lock(residencyMutex);
    return residency;
  }
  std::size_t lines(const std::string& start) { return logs.countStartingWith("FrameSearch", start); }
  // Waits until the idle timer has asked to sleep `n` times in all.
  bool timerArmed(std::size_t n) {
    return ::murmory::testing::eventually([&] { return clock.asked().size() >= n; });
  }

  ::murmory::testing::LogCapture logs;
  ::murmory::testing::TempFolder folder;
  std::shared_ptr<db::DatabaseManager> database;
  std::int64_t recordingId = 0;
  FrameIndexingConfiguration configuration = FrameIndexingConfiguration::standard;
  std::shared_ptr<QueryScript> script = std::make_shared<QueryScript>();
  std::shared_ptr<FixedProvider> provider = std::make_shared<FixedProvider>();
  std::shared_ptr<FrameEmbedderThread> queryThread =
      std::make_shared<FrameEmbedderThread>("fs-query-test", platform::QualityOfService::userInitiated);
  ManualWallClock clock;
  std::mutex residencyMutex;
  std::vector<bool> residency;
  std::shared_ptr<FrameSearchEngine> engine;
};

}  // namespace murmory::ai::testing
