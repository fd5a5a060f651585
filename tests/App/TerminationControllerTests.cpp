// Quitting: one cleanup however many requests arrive, recordings finalized before the AI service is
// prepared, and every time limit ending its step without ending the quit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "App/TerminationController.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "Platform/TimeUtil.h"
#include "support/CaseNames.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
using namespace murmory;
using app::TerminationController;

namespace {

using ::murmory::testing::PrintTo;

class FakeCoordinator final : public app::RecordingCoordination {
 public:
  asio::awaitable<std::filesystem::path> startMeetingRecording(const app::MicrophoneSource&) override { co_return std::filesystem::path(); }
  asio::awaitable<void> stopMeetingRecording() override { co_return; }
  bool isRecordingUnderWay() const override { return recording; }
  std::vector<std::filesystem::path> filesInUse() const override { return {}; }
  void finalizePendingVideo(std::int64_t, const std::filesystem::path&, const std::filesystem::path&, double) override {}
  bool needsFinalizationAtQuit() const override { return recording; }
  asio::awaitable<void> finalizeActiveRecordings(std::chrono::steady_clock::time_point deadline) override {
    ++finalizations;
    if (events) events->push_back("finalize");
    receivedDeadline = deadline;
    asio::steady_timer timer(co_await asio::this_coro::executor, takes);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) ++finished;
  }
  asio::awaitable<app::ShellReply> startManualRecording() override { co_return app::ShellReply::ok(""); }
  asio::awaitable<app::ShellReply> stopManualRecording() override { co_return app::ShellReply::ok(""); }
  app::ShellReply addMarker() override { return app::ShellReply::ok(""); }
  std::string phaseWord() const override { return "idle"; }

  bool recording = false;
  std::chrono::steady_clock::duration takes = 1ms;
  std::vector<std::string>* events = nullptr;
  int finalizations = 0;
  int finished = 0;
  std::chrono::steady_clock::time_point receivedDeadline;
};

class FakeService final : public app::BackgroundService {
 public:
  FakeService(std::string label, std::vector<std::string>& events) : label(std::move(label)), events(events) {}
  std::string name() const override { return "AI service"; }
  bool isAvailable() const override { return true; }
  asio::awaitable<void> stopStartingWork() override {
    events.push_back(label + " stops starting work");
    co_return;
  }
  asio::awaitable<void> prepareForTermination() override {
    ++preparations;
    events.push_back(label + " prepared");
    asio::steady_timer timer(co_await asio::this_coro::executor, takes);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::string label;
  std::vector<std::string>& events;
  std::chrono::steady_clock::duration takes = 1ms;
  int preparations = 0;
};

class Termination : public ::testing::Test {
 protected:
  void SetUp() override {
    TerminationController::Dependencies d;
    d.coordinator = [this] { return coordinator; };
    coordinator->events = &events;
    d.processingQueue = queue;
    d.aiService = ai;
    d.frameSearch = frameSearch;
    d.willTerminate = [this] { ++willTerminate; };
    d.terminate = [this] {
      ++terminations;
      terminatedAt = std::chrono::steady_clock::now();
    };
    d.armForcedExit = [this](std::chrono::steady_clock::duration grace, std::string name) {
      forcedExits.push_back(name);
      forcedGrace = grace;
    };
    limits.finalization = 300ms;
    limits.finalizationMargin = 100ms;
    limits.processingStop = 120ms;
    limits.aiPreparation = 150ms;
    limits.forcedExitGrace = 40ms;
    controller = TerminationController::create(io.get_executor(), std::move(d), limits);
  }
  // Runs the loop until the application terminated (or 5 s passed).
  void runUntilTerminated() {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (terminations == 0 && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(10ms);
    }
  }

