#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/FakeAudioCapture.h"
#include "Sonvelt/MediaDeviceMonitor.h"
#include "support/CaptureServices.h"
#include "support/Eventually.h"

using namespace murmory;
using namespace murmory::sonvelt;
using Kind = MediaDeviceMonitor::MicrophoneEvent::Kind;

namespace {

platform::RecordingStreamInfo stream(std::int32_t pid, std::string binary, bool monitor = false, bool corked = false) {
  platform::RecordingStreamInfo s;
  s.pid = pid;
  s.binary = binary;
  s.appName = binary;
  s.sourceId = monitor ? "spk.monitor" : "mic";
  s.sourceIsMonitor = monitor;
  s.corked = corked;
  return s;
}

// Processes are named by their binary through the table, as the live resolver does.
std::optional<platform::AppIdentity> byBinary(const platform::RecordingStreamInfo& s) {
  if (s.binary == "zoom") return platform::AppIdentity{"us.zoom.xos", "zoom.us"};
  if (s.binary == "murmory") return platform::AppIdentity{"com.larkwell.Murmory", "Murmory"};
  if (s.binary == "siri") return platform::AppIdentity{"com.apple.Siri", "Siri"};
  return std::nullopt;
}

class MediaDeviceMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<MediaDeviceMonitor> make() {
    return MediaDeviceMonitor::create(audio_, {0.02}, &byBinary, 4242);
  }
  // Waits for the next event (the poll loop runs every 20 ms).
  static std::optional<MediaDeviceMonitor::MicrophoneEvent> next(MediaDeviceMonitor::EventStream& s) {
    for (int i = 0; i < 200; ++i) {
      if (auto e = s.tryNext()) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // Returns once the poll loop has looked at the clients twice more: whatever the state it found
  // calls for has been posted by then.
  void waitForTwoPolls() {
    const int from = audio_->recordingStreamQueries();
    ASSERT_TRUE(murmory::testing::eventually([&] { return audio_->recordingStreamQueries() >= from + 2; }));
  }
  std::shared_ptr<platform::FakeAudioCaptureService> audio_ = std::make_shared<platform::FakeAudioCaptureService>();
};

TEST_F(MediaDeviceMonitorTest, OneAppWithSeveralStreamsIsOneActivationAndOneDeactivation) {
  audio_->setRecordingStreams({stream(10, "zoom"), stream(11, "zoom"), stream(12, "zoom", false, /*corked*/ true)});
  auto monitor = make();
  auto events = monitor->eventStream();
  monitor->startMonitoring();
  auto on = next(*events);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->kind, Kind::microphoneActivated);
  EXPECT_EQ(on->usage.bundleID, "us.zoom.xos");
  EXPECT_EQ(on->usage.pid, 10);
  waitForTwoPolls();
  EXPECT_FALSE(events->tryNext());
  // A paused stream alone still holds the microphone.
  audio_->setRecordingStreams({stream(12, "zoom", false, true)});
  waitForTwoPolls();
  EXPECT_FALSE(events->tryNext());
  audio_->setRecordingStreams({});
  auto off = next(*events);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->kind, Kind::microphoneDeactivated);
  EXPECT_FALSE(off->usage.isUsingMicInput);
  monitor->stopMonitoring();
  EXPECT_TRUE(events->isFinished());
}

TEST_F(MediaDeviceMonitorTest, LeavesOutItselfMonitorsAndAlwaysOnDaemons) {
  audio_->setRecordingStreams({stream(4242, "anything"), stream(20, "murmory"), stream(21, "recorder", true),
                               stream(22, "siri"), stream(23, "helper")});
  auto users = make()->currentMicrophoneUsers();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].pid, 23);
  EXPECT_FALSE(users[0].bundleID);
  EXPECT_EQ(users[0].appName, "helper");
}

TEST_F(MediaDeviceMonitorTest, HelperWithoutIdentifierIsKeyedByPidAndRestartReportsAgain) {
  audio_->setRecordingStreams({stream(23, "helper")});
  auto monitor = make();
  auto events = monitor->eventStream();
  monitor->startMonitoring();
  ASSERT_TRUE(next(*events));
  monitor->stopMonitoring();
  auto second = monitor->eventStream();
  monitor->startMonitoring();
  auto again = next(*second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, Kind::microphoneActivated);
  audio_->setRecordingStreams({});
  auto off = next(*second);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->usage.pid, 23);
  monitor->stopMonitoring();
}

