// The engine against a real sound server: a tone played into the virtual microphone must land in
// the movie's first track, the speakers' audio in the second, at the same place on the timeline;
// and with the window recorder on a real display, a window that changes as a tone sounds shows the
// change where the muxed movie plays the tone.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "MediaTestSupport.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "Sonvelt/EventConsumer.h"
#include "Sonvelt/MediaMuxer.h"
#include "Sonvelt/MediaTimelineAlignment.h"
#include "Sonvelt/ScreenRecorder.h"
#include "support/CaptureServices.h"

using namespace murmory;
using namespace murmory::sonvelt;

namespace {

namespace media = murmory::sonvelt::testing;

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
double toneEnergyAt(const std::vector<float>& s, std::size_t begin, std::size_t length, double frequency, int rate) {
  double k = 2 * std::cos(2 * M_PI * frequency / rate), s1 = 0, s2 = 0;
  for (std::size_t i = begin; i < begin + length && i < s.size(); ++i) {
    double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (static_cast<double>(length) * length);
}
double toneEnergy(const std::vector<float>& s, std::size_t begin, std::size_t length, double frequency) {
  return toneEnergyAt(s, begin, length, frequency, 48000);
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

// Seconds at which the frequency first rises well above the track's quiet level, finer than
// onset(): windows of 10 ms every 1 ms, placed at their middle (where half the window has the tone).
std::optional<double> preciseOnset(const std::vector<float>& s, int rate, double frequency) {
  const auto window = static_cast<std::size_t>(rate / 100), step = static_cast<std::size_t>(rate / 1000);
  double peak = 0;
  for (std::size_t i = 0; i + window <= s.size(); i += step) peak = std::max(peak, toneEnergyAt(s, i, window, frequency, rate));
  if (peak <= 0) return std::nullopt;
  for (std::size_t i = 0; i + window <= s.size(); i += step) {
    if (toneEnergyAt(s, i, window, frequency, rate) > peak * 0.25) return static_cast<double>(i + window / 2) / rate;
  }
  return std::nullopt;
}

// Plays into a sink of the test's sound server: silence, then from host time `at` (steady clock)
// a tone for `seconds`. The tone's first sample is placed by the stream's own latency (what is
// written now is heard that much later), so it sounds at `at` within the server's timing, not
// after a player's start-up.
class ScheduledTone {
 public:
  ScheduledTone(const std::string& server, const std::string& sink, double frequency,
                std::chrono::steady_clock::time_point at, double seconds)
      : thread_([=, this] { play(server, sink, frequency, at, seconds); }) {}
  // Blocks until the whole tone was played; false when the server refused the stream.
  bool finish() {
    if (thread_.joinable()) thread_.join();
    return ok_;
  }
  // When the tone's first sample was due to sound, by the stream's latency; valid after finish().
  std::chrono::steady_clock::time_point onset() const { return onset_; }
  // Whether the tone sounded where onset() says: read back once it was queued, its end was due
  // where its start and length put it. Not so when the stream ran dry before or during the tone
  // (a busy machine held the player thread up for longer than the stream holds): the server then
  // waits to fill it again and plays the rest later. Valid after finish().
  bool undisturbed() const { return undisturbed_; }

 private:
  void play(const std::string& server, const std::string& sink, double frequency,
            std::chrono::steady_clock::time_point at, double seconds) {
    const int rate = 48000;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    // A quarter second queued: a player thread held up by a busy machine must not let the stream run
    // dry, which would sound the tone later than its onset says.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(250'000, &spec));
    int error = 0;
    pa_simple* stream = pa_simple_new(server.c_str(), "murmory-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec,
                                      nullptr, &attr, &error);
    if (stream == nullptr) return;
    auto write = [&](const std::vector<std::int16_t>& frames) {
      return frames.empty() || pa_simple_write(stream, frames.data(), frames.size() * sizeof(std::int16_t), &error) == 0;
    };
    const std::vector<std::int16_t> tenMilliseconds(rate / 100 * 2, 0);
    bool written = true;
    // When what has been written so far will have been heard. The latency holds for the moment it
    // was read; a reading the thread was held up around is taken again.
    auto heardEnd = [&] {
      for (;;) {
        const auto asked = std::chrono::steady_clock::now();
        const pa_usec_t latency = pa_simple_get_latency(stream, &error);
        if (std::chrono::steady_clock::now() - asked <= std::chrono::milliseconds(2))
          return asked + std::chrono::microseconds(latency);
      }
    };
    for (;;) {
      const auto heard = heardEnd();
      const auto before = std::chrono::duration<double>(at - heard).count();
      if (before > 0.01) {
        if (!(written = write(tenMilliseconds))) break;
        continue;
      }
      // Late (a busy machine kept this thread from its turn), the tone starts as soon as it can, and
      // the test judges the movie against when it really sounded.
      onset_ = heard + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, before)));
      std::vector<std::int16_t> frames(static_cast<std::size_t>(std::max(0.0, before) * rate) * 2, 0);
      for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
        auto v = static_cast<std::int16_t>(0.5 * 32767 * std::sin(2 * M_PI * frequency * i / rate));
        frames.push_back(v);
        frames.push_back(v);
      }
      written = write(frames);
      const auto end = onset_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
      if (written) undisturbed_ = std::chrono::abs(heardEnd() - end) < std::chrono::milliseconds(10);
      written = written && pa_simple_drain(stream, &error) == 0;
      break;
    }
    pa_simple_free(stream);
    ok_ = written;
  }

  bool ok_ = false;
  bool undisturbed_ = false;
  std::chrono::steady_clock::time_point onset_{};
  std::jthread thread_;
};

