// The live recap's audio source over the capture engine on the in-memory sound server.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <thread>

#include "App/Processing/LiveRecapEngineSource.h"
#include "Platform/FakeAudioCapture.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"
#include "Platform/TimeUtil.h"

namespace murmory::app {
namespace {

using namespace std::chrono_literals;

sonvelt::CapturePermissions granted() {
  sonvelt::CapturePermissions p;
  p.microphoneStatus = [] { return 3; };
  p.requestMicrophone = [] { return true; };
  p.screenCaptureGranted = [] { return true; };
  p.requestScreenCapture = [] { return true; };
  return p;
}

platform::AudioPcmBuffer tenMilliseconds(int channels) {
  platform::AudioPcmBuffer b;
  b.sampleRate = 48000;
  b.channels = channels;
  b.hostTimeNanoseconds = platform::hostTimeNanoseconds();
  b.samples.assign(static_cast<std::size_t>(480 * channels), 0.1f);
  return b;
}

class LiveRecapEngineSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_->setDevices({{"mic", "mic", false, true, 48000, 1}, {"spk.monitor", "spk", true, false, 48000, 2}}, "mic",
                       "spk.monitor");
    engine_ = sonvelt::AudioCaptureEngine::create(sonvelt::SystemAudioWatchdogConfiguration::standard, granted(), audio_);
    engine_->waitForPendingEvents();
  }
  template <class T>
  T await(asio::awaitable<T> op) {
    auto future = asio::co_spawn(context_, std::move(op), asio::use_future);
    while (future.wait_for(0s) != std::future_status::ready) {
      context_.restart();
      context_.run_for(2ms);
    }
    return future.get();
  }
  void await(asio::awaitable<void> op) {
    auto future = asio::co_spawn(context_, std::move(op), asio::use_future);
    while (future.wait_for(0s) != std::future_status::ready) {
      context_.restart();
      context_.run_for(2ms);
    }
    future.get();
  }

  murmory::testing::TempFolder temp_;
  asio::io_context context_;
  std::shared_ptr<platform::FakeAudioCaptureService> audio_ = std::make_shared<platform::FakeAudioCaptureService>();
  std::shared_ptr<sonvelt::AudioCaptureEngine> engine_;
};

TEST_F(LiveRecapEngineSourceTest, BuffersArriveBySpeakerSideUntilTheSinkIsRemoved) {
  LiveRecapEngineSource source(engine_);
  EXPECT_FALSE(await(source.recordingStart())) << "no recording runs";
  std::mutex mutex;
  std::vector<LiveRecapTrack> tracks;
  await(source.setSink([&](LiveRecapTrack t, const platform::AudioPcmBuffer&) {
    std::lock_guard lock(mutex);
    tracks.push_back(t);
  }));
  engine_->startRecording(std::nullopt, "Recap", temp_.path());
  EXPECT_TRUE(await(source.recordingStart()));
  audio_->emit("mic", tenMilliseconds(1));
  audio_->emit("spk.monitor", tenMilliseconds(2));
  auto count = [&] {
    std::lock_guard lock(mutex);
    return tracks.size();
  };
  ASSERT_TRUE(murmory::testing::eventually([&] { return count() >= 2; }));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_NE(std::find(tracks.begin(), tracks.end(), LiveRecapTrack::you), tracks.end());
    EXPECT_NE(std::find(tracks.begin(), tracks.end(), LiveRecapTrack::remote), tracks.end());
  }
  await(source.setSink(nullptr));
  audio_->emit("mic", tenMilliseconds(1));
  // A later sink receiving a later buffer shows the one before it has gone by.
  std::atomic<int> later{0};
  await(source.setSink([&](LiveRecapTrack, const platform::AudioPcmBuffer&) { ++later; }));
  audio_->emit("mic", tenMilliseconds(1));
  ASSERT_TRUE(murmory::testing::eventually([&] { return later.load() >= 1; }));
  EXPECT_EQ(count(), 2u) << "after removal buffers reach nobody";
  EXPECT_EQ(later.load(), 1) << "nor the next sink";
  await(source.setSink(nullptr));
  engine_->stopRecording();
}

TEST_F(LiveRecapEngineSourceTest, ARecapSleepingASecondLeavesTheRecordingUnbroken) {
  LiveRecapEngineSource source(engine_, {8});
  std::atomic<int> delivered{0};
  await(source.setSink([&](LiveRecapTrack, const platform::AudioPcmBuffer&) {
    if (delivered++ == 0) std::this_thread::sleep_for(1s);
  }));
  engine_->startRecording(std::nullopt, "Slow recap", temp_.path());
  auto slowest = 0ns;
  for (int i = 0; i < 100; ++i) {
    auto before = std::chrono::steady_clock::now();
    audio_->emit("mic", tenMilliseconds(1));
    audio_->emit("spk.monitor", tenMilliseconds(2));
    slowest = std::max<std::chrono::nanoseconds>(slowest, std::chrono::steady_clock::now() - before);
    std::this_thread::sleep_for(10ms);
  }
  auto metadata = engine_->stopRecording();
  EXPECT_LT(slowest, 500ms) << "the capture thread never waits for the recap";
  EXPECT_GT(metadata.duration, 0.8) << "the recording holds all the audio";
  EXPECT_GT(source.droppedBuffers(), 0u) << "the recap lost the oldest buffers, counted";
  await(source.setSink(nullptr));
}

}  // namespace
}  // namespace murmory::app