TEST_F(MediaDeviceMonitorTest, ANewerEventStreamSilencesTheOlderOne) {
  auto monitor = make();
  auto first = monitor->eventStream();
  auto second = monitor->eventStream();
  audio_->setRecordingStreams({stream(10, "zoom")});
  monitor->startMonitoring();
  EXPECT_TRUE(next(*second));
  EXPECT_FALSE(first->tryNext());
  monitor->stopMonitoring();
}

TEST_F(MediaDeviceMonitorTest, AProcessThatCannotBeIdentifiedIsStillReportedAndPollingGoesOn) {
  audio_->setRecordingStreams({stream(30, "unreadable"), stream(10, "zoom")});
  auto monitor = MediaDeviceMonitor::create(
      audio_, {0.02},
      [](const platform::RecordingStreamInfo& s) -> std::optional<platform::AppIdentity> {
        if (s.binary == "unreadable") throw std::runtime_error("/proc refused");
        return byBinary(s);
      },
      4242);
  auto users = monitor->currentMicrophoneUsers();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].pid, 30);
  EXPECT_FALSE(users[0].bundleID);
  EXPECT_EQ(users[1].bundleID, "us.zoom.xos");
  auto events = monitor->eventStream();
  monitor->startMonitoring();
  ASSERT_TRUE(next(*events));
  ASSERT_TRUE(next(*events));
  audio_->setRecordingStreams({stream(10, "zoom")});
  auto off = next(*events);  // the poll thread survived the failing lookups
  ASSERT_TRUE(off);
  EXPECT_EQ(off->kind, Kind::microphoneDeactivated);
  EXPECT_EQ(off->usage.pid, 30);
  monitor->stopMonitoring();
}

TEST_F(MediaDeviceMonitorTest, NoSoundServerMeansNobodyHoldsTheMicrophone) {
  audio_->setAvailable(false);
  EXPECT_TRUE(make()->currentMicrophoneUsers().empty());
}

TEST(MediaDeviceMonitorLiveTest, FindsARecordingClientOfTheRealServer) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ready());
  auto audio = platform::makePulseAudioCaptureService(server.server());
  pid_t mic = testsupport::spawnProcess({"parecord", "--device=mic", "--raw", "/dev/null"},
                                        {.environment = {"PULSE_SERVER=" + server.server()}, .output = server.dir() / "a.log"});
  pid_t speakers = testsupport::spawnProcess({"parecord", "--device=spk.monitor", "--raw", "/dev/null"},
                                             {.environment = {"PULSE_SERVER=" + server.server()}, .output = server.dir() / "b.log"});
  auto monitor = MediaDeviceMonitor::create(audio);
  // Both clients are on the server, so leaving the speakers' one out is the monitor's doing.
  ASSERT_TRUE(murmory::testing::eventually([&] {
    int seen = 0;
    for (const auto& s : audio->recordingStreams()) seen += s.pid == mic || s.pid == speakers ? 1 : 0;
    return seen == 2;
  }));
  const auto users = monitor->currentMicrophoneUsers();
  ASSERT_EQ(users.size(), 1u) << "only the microphone's client, not the speakers' monitor";
  EXPECT_EQ(users[0].pid, mic);
  testsupport::stopProcess(mic);
  testsupport::stopProcess(speakers);
}

TEST_F(MediaDeviceMonitorTest, AwaitedEventsArriveOnTheConsumersStrandAndTheStreamFinishes) {
  audio_->setRecordingStreams({stream(10, "zoom")});
  auto monitor = make();
  auto events = monitor->eventStream();
  asio::io_context context;
  auto strand = asio::make_strand(context);
  auto future = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::vector<std::pair<Kind, bool>>> {
        std::vector<std::pair<Kind, bool>> seen;
        while (auto event = co_await events->next()) {
          seen.emplace_back(event->kind, strand.running_in_this_thread());
          if (event->kind == Kind::microphoneActivated) audio_->setRecordingStreams({});
          if (event->kind == Kind::microphoneDeactivated) monitor->stopMonitoring();
        }
        co_return seen;
      },
      asio::use_future);
  monitor->startMonitoring();
  context.run();  // ends with the stream: the consumer's own thread never blocked on it
  EXPECT_EQ(future.get(), (std::vector<std::pair<Kind, bool>>{{Kind::microphoneActivated, true},
                                                              {Kind::microphoneDeactivated, true}}));
  EXPECT_TRUE(events->isFinished());
}

}  // namespace