TEST(AudioCaptureEngineLiveTest, MicrophoneAndSystemAudioLandInTheirTracksAligned) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ready());
  auto dir = testsupport::makeTempDir("murmory-live-");
  // A recording whose tones did not sound where their players say (a busy machine held a player
  // up until its stream ran dry) says nothing about the capture: it is made again.
  std::filesystem::path url;
  double micSounded = 0, apart = 0;  // seconds into the recording; system tone after microphone tone
  bool undisturbed = false;
  for (int attempt = 1; attempt <= 6 && !undisturbed; ++attempt) {
    auto audio = platform::makePulseAudioCaptureService(server.server());
    auto engine = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard,
                                             CapturePermissions::forServices(audio, nullptr), audio);
    engine->requestPermissions(RecordingStartRequest::automatic);
    url = engine->startRecording(std::nullopt, "Live " + std::to_string(attempt), dir);
    // Null sinks take a moment to flow; each tone is scheduled on its stream's latency, so a busy
    // machine starting one player late cannot set the two apart.
    const auto moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    ScheduledTone microphone(server.server(), "micsink", 1000, moment, 1.5);
    ScheduledTone speakers(server.server(), "spk", 2500, moment, 1.5);
    ASSERT_TRUE(microphone.finish());
    ASSERT_TRUE(speakers.finish());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto metadata = engine->stopRecording();
    ASSERT_GT(metadata.fileSize, 0);
    undisturbed = microphone.undisturbed() && speakers.undisturbed();
    micSounded = 2.0 + std::chrono::duration<double>(microphone.onset() - moment).count();
    apart = std::chrono::duration<double>(speakers.onset() - microphone.onset()).count();
  }
  ASSERT_TRUE(undisturbed) << "on every attempt a tone player was held up until its stream ran dry";

  auto mic = decodeTrack(url, 0);
  auto system = decodeTrack(url, 1);
  ASSERT_GT(mic.size(), 48000u * 3);
  ASSERT_GT(system.size(), 48000u * 3);
  auto micOnset = onset(mic, 1000);
  auto systemOnset = onset(system, 2500);
  ASSERT_TRUE(micOnset);
  ASSERT_TRUE(systemOnset);
  // The tone sounds where it was played, 2 s in: audio is stamped from the first buffer on, not
  // placed where the server's first late delivery arrived.
  EXPECT_NEAR(*micOnset, micSounded, 0.1);
  EXPECT_NEAR(*systemOnset - *micOnset, apart, 0.03) << "the two tracks must stay on one timeline";
  auto middle = static_cast<std::size_t>((*micOnset + 0.5) * 48000);
  EXPECT_GT(toneEnergy(mic, middle, 4800, 1000), 50 * toneEnergy(mic, middle, 4800, 2500));
  EXPECT_GT(toneEnergy(system, middle, 4800, 2500), 50 * toneEnergy(system, middle, 4800, 1000));
  std::filesystem::remove_all(dir);
}