  asio::io_context io;
  murmory::testing::LogCapture logs;
  std::vector<std::string> events;
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
  std::shared_ptr<FakeService> queue = std::make_shared<FakeService>("queue", events);
  std::shared_ptr<FakeService> ai = std::make_shared<FakeService>("ai", events);
  std::shared_ptr<FakeService> frameSearch = std::make_shared<FakeService>("frame search", events);
  TerminationController::Limits limits;
  std::shared_ptr<TerminationController> controller;
  int willTerminate = 0;
  int terminations = 0;
  std::chrono::steady_clock::time_point terminatedAt;
  std::vector<std::string> forcedExits;
  std::chrono::steady_clock::duration forcedGrace{};
};

TEST_F(Termination, QuitWithoutRecordingPreparesServicesAndTerminatesOnce) {
  EXPECT_EQ(controller->applicationShouldTerminate(), TerminationController::Answer::terminateLater);
  // A second quit while the first cleans up starts nothing.
  EXPECT_EQ(controller->applicationShouldTerminate(), TerminationController::Answer::terminateLater);
  runUntilTerminated();
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(willTerminate, 1);
  EXPECT_EQ(coordinator->finalizations, 0);
  EXPECT_EQ(frameSearch->preparations, 1);
  EXPECT_EQ(ai->preparations, 1);
  EXPECT_EQ(logs.countStartingWith("App", "applicationShouldTerminate: termination already in progress"), 1u);
  EXPECT_EQ(logs.countStartingWith("App", "applicationShouldTerminate: recording finalization"), 0u);
  EXPECT_TRUE(forcedExits.empty());  // only a signal arms the forced exit
}

TEST_F(Termination, SignalsDuringCleanupStartOneCleanupAndOneForcedExit) {
  coordinator->recording = true;
  coordinator->takes = 50ms;
  const auto begun = std::chrono::steady_clock::now();
  controller->beginSignalTermination("SIGINT");
  controller->beginSignalTermination("SIGTERM");
  EXPECT_EQ(controller->applicationShouldTerminate(), TerminationController::Answer::terminateLater);
  runUntilTerminated();
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(coordinator->finalizations, 1);
  EXPECT_EQ(coordinator->finished, 1);
  // The coordinator aims to finish a margin before the time limit.
  EXPECT_LE(coordinator->receivedDeadline, begun + limits.finalization - limits.finalizationMargin + 50ms);
  EXPECT_GE(coordinator->receivedDeadline, begun + limits.finalization - limits.finalizationMargin);
  EXPECT_TRUE(logs.contains("App", "SIGTERM termination: cleanup already in progress"));
  EXPECT_TRUE(logs.contains("App", "SIGINT: recording finalization completed"));
  EXPECT_EQ(forcedExits, std::vector<std::string>{"SIGINT"});
  EXPECT_EQ(forcedGrace, limits.forcedExitGrace);
  EXPECT_TRUE(controller->isTerminationCleanupComplete());

  // Once cleaned up, a quit or a signal terminates at once.
  EXPECT_EQ(controller->applicationShouldTerminate(), TerminationController::Answer::terminateNow);
  controller->beginSignalTermination("SIGTERM");
  EXPECT_TRUE(logs.contains("App", "SIGTERM termination: cleanup already complete, terminating now"));
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(ai->preparations, 1);
}

// The queue starts nothing from the first moment, so the transcription a saved recording queues
// is kept for the next launch; its stopped work has ended before the models are released.
TEST_F(Termination, ProcessingStopsStartingWorkFirstAndEndsBeforeTheAIServiceIsPrepared) {
  coordinator->recording = true;
  controller->beginSignalTermination("SIGTERM");
  runUntilTerminated();
  EXPECT_EQ(events, (std::vector<std::string>{"queue stops starting work", "finalize", "queue prepared",
                                              "frame search prepared", "ai prepared"}));
}

struct TimeOutCase {
  const char* name;
  bool slowFinalization;
  bool slowProcessing;
  bool slowAI;
  const char* errorLine;
};

class TerminationTimeOut : public Termination, public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(TerminationTimeOut, AbandonsTheStepAndQuitsAnyway) {
  coordinator->recording = true;
  if (GetParam().slowFinalization) coordinator->takes = 1h;
  if (GetParam().slowProcessing) queue->takes = 1h;
  if (GetParam().slowAI) ai->takes = 1h;
  const auto begun = std::chrono::steady_clock::now();
  controller->beginSignalTermination("SIGTERM");
  runUntilTerminated();
  ASSERT_EQ(terminations, 1);
  EXPECT_TRUE(logs.contains("App", GetParam().errorLine));
  const auto limit = (GetParam().slowFinalization ? limits.finalization : 0ms) +
                     (GetParam().slowProcessing ? limits.processingStop : 0ms) + (GetParam().slowAI ? limits.aiPreparation : 0ms);
  EXPECT_GE(terminatedAt - begun, limit);
  EXPECT_LT(terminatedAt - begun, limit + 2s);
  EXPECT_EQ(coordinator->finished, GetParam().slowFinalization ? 0 : 1);
  EXPECT_EQ(forcedExits.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TerminationTimeOut,
    ::testing::Values(TimeOutCase{"finalization", true, false, false, "Recording finalization timed out during app termination"},
                      TimeOutCase{"processing", false, true, false, "Processing did not stop in time during app termination"},
                      TimeOutCase{"ai", false, false, true, "AI service cleanup timed out during app termination"},
                      TimeOutCase{"all", true, true, true, "AI service cleanup timed out during app termination"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminationForcedExit, EndsTheProcessWithStatusZeroFromItsOwnThread) {
  // The forced exit closes the shared library: one an earlier test left open here is closed in this
  // process, whose threads the child has none of.
  db::DatabaseManager::resetSharedForTesting();
  // In a child: the main thread blocks for good, the forced exit still ends the process with 0.
  EXPECT_EXIT(
      {
        TerminationController::forcedExit(20ms, "SIGTERM");
        for (;;) std::this_thread::sleep_for(1h);
      },
      ::testing::ExitedWithCode(0), "");
}

// A quit whose last steps hang is ended by the forced exit; the library is closed first, as the
// orderly quit closes it. Left open, its log was folded in by the next program to open and close the
// library (the sqlite3 shell, a backup tool), and the next launch told the log as lost.
TEST(TerminationForcedExit, ClosesTheLibraryBeforeItEndsTheProcess) {
  murmory::testing::TempFolder home;
  const std::filesystem::path library = home / "Murmory" / "larkwell.db";
  db::DatabaseManager::resetSharedForTesting();  // the child opens its own
  EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        std::filesystem::create_directories(library.parent_path());
        const auto id = db::DatabaseManager::shared()->saveRecording(
            "Saved before the quit", platform::dateFromSecondsSince1970(1'800'000'000), 60, "/recordings/quit.mov", 1,
            std::nullopt, std::nullopt, std::nullopt, false);
        if (id <= 0) ::_exit(3);
        TerminationController::forcedExit(20ms, "Quit");
        for (;;) std::this_thread::sleep_for(1h);  // the pools' join, stuck
      },
      ::testing::ExitedWithCode(0), "");
  // Another program opens and closes the library: its close folds a log left beside it and removes it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(library.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM recordings", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  db::DatabaseManager reopened(library);
  EXPECT_EQ(reopened.logFinding(), db::LibraryLogFinding::whole);
  EXPECT_EQ(reopened.getRecording(1).id, 1);
}

}  // namespace
