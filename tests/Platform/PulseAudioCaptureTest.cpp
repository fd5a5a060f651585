#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "Platform/AudioCapture.h"
#include "support/CaptureServices.h"

using namespace murmory;
using namespace murmory::platform;
using murmory::testing::eventually;

namespace {

class PulseAudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::PulseServer>();
    ASSERT_TRUE(server_->ready()) << "the test sound server did not start";
    service_ = makePulseAudioCaptureService(server_->server());
  }
  std::unique_ptr<testsupport::PulseServer> server_;
  std::shared_ptr<AudioCaptureService> service_;
};

TEST_F(PulseAudioCaptureTest, ListsMicrophonesApartFromMonitorsAndFindsTheSystemAudio) {
  auto inputs = service_->inputDevices();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].id, "mic");
  EXPECT_FALSE(inputs[0].isMonitor);
  auto def = service_->defaultInputDevice();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id, "mic");
  auto system = service_->systemAudioDevice();
  ASSERT_TRUE(system);
  EXPECT_EQ(system->id, "spk.monitor");
  EXPECT_TRUE(system->isMonitor);
}

TEST_F(PulseAudioCaptureTest, StreamDeliversTheToneInTheRequestedFormatOnTheHostClock) {
  std::mutex mutex;
  std::vector<float> samples;
  std::int64_t firstTime = 0, lastTime = 0;
  float peak = 0;
  auto stream = service_->makeStream({"mic", 48000.0, 1, "test"}, [&](AudioPcmBuffer&& b) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(b.channels, 1);
    EXPECT_EQ(b.sampleRate, 48000);
    if (samples.empty()) firstTime = b.hostTimeNanoseconds;
    EXPECT_GE(b.hostTimeNanoseconds, lastTime);
    lastTime = b.hostTimeNanoseconds;
    samples.insert(samples.end(), b.samples.begin(), b.samples.end());
    for (float s : b.samples) peak = std::max(peak, std::fabs(s));
  }, {});
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::int64_t before = ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
  stream->start();
  server_->playTone("micsink", 1000, 4.0);
  // A null sink's monitor can take a second or two before it delivers, and it delivers silence
  // until the player has started, which under load can take longer than the samples counted here.
  eventually([&] {
    std::lock_guard lock(mutex);
    return samples.size() > 40000 && peak > 0.2f;
  });
  stream->stop();
  std::lock_guard lock(mutex);
  ASSERT_GT(samples.size(), 40000u);
  EXPECT_GT(firstTime, before - 3'000'000'000LL);
  EXPECT_GT(peak, 0.2f) << "the tone played into micsink must reach the mic source";
}

TEST_F(PulseAudioCaptureTest, UnknownDeviceIsReportedAsNotFound) {
  try {
    service_->makeStream({"no-such-source", std::nullopt, std::nullopt, "x"}, {}, {});
    FAIL();
  } catch (const AudioCaptureError& e) {
    EXPECT_EQ(e.code(), AudioCaptureErrorCode::deviceNotFound);
  }
}

TEST_F(PulseAudioCaptureTest, RemovedSourceEndsItsStreamAndIsReportedAsDisconnected) {
  ASSERT_EQ(server_->run({"pactl", "load-module", "module-null-sink", "sink_name=usb"}), 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AudioDeviceEvent> events;
  auto token = service_->observeDevices([&](const AudioDeviceEvent& e) {
    if (e.change == AudioDeviceChange::routed) return;  // the streams' own comings and goings
    std::lock_guard lock(mutex);
    events.push_back(e);
    changed.notify_all();
  });
  auto module = server_->output("load-module module-remap-source master=usb.monitor source_name=usbmic");
  ASSERT_FALSE(module.empty());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !events.empty(); }));
    EXPECT_EQ(events[0].change, AudioDeviceChange::connected);
    EXPECT_EQ(events[0].device.id, "usbmic");
  }
  std::atomic<int> stops{0};
  auto stream = service_->makeStream({"usbmic", std::nullopt, std::nullopt, "x"}, [](AudioPcmBuffer&&) {},
                                     [&](const std::string&) { ++stops; });
  stream->start();
  ASSERT_EQ(server_->run({"pactl", "unload-module", module}), 0);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= 2; }));
  EXPECT_EQ(events[1].change, AudioDeviceChange::disconnected);
  EXPECT_EQ(events[1].device.id, "usbmic");
  lock.unlock();
  EXPECT_TRUE(eventually([&] { return stops > 0; }));
  EXPECT_EQ(stops.load(), 1);
  stream->stop();
}

