// The headless live recap: the coordinator starting and stopping the session with recordings and
// the stored settings, and the application's session on the capture engine, which this system
// cannot run.
#include <gtest/gtest.h>

#include "App/Processing/LiveRecapWiring.h"
#include "App/Processing/ProcessingQueue.h"
#include "Database/VideoMuxActivity.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "Intelligence/LiveRecap/LiveRecapSettingsStore.h"
#include "Intelligence/RAG/InstalledLocalModel.h"
#include "Platform/FakeAudioCapture.h"
#include "Platform/NotificationCenter.h"
#include "UI/LiveRecapCoordinator.h"
#include "support/LiveRecapFakes.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace murmory {
namespace {

using ai::LiveRecapState;
using testing::runMainUntil;

struct Coordinated {
  testing::TempFolder folder;
  platform::UserDefaults defaults{folder.path() / "settings.json"};
  ui::Published<bool> recording{false};
  std::vector<std::pair<std::string, std::string>> notices;
  std::shared_ptr<ui::LiveRecapCoordinator> coordinator;

  Coordinated() {
    ui::LiveRecapCoordinator::Options o;
    o.defaults = &defaults;
    o.isRecording = &recording;
    o.announce = [this](const std::string& summary, const std::string& body) { notices.emplace_back(summary, body); };
    coordinator = ui::LiveRecapCoordinator::create(std::move(o));
  }
  void enable(bool on) { ai::LiveRecapSettingsStore::save(ai::LiveRecapSettings(on, 2, 60, true, true), defaults); }
};

TEST(LiveRecapCoordinatorTest, FollowsRecordingsWithTheStoredSettings) {
  Coordinated c;
  testing::LiveRecapSessionFixture fakes;
  EXPECT_EQ(c.coordinator->statusText(), "starting");
  c.coordinator->attach(ai::LiveRecapSession::create(fakes.dependencies()));
  const auto& session = c.coordinator->session();
  EXPECT_EQ(c.coordinator->statusText(), "off");

  c.recording.set(true);  // the recap is off in the settings: nothing starts
  EXPECT_TRUE(runMainUntil([&] { return fakes.generator->resets == 0 && !session->isListening(); }));
  EXPECT_EQ(session->currentSnapshot().state, LiveRecapState::off());
  c.recording.set(false);

  c.enable(true);
  EXPECT_TRUE(runMainUntil([&] { return c.coordinator->statusText() == "waiting for a recording"; }));
  c.recording.set(true);
  ASSERT_TRUE(runMainUntil([&] { return session->isListening(); }));
  EXPECT_EQ(c.coordinator->statusText(), "listening");
  EXPECT_EQ(session->settings(), ai::LiveRecapSettings(true, 2, 60, true, true));

  fakes.transcriber->send(ai::LiveTranscriptEvent::finalLine({ai::LiveRecapTrack::remote, 1, "alex kim can you take this"}),
                          ai::LiveRecapTrack::remote);
  ASSERT_TRUE(runMainUntil([&] { return !c.notices.empty(); }));
  EXPECT_EQ(c.notices[0].first, "Your name came up");
  EXPECT_EQ(c.notices[0].second.find("alex"), std::string::npos);  // no name or words in the notice

  c.recording.set(false);
  ASSERT_TRUE(runMainUntil([&] { return session->currentSnapshot().state == LiveRecapState::off(); }));
  EXPECT_EQ(ui::LiveRecapCoordinator::describe(LiveRecapState::paused(LiveRecapState::PauseReason::lowPower)), "paused (low power)");
}

TEST(LiveRecapCoordinatorTest, TheRecapCommandShowsTheStateThenTheHeadlineAndItsBullets) {
  Coordinated c;
  testing::LiveRecapSessionFixture fakes;
  EXPECT_EQ(c.coordinator->showRecap(), std::vector<std::string>{"Live recap: starting"});
  c.coordinator->attach(ai::LiveRecapSession::create(fakes.dependencies()));
  const auto& session = c.coordinator->session();
  c.enable(true);
  c.recording.set(true);
  ASSERT_TRUE(runMainUntil([&] { return session->isListening(); }));
  EXPECT_EQ(c.coordinator->showRecap(), std::vector<std::string>{"Live recap: listening (no summary yet)"});

  // Asked with enough new words, it has the summary made, as the window does when it is shown.
  fakes.generator->script = {ai::LiveRecapGenerationOutcome::of({"Budget review", {"Ship Friday", "Hire two"}})};
  fakes.transcriber->send(ai::LiveTranscriptEvent::finalLine({ai::LiveRecapTrack::remote, 1, "we ship on friday and hire two more people"}),
                          ai::LiveRecapTrack::remote);
  ASSERT_TRUE(runMainUntil([&] { return session->buffer().lines().size() == 1; }));
  c.coordinator->showRecap();
  ASSERT_TRUE(runMainUntil([&] { return session->currentSnapshot().summary.has_value(); }));
  const auto lines = c.coordinator->showRecap();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Live recap: ready (updated ", 0), 0u) << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"Budget review", "- Ship Friday", "- Hire two"}));
  c.recording.set(false);
  ASSERT_TRUE(runMainUntil([&] { return session->currentSnapshot().state == LiveRecapState::off(); }));
}

TEST(LiveRecapCoordinatorTest, TheApplicationsRecapIsNotAvailableWithoutALocalModel) {
  if (!ai::InstalledLocalModel::shared()->availability().unavailableReason) GTEST_SKIP() << "a local model is installed on this machine";
  Coordinated c;
  c.enable(true);
  auto audio = std::make_shared<platform::FakeAudioCaptureService>();
  audio->setDevices({{"mic", "mic", false, true, 48000, 1}, {"spk.monitor", "spk", true, false, 48000, 2}}, "mic", "spk.monitor");
  sonvelt::CapturePermissions granted;
  granted.microphoneStatus = [] { return 3; };
  granted.requestMicrophone = [] { return true; };
  granted.screenCaptureGranted = [] { return true; };
  granted.requestScreenCapture = [] { return true; };
  auto engine = sonvelt::AudioCaptureEngine::create(sonvelt::SystemAudioWatchdogConfiguration::standard, granted, audio);
  db::VideoMuxActivity muxes;
  platform::NotificationCenter center(platform::mainContext().get_executor());
  app::ProcessingConfiguration configuration;
  configuration.persistenceFile = c.folder.path() / "ProcessingQueue.json";
  auto queue = app::ProcessingQueue::create({platform::mainContext().get_executor(), &center, &muxes, configuration});

  c.coordinator->attach(app::makeLiveRecapSession(engine, queue));
  const std::string expected = "not available (no local model: install one with `murmory ai install`, and keep AI on)";
  ASSERT_TRUE(runMainUntil([&] { return c.coordinator->statusText() == expected; })) << c.coordinator->statusText();

  const auto& session = c.coordinator->session();
  c.recording.set(true);
  ASSERT_TRUE(runMainUntil([&] { return session->currentSnapshot().state.kind == LiveRecapState::Kind::unavailable; }));
  EXPECT_EQ(session->currentSnapshot().state, LiveRecapState::unavailable(LiveRecapState::UnavailableReason::needsAppleIntelligence));
  EXPECT_EQ(c.coordinator->statusText(), expected);
  EXPECT_FALSE(session->isListening());
  EXPECT_EQ(session->requestRefresh(ai::LiveRecapRefreshTrigger::manual), ai::LiveRecapRefreshDecision::notActive);
  c.recording.set(false);
  ASSERT_TRUE(runMainUntil([&] { return session->currentSnapshot().state == LiveRecapState::off(); }));
}

}  // namespace
}  // namespace murmory
