// The shell's recording port over the coordinator: what a manual start, stop and marker answer, and
// what launch recovery and quit read from it.
#include <gtest/gtest.h>

#include "App/Coordinator/ShellRecordingCoordination.h"
#include "App/RecordingFakes.h"
#include "support/CaseNames.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::testing {
namespace {

using ::murmory::testing::PrintTo;

class ShellCoordinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::mainContext().restart();
    defaults = std::make_unique<platform::UserDefaults>(folder / "settings.json");
    audio = std::make_shared<FakeAudio>(folder.path());
    RecordingCoordinator::Dependencies d;
    d.audio = audio;
    d.makeScreenRecorder = [] { return std::shared_ptr<ScreenRecording>(); };
    d.finalizer = rig.finalizer;
    d.outputDirectory = folder.path();
    d.defaults = defaults.get();
    port = std::make_shared<ShellRecordingCoordination>(RecordingCoordinator::create(std::move(d)));
  }
  void TearDown() override {
    runUntil([&] { return !port->needsFinalizationAtQuit(); }, 2000ms);
    port.reset();
    platform::mainContext().restart();
    platform::mainContext().run_for(20ms);
  }
  ShellReply start() {
    ShellReply reply;
    run([&]() -> asio::awaitable<void> { reply = co_await port->startManualRecording(); });
    return reply;
  }
  ShellReply stop() {
    ShellReply reply;
    run([&]() -> asio::awaitable<void> { reply = co_await port->stopManualRecording(); });
    return reply;
  }

  murmory::testing::TempFolder folder{std::filesystem::temp_directory_path(), "murmory-shell-port-"};
  murmory::testing::LogCapture logs;
  std::unique_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<FakeAudio> audio;
  FinalizerRig rig;
  std::shared_ptr<ShellRecordingCoordination> port;
};

TEST_F(ShellCoordinationTest, AManualRecordingIsAnsweredAtEachStepAndSaved) {
  EXPECT_EQ(port->phaseWord(), "idle");
  EXPECT_FALSE(port->addMarker().accepted);
  EXPECT_FALSE(stop().accepted);  // nothing to stop

  const ShellReply started = start();
  ASSERT_TRUE(started.accepted) << started.text;
  EXPECT_EQ(port->phaseWord(), "recording");
  EXPECT_TRUE(port->isRecordingUnderWay());
  EXPECT_TRUE(port->needsFinalizationAtQuit());
  ASSERT_EQ(port->filesInUse().size(), 1u);
  EXPECT_EQ(port->filesInUse().front(), folder / "Recording.mov");
  EXPECT_FALSE(start().accepted);  // one recording at a time
  EXPECT_EQ(audio->starts.load(), 1);

  EXPECT_TRUE(port->addMarker().accepted);
  ASSERT_TRUE(runUntil([&] { return audio->markers.size() == 1; }));

  const ShellReply stopped = stop();
  EXPECT_TRUE(stopped.accepted) << stopped.text;
  EXPECT_EQ(rig.rows->rows.size(), 1u);
  EXPECT_EQ(port->phaseWord(), "idle");
  EXPECT_FALSE(port->isRecordingUnderWay());
  EXPECT_TRUE(port->filesInUse().empty());
  EXPECT_FALSE(stop().accepted);
}

struct StartFailure {
  const char* name;
  std::exception_ptr error;
  const char* said;
};

class StartRefused : public ShellCoordinationTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartRefused, SaysWhyAndStaysIdle) {
  audio->startError = GetParam().error;
  const ShellReply reply = start();
  EXPECT_FALSE(reply.accepted);
  EXPECT_NE(reply.text.find(GetParam().said), std::string::npos) << reply.text;
  EXPECT_EQ(port->phaseWord(), "idle");
  EXPECT_FALSE(port->isRecordingUnderWay());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartRefused,
    ::testing::Values(
        StartFailure{"engineFails", std::make_exception_ptr(std::runtime_error("no sound server")),
                     "Failed to start recording: no sound server"},
        StartFailure{"permissionDenied",
                     std::make_exception_ptr(sonvelt::CaptureError(sonvelt::CaptureErrorCode::permissionDenied)),
                     "cannot be recorded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellCoordinationTest, QuitSavesTheRunningRecordingBeforeItsDeadline) {
  ASSERT_TRUE(start().accepted);
  run([&]() -> asio::awaitable<void> {
    co_await port->finalizeActiveRecordings(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  });
  EXPECT_EQ(rig.rows->rows.size(), 1u);
  EXPECT_FALSE(port->needsFinalizationAtQuit());
}

}  // namespace
}  // namespace murmory::app::testing