TEST_F(PulseAudioCaptureTest, AnObserverMayReleaseTheLastReferenceToTheService) {
  ASSERT_EQ(server_->run({"pactl", "load-module", "module-null-sink", "sink_name=usb"}), 0);
  auto holder = std::make_shared<std::shared_ptr<AudioCaptureService>>(makePulseAudioCaptureService(server_->server()));
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  // The token is left to the service's own end; the observer lets the service go from its thread.
  AudioSubscription token = (*holder)->observeDevices([holder, &mutex, &changed, &released](const AudioDeviceEvent&) {
    std::shared_ptr<AudioCaptureService> last;
    {
      std::lock_guard lock(mutex);
      if (!*holder) return;
      last = std::exchange(*holder, nullptr);
    }
    last.reset();  // the service ends here, on its dispatcher thread
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  });
  auto module = server_->output("load-module module-remap-source master=usb.monitor source_name=usbmic");
  ASSERT_FALSE(module.empty());
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return released; }));
  lock.unlock();
  // The service is gone once its dispatcher has dropped the observer, and with it the observer's
  // hold on `holder`.
  EXPECT_TRUE(eventually([&] { return holder.use_count() == 1; }));
  token.reset();  // a subscription that outlives its service removes nothing and does no harm
  EXPECT_TRUE(service_->isAvailable());
}

TEST_F(PulseAudioCaptureTest, RecordingStreamsNameTheirProcessAndSource) {
  pid_t recorder = testsupport::spawnProcess({"parecord", "--device=mic", "--raw", "/dev/null"},
                                             {.environment = {"PULSE_SERVER=" + server_->server()},
                                              .output = server_->dir() / "rec.log"});
  std::vector<RecordingStreamInfo> streams;
  eventually([&] {
    streams = service_->recordingStreams();
    return !streams.empty();
  });
  // The remapped source's own stream on its master is the server's, not a client's.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].pid, recorder);
  EXPECT_EQ(streams[0].sourceId, "mic");
  EXPECT_FALSE(streams[0].sourceIsMonitor);
  ASSERT_TRUE(streams[0].binary);
  EXPECT_EQ(*streams[0].binary, "pacat");  // parecord is pacat under another name
  testsupport::stopProcess(recorder);
}

// What a meeting app plays, and where: a move of its stream to another output is told as a routing
// change, and the stream is then found on that output, with the monitor that records it.
TEST_F(PulseAudioCaptureTest, PlaybackStreamsNameTheirProcessAndOutputAndAMoveIsTold) {
  std::mutex mutex;
  int routed = 0;
  auto token = service_->observeDevices([&](const AudioDeviceEvent& e) {
    std::lock_guard lock(mutex);
    if (e.change == AudioDeviceChange::routed) ++routed;
  });
  pid_t player = testsupport::spawnProcess({"pacat", "--playback", "--device=spk", "/dev/zero"},
                                           {.environment = {"PULSE_SERVER=" + server_->server()},
                                            .output = server_->dir() / "play.log"});
  std::vector<PlaybackStreamInfo> streams;
  auto playerStream = [&]() -> std::optional<PlaybackStreamInfo> {
    streams = service_->playbackStreams();
    for (const auto& s : streams)
      if (s.pid == player) return s;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return playerStream().has_value(); }));
  auto stream = *playerStream();
  EXPECT_EQ(stream.sinkId, "spk");
  EXPECT_EQ(stream.monitorId, "spk.monitor");
  ASSERT_TRUE(stream.binary);
  EXPECT_EQ(*stream.binary, "pacat");
  const int before = [&] {
    std::lock_guard lock(mutex);
    return routed;
  }();
  ASSERT_EQ(server_->run({"pactl", "move-sink-input", std::to_string(stream.index), "micsink"}), 0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return routed > before;
  }));
  EXPECT_TRUE(eventually([&] {
    auto moved = playerStream();
    return moved && moved->sinkId == "micsink" && moved->monitorId == "micsink.monitor";
  }));
  testsupport::stopProcess(player);
}

TEST(PulseAudioCaptureUnavailableTest, NoServerIsReportedAsUnavailableWithoutThrowingFromIsAvailable) {
  auto dir = testsupport::makeTempDir("murmory-nopulse-");
  auto service = makePulseAudioCaptureService("unix:" + (dir / "pulse" / "native").string());
  EXPECT_FALSE(service->isAvailable());
  try {
    service->inputDevices();
    FAIL();
  } catch (const AudioCaptureError& e) {
    EXPECT_EQ(e.code(), AudioCaptureErrorCode::unavailable);
  }
  EXPECT_THROW(service->recordingStreams(), AudioCaptureError);
  EXPECT_THROW(service->playbackStreams(), AudioCaptureError);
  std::filesystem::remove_all(dir);
}

}  // namespace
