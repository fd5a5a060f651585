// Updates against a scripted updater: no feed means no updater; checks and relaunches wait for the
// recording and the processing to end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "App/UpdateController.h"
#include "support/LogCapture.h"

using namespace std::chrono_literals;
using namespace murmory;
using app::UpdateController;

namespace {

struct ScriptedUpdater final : app::Updater {
  struct State {
    bool started = false;
    int checks = 0;
    bool checksOn = true;
    bool downloadsOn = true;
    bool allowsAutomatic = true;
  };
  explicit ScriptedUpdater(std::shared_ptr<State> s) : state(std::move(s)) {}
  void start() override { state->started = true; }
  void checkForUpdates() override { ++state->checks; }
  bool automaticallyChecks() const override { return state->checksOn; }
  void setAutomaticallyChecks(bool on) override { state->checksOn = on; }
  bool automaticallyDownloads() const override { return state->downloadsOn; }
  void setAutomaticallyDownloads(bool on) override { state->downloadsOn = on; }
  bool allowsAutomaticUpdates() const override { return state->allowsAutomatic; }
  std::shared_ptr<State> state;
};

class Updates : public ::testing::Test {
 protected:
  std::shared_ptr<UpdateController> start(UpdateController::InformationDictionary info) {
    UpdateController::Dependencies d;
    d.makeUpdater = [this] { return std::make_unique<ScriptedUpdater>(state); };
    d.gate = [this] { return gate; };
    d.showRecordingNote = [this] { ++notes; };
    d.idlePoll = 20ms;
    return UpdateController::start(io.get_executor(), info, std::move(d));
  }
  void runFor(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }

  asio::io_context io;
  murmory::testing::LogCapture logs;
  std::shared_ptr<ScriptedUpdater::State> state = std::make_shared<ScriptedUpdater::State>();
  app::UpdateRelaunchGate gate;
  int notes = 0;
};

TEST_F(Updates, NoFeedOrKeyMeansNoUpdater) {
  EXPECT_EQ(start({}), nullptr);
  EXPECT_EQ(start({{"UpdateFeedURL", "https://example.com/feed"}, {"UpdatePublicKey", ""}}), nullptr);
  EXPECT_EQ(logs.countStartingWith("App", "Updater not started: this build has no feed or public key"), 2u);
  EXPECT_FALSE(state->started);
}

TEST_F(Updates, SettingsAndChecksFollowTheRecording) {
  auto controller = start({{"UpdateFeedURL", "https://example.com/feed"}, {"UpdatePublicKey", "key"}});
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(state->started);
  controller->setAutomaticChecks(false);
  EXPECT_FALSE(state->downloadsOn);
  controller->setAutomaticChecks(true);
  EXPECT_FALSE(state->downloadsOn);
  controller->resetPreferences();
  EXPECT_TRUE(state->checksOn);
  EXPECT_FALSE(state->downloadsOn);
  state->allowsAutomatic = false;
  controller->setAutoInstall(true);
  EXPECT_FALSE(state->downloadsOn);

  gate.recording = true;
  controller->checkNow();
  EXPECT_EQ(state->checks, 0);
  EXPECT_EQ(notes, 1);
  EXPECT_FALSE(controller->mayPerformUpdateCheck(true));
  gate.recording = false;
  controller->checkNow();
  EXPECT_EQ(state->checks, 1);
}

TEST_F(Updates, HeldRelaunchWaitsForRecordingAndProcessing) {
  auto controller = start({{"UpdateFeedURL", "https://example.com/feed"}, {"UpdatePublicKey", "key"}});
  ASSERT_NE(controller, nullptr);
  int relaunches = 0;
  gate.recording = true;
  EXPECT_TRUE(controller->shouldPostponeRelaunch([&] { ++relaunches; }));
  runFor(60ms);
  EXPECT_EQ(relaunches, 0);
  EXPECT_TRUE(controller->isHolding());

  // The recording ends but processing still runs: the poll keeps holding.
  gate.recording = false;
  gate.processing = true;
  controller->recordingPhaseChanged();
  runFor(60ms);
  EXPECT_EQ(relaunches, 0);

  // Quiet: the poll releases it, once.
  gate.processing = false;
  runFor(100ms);
  EXPECT_EQ(relaunches, 1);
  EXPECT_FALSE(controller->isHolding());

  int installs = 0;
  controller->willInstallOnQuit([&] { ++installs; });
  EXPECT_TRUE(controller->status().restartPending);
  gate.processing = true;
  controller->restartToFinish();
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(notes, 1);
  gate.processing = false;
  controller->restartToFinish();
  EXPECT_EQ(installs, 1);
}

}  // namespace
