// The engine against a real sound server: a tone played into the virtual microphone must land in
// the movie's first track, the speakers' audio in the second, at the same place on the timeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "Sonvelt/AudioCaptureEngine.h"
#include "support/CaptureServices.h"

using namespace murmory;
using namespace murmory::sonvelt;

namespace {

std::vector<float> decodeTrack(const std::filesystem::path& movie, int track) {
  std::string command = "ffmpeg -v error -i '" + movie.string() + "' -map 0:a:" + std::to_string(track) +
                        " -f f32le -ac 1 -ar 48000 - 2>/dev/null";
  std::vector<float> samples;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    float buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, sizeof(float), 4096, pipe)) > 0) samples.insert(samples.end(), buffer, buffer + n);
    pclose(pipe);
  }
  return samples;
}

// Energy of one frequency in a window (Goertzel), normalised by the window length.
double toneEnergy(const std::vector<float>& s, std::size_t begin, std::size_t length, double frequency) {
  double k = 2 * std::cos(2 * M_PI * frequency / 48000), s1 = 0, s2 = 0;
  for (std::size_t i = begin; i < begin + length && i < s.size(); ++i) {
    double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (static_cast<double>(length) * length);
}

// Seconds at which the frequency first rises well above the track's quiet level.
std::optional<double> onset(const std::vector<float>& s, double frequency) {
  const std::size_t window = 480;
  double peak = 0;
  for (std::size_t i = 0; i + window <= s.size(); i += window) peak = std::max(peak, toneEnergy(s, i, window, frequency));
  if (peak <= 0) return std::nullopt;
  for (std::size_t i = 0; i + window <= s.size(); i += window) {
    if (toneEnergy(s, i, window, frequency) > peak * 0.25) return static_cast<double>(i) / 48000;
  }
  return std::nullopt;
}

TEST(AudioCaptureEngineLiveTest, MicrophoneAndSystemAudioLandInTheirTracksAligned) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ready());
  auto dir = testsupport::makeTempDir("murmory-live-");
  auto audio = platform::makePulseAudioCaptureService(server.server());
  auto engine = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard,
                                           CapturePermissions::forServices(audio, nullptr), audio);
  engine->requestPermissions(RecordingStartRequest::automatic);
  auto url = engine->startRecording(std::nullopt, "Live", dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // null sinks take a moment to flow
  server.playTone("micsink", 1000, 1.5);
  server.playTone("spk", 2500, 1.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto metadata = engine->stopRecording();
  ASSERT_GT(metadata.fileSize, 0);

  auto mic = decodeTrack(url, 0);
  auto system = decodeTrack(url, 1);
  ASSERT_GT(mic.size(), 48000u * 3);
  ASSERT_GT(system.size(), 48000u * 3);
  auto micOnset = onset(mic, 1000);
  auto systemOnset = onset(system, 2500);
  ASSERT_TRUE(micOnset);
  ASSERT_TRUE(systemOnset);
  // The tone sounds where it was played, 2 s in (plus the player's start-up): audio is stamped
  // from the first buffer on, not placed where the server's first late delivery arrived.
  EXPECT_NEAR(*micOnset, 2.05, 0.1);
  EXPECT_NEAR(*micOnset, *systemOnset, 0.03) << "the two tracks must stay on one timeline";
  auto middle = static_cast<std::size_t>((*micOnset + 0.5) * 48000);
  EXPECT_GT(toneEnergy(mic, middle, 4800, 1000), 50 * toneEnergy(mic, middle, 4800, 2500));
  EXPECT_GT(toneEnergy(system, middle, 4800, 2500), 50 * toneEnergy(system, middle, 4800, 1000));
  std::filesystem::remove_all(dir);
}

TEST(AudioCaptureEngineLiveTest, UnpluggingTheMicrophoneSwitchesToTheRemainingOne) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ready());
  ASSERT_EQ(server.run({"pactl", "load-module", "module-null-sink", "sink_name=usb"}), 0);
  auto module = server.output("load-module module-remap-source master=usb.monitor source_name=usbmic");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(server.run({"pactl", "set-default-source", "usbmic"}), 0);
  auto dir = testsupport::makeTempDir("murmory-live-");
  auto audio = platform::makePulseAudioCaptureService(server.server());
  auto engine = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard,
                                           CapturePermissions::forServices(audio, nullptr), audio);
  engine->startRecording(std::nullopt, "Unplug", dir);
  ASSERT_EQ(engine->currentMicrophoneDeviceId(), "usbmic");
  ASSERT_EQ(server.run({"pactl", "unload-module", module}), 0);
  for (int i = 0; i < 250 && engine->currentMicrophoneDeviceId() != "mic"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(engine->currentMicrophoneDeviceId(), "mic");
  EXPECT_TRUE(engine->isRecordingActive());
  auto metadata = engine->stopRecording();
  EXPECT_GT(metadata.fileSize, 0);
  std::filesystem::remove_all(dir);
}

TEST(AudioCaptureEngineLiveTest, WithoutASoundServerNothingIsRecorded) {
  auto dir = testsupport::makeTempDir("murmory-live-");
  auto audio = platform::makePulseAudioCaptureService("unix:" + (dir / "none").string());
  auto engine = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard,
                                           CapturePermissions::forServices(audio, nullptr), audio);
  try {
    engine->requestPermissions(RecordingStartRequest::user);
    FAIL();
  } catch (const CaptureError& e) {
    EXPECT_TRUE(AudioCaptureEngine::isPermissionFailure(e));
  }
  EXPECT_THROW(engine->startRecording(std::nullopt, std::nullopt, dir), CaptureError);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