// The window turns white at the moment a tone sounds on the speakers and on the microphone; the
// muxed movie must show the change and play the tones at the same place. A frame can show the
// change only once it is captured after it, so the video may be up to one frame interval late,
// never early; beyond that the same 30 ms a person notices between sound and picture.
TEST(AudioCaptureEngineLiveTest, AWindowChangeAndItsSoundLandTogetherInTheMuxedMovie) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ready());
  testsupport::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  testsupport::TestWindow window(display.name(), "Zoom Meeting", 320, 240, "zoom", 0x000000);
  ASSERT_TRUE(window.ok());
  auto dir = testsupport::makeTempDir("murmory-av-");
  const double frameRate = 30.0;

  auto audio = platform::makePulseAudioCaptureService(server.server());
  auto windows = platform::makeX11WindowCaptureService(display.name());
  auto engine = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard,
                                           CapturePermissions::forServices(audio, windows), audio);
  auto recorder = ScreenRecorder::create({320, 240, frameRate, 500'000, false}, windows);
  auto recorderEvents = recorder->events();
  testsupport::EventConsumer owner;
  std::mutex mutex;
  std::int64_t microphoneFrames = 0, systemFrames = 0;
  engine->setLiveAudioSink([&](LiveAudioTrack track, const AudioSampleBuffer& buffer) {
    std::lock_guard lock(mutex);
    (track == LiveAudioTrack::microphone ? microphoneFrames : systemFrames) += buffer.frameCount();
  });
  auto framesOf = [&](LiveAudioTrack track) {
    std::lock_guard lock(mutex);
    return track == LiveAudioTrack::microphone ? microphoneFrames : systemFrames;
  };

  const auto audioURL = engine->startRecording(std::nullopt, "Flash", dir);
  const auto videoURL = recorder->startRecording("us.zoom.xos", dir, std::string("Flash"));
  auto started = owner.next(*recorderEvents);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->first.kind, ScreenRecorder::Event::Kind::videoTimelineStarted);
  // Both audio tracks flow (half a second of each) before the moment is set.
  ASSERT_TRUE(murmory::testing::eventually([&] {
    return framesOf(LiveAudioTrack::microphone) >= 24000 && framesOf(LiveAudioTrack::system) >= 24000;
  }));

  const auto moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  ScheduledTone speakers(server.server(), "spk", 2500, moment, 1.0);
  ScheduledTone microphone(server.server(), "micsink", 1000, moment, 1.0);
  std::this_thread::sleep_until(moment);
  const auto fillStart = std::chrono::steady_clock::now();
  window.fill(0xffffff);
  const auto fillEnd = std::chrono::steady_clock::now();
  ASSERT_TRUE(speakers.finish());
  ASSERT_TRUE(microphone.finish());
  // The tones' end has reached the engine (a quarter second more of each track).
  const auto mark = std::min(framesOf(LiveAudioTrack::microphone), framesOf(LiveAudioTrack::system));
  ASSERT_TRUE(murmory::testing::eventually([&] {
    return framesOf(LiveAudioTrack::microphone) >= mark + 12000 && framesOf(LiveAudioTrack::system) >= mark + 12000;
  }));
  auto video = recorder->stopRecording();
  auto sound = engine->stopRecording();
  ASSERT_TRUE(sound.mediaTimelineOrigin);
  ASSERT_TRUE(video.mediaTimelineOrigin);
  auto lead = MediaTimelineAlignment::audioLeadTime(sound.mediaTimelineOrigin, video.mediaTimelineOrigin);
  ASSERT_TRUE(lead);

  const auto movieURL = dir / "Flash_muxed.mov";
  MediaMuxer().mux(videoURL, audioURL, movieURL, *lead);
  int videoStream = -1, audioStream = -1;
  auto streams = media::probe(movieURL);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].isVideo) videoStream = static_cast<int>(i);
    if (streams[i].isAudio) audioStream = static_cast<int>(i);
  }
  ASSERT_GE(videoStream, 0);
  ASSERT_GE(audioStream, 0);

  // The picture: the last dark frame and the first white one.
  auto frames = media::frameLuma(movieURL, videoStream);
  std::optional<double> lastDark, firstWhite;
  for (const auto& f : frames) {
    if (f.luma > 128) {
      firstWhite = f.time;
      break;
    }
    lastDark = f.time;
  }
  ASSERT_TRUE(lastDark && firstWhite) << frames.size() << " frames";
  // The sound: the mix of both tracks, each tone on its own frequency.
  int rate = 0;
  auto mix = media::decodeChannel(movieURL, audioStream, &rate);
  ASSERT_GT(rate, 0);
  auto speakerOnset = preciseOnset(mix, rate, 2500);
  auto microphoneOnset = preciseOnset(mix, rate, 1000);
  ASSERT_TRUE(speakerOnset && microphoneOnset);

  // Each stimulus on the movie's timeline, whose zero is the video's first frame. The test
  // schedules both tones and the change for one moment, but a busy machine can make any of them
  // late, so each is judged against when it really happened.
  auto nanoseconds = [](platform::MediaTime t) { return t.convertScale(1'000'000'000).value; };
  auto onTimeline = [&](std::chrono::steady_clock::time_point t) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() -
                               nanoseconds(*video.mediaTimelineOrigin)) / 1e9;
  };
  const double changeFrom = onTimeline(fillStart), changeBy = onTimeline(fillEnd);
  const double speakersSounded = onTimeline(speakers.onset()), microphoneSounded = onTimeline(microphone.onset());
  const double interval = 1.0 / frameRate, margin = 0.03;
  SCOPED_TRACE(::testing::Message() << "moment " << onTimeline(moment) << " s; window changed between " << changeFrom
                                    << " and " << changeBy << " s; tones sounded at " << speakersSounded << " and "
                                    << microphoneSounded << " s; picture changed between frames at " << *lastDark
                                    << " and " << *firstWhite << " s; speakers' tone at " << *speakerOnset
                                    << " s, microphone's at " << *microphoneOnset << " s");
  EXPECT_NEAR(*speakerOnset, speakersSounded, margin);
  EXPECT_NEAR(*microphoneOnset, microphoneSounded, margin);
  EXPECT_NEAR(*speakerOnset - *microphoneOnset, speakersSounded - microphoneSounded, margin)
      << "the two tracks must stay on one timeline";
  EXPECT_LE(*lastDark, changeBy + margin) << "a frame after the change still shows the old picture";
  EXPECT_LE(*firstWhite, changeBy + interval + margin) << "the change came more than a frame late";
  // Against the sound: the movie's picture, moved by where the movie placed each tone, must change
  // no earlier than the window did and no more than a frame after it.
  for (auto [onsetTime, sounded] : {std::pair{*speakerOnset, speakersSounded}, std::pair{*microphoneOnset, microphoneSounded}}) {
    const double pictureBySound = *firstWhite - (onsetTime - sounded);
    EXPECT_GE(pictureBySound, changeFrom - margin) << "the picture changed before its sound";
    EXPECT_LE(pictureBySound, changeBy + interval + margin) << "the picture changed more than a frame after its sound";
  }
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
