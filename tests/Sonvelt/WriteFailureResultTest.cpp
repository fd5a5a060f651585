// A write failure of the audio movie (a full disk) reaches the owner in the stop result.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "Platform/FakeAudioCapture.h"
#include "Platform/TimeUtil.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "Sonvelt/DurationProbe.h"
#include "support/CaptureServices.h"

using namespace murmory;
using namespace murmory::sonvelt;

namespace {

platform::AudioPcmBuffer tone(int channels) {
  platform::AudioPcmBuffer b;
  b.sampleRate = 48000;
  b.channels = channels;
  b.hostTimeNanoseconds = platform::hostTimeNanoseconds();
  b.samples.assign(static_cast<std::size_t>(480 * channels), 0.1f);
  return b;
}

TEST(WriteFailureResultTest, AFullDiskIsInTheAudioStopResult) {
  const auto dir = testsupport::makeTempDir("murmory-full-");
  auto audio = std::make_shared<platform::FakeAudioCaptureService>();
  audio->setDevices({{"mic", "Microphone", false, true, 48000, 1}, {"spk.monitor", "Speakers", true, false, 48000, 2}},
                    "mic", "spk.monitor");
  CapturePermissions granted;
  granted.microphoneStatus = [] { return 3; };
  granted.requestMicrophone = [] { return true; };
  granted.screenCaptureGranted = [] { return true; };
  granted.requestScreenCapture = [] { return true; };
  for (const bool full : {true, false}) {
    auto engine = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard, granted, audio);
    engine->waitForPendingEvents();
    // Room for the movie's header only.
    auto diskFull = std::make_shared<std::atomic<bool>>(false);
    engine->audioWriter().setWriteHookForTesting([diskFull](std::size_t) { return *diskFull ? -ENOSPC : 0; });
    auto events = engine->events();
    const auto file = engine->startRecording(std::nullopt, full ? "Full" : "Roomy", dir);
    *diskFull = full;
    for (int i = 0; i < 700; ++i) {  // 7 s: past the first 5 s fragment
      audio->emit("mic", tone(1));
      audio->emit("spk.monitor", tone(2));
    }
    const auto metadata = engine->stopRecording();
    if (full) {
      ASSERT_TRUE(metadata.writeFailure.has_value());
      EXPECT_EQ(metadata.writeFailure->errorNumber, ENOSPC);
      EXPECT_EQ(metadata.writeFailure->description, "No space left on device");
    } else {
      EXPECT_FALSE(metadata.writeFailure.has_value());
    }
    // The duration is what the file plays.
    EXPECT_NEAR(metadata.duration, probeDuration(file), 0.05);
    // The owner hears of it as it happens, not only at the stop.
    int told = 0;
    while (auto event = events->tryReceive()) {
      if (event->kind == AudioCaptureEngine::Event::Kind::writeFailed) {
        ++told;
        EXPECT_EQ(event->failure, "No space left on device");
      }
    }
    EXPECT_EQ(told, full ? 1 : 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
