#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Platform/FakeAudioCapture.h"
#include "Platform/TimeUtil.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "Sonvelt/EventConsumer.h"
#include "support/CaptureServices.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

using namespace murmory;
using namespace murmory::sonvelt;

namespace {

CapturePermissions granted() {
  CapturePermissions p;
  p.microphoneStatus = [] { return 3; };
  p.requestMicrophone = [] { return true; };
  p.screenCaptureGranted = [] { return true; };
  p.requestScreenCapture = [] { return true; };
  return p;
}

platform::AudioDevice device(std::string id, bool builtIn = false, bool monitor = false) {
  return {id, id + " name", monitor, builtIn, 48000, monitor ? 2 : 1};
}

platform::AudioPcmBuffer silence(double rate, int channels, int frames) {
  platform::AudioPcmBuffer b;
  b.sampleRate = rate;
  b.channels = channels;
  b.hostTimeNanoseconds = platform::hostTimeNanoseconds();
  b.samples.assign(static_cast<std::size_t>(frames * channels), 0.1f);
  return b;
}

void waitFor(const std::function<bool()>& condition, int milliseconds = 3000) {
  murmory::testing::eventually(condition, std::chrono::milliseconds(milliseconds));
}

class AudioCaptureEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("murmory-engine-");
    audio_->setDevices({device("headset"), device("builtin", true), device("spk.monitor", false, true)}, "headset",
                       "spk.monitor");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::shared_ptr<AudioCaptureEngine> make(SystemAudioWatchdogConfiguration c = SystemAudioWatchdogConfiguration::standard,
                                           CapturePermissions p = granted()) {
    auto engine = AudioCaptureEngine::create(c, p, audio_);
    engine->waitForPendingEvents();  // device observers registered
    return engine;
  }
  std::filesystem::path dir_;
  std::shared_ptr<platform::FakeAudioCaptureService> audio_ = std::make_shared<platform::FakeAudioCaptureService>();
};

TEST(AudioCaptureEngineNamesTest, RecordingNamesBecomeSafeBaseNames) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {"Weekly sync - Zoom", "Weekly_sync"},
      {"Q3: plan/review | Microsoft Teams", "Q3_plan_review"},
      {"a  b", "a_b"},
      {"???", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string(60, 'x'), std::string(50, 'x')},
      {"Plan - Google Meet - Zoom", "Plan"},
      {"Plan - Zoom - Google Meet", "Plan_-_Zoom"},
      {"../../etc/passwd", "etc_passwd"},
      {".hidden", "hidden"},
      {"tab\there\x01", "tab_here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioCaptureEngine::sanitizeFilename(c.name), c.base) << c.name.value_or("<none>");
  }
  // Fifty characters of four bytes each stay within the byte cap, on a character boundary.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\U0001F600";
  auto base = AudioCaptureEngine::sanitizeFilename(wide);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 200u);
  EXPECT_EQ(AudioCaptureEngine::markersURL("/r/a.b.mov"), "/r/a.b_markers.json");
  EXPECT_EQ(AudioCaptureEngine::manualRecordingAction(false, false), AudioCaptureEngine::ManualRecordingAction::start);
  EXPECT_EQ(AudioCaptureEngine::manualRecordingAction(true, false),
            AudioCaptureEngine::ManualRecordingAction::ignoreAlreadyRecording);
  EXPECT_EQ(AudioCaptureEngine::manualRecordingAction(false, true),
            AudioCaptureEngine::ManualRecordingAction::ignoreAlreadyRecording);
}

TEST_F(AudioCaptureEngineTest, PermissionsAreSettledMicrophoneFirst) {
  struct Case {
    int status;
    bool micGrant;
    bool screen;
    bool screenGrant;
    RecordingStartRequest request;
    bool ok;
    bool flagWritten;
  };
  const Case cases[] = {
      {3, false, true, false, RecordingStartRequest::automatic, true, false},
      {0, true, true, false, RecordingStartRequest::automatic, false, false},
      {0, true, true, false, RecordingStartRequest::user, true, false},
      {2, true, true, true, RecordingStartRequest::user, false, false},
      {3, false, false, false, RecordingStartRequest::user, false, true},
      {3, false, false, false, RecordingStartRequest::automatic, false, false},
      {3, false, false, true, RecordingStartRequest::user, true, false},
  };
  for (const auto& c : cases) {
    int prompts = 0;
    std::optional<bool> flag;
    CapturePermissions p;
    p.microphoneStatus = [&] { return c.status; };
    p.requestMicrophone = [&] {
      ++prompts;
      return c.micGrant;
    };
    p.screenCaptureGranted = [&] { return c.screen; };
    p.requestScreenCapture = [&] { return c.screenGrant; };
    p.setDefault = [&](const std::string& key, bool v) {
      EXPECT_EQ(key, "screenCaptureAccessRequested");
      flag = v;
    };
    auto engine = make(SystemAudioWatchdogConfiguration::standard, p);
    bool ok = true;
    try {
      engine->requestPermissions(c.request);
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.code(), CaptureErrorCode::permissionDenied);
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.status;
    EXPECT_EQ(flag.has_value(), c.flagWritten) << c.status;
    if (c.request == RecordingStartRequest::automatic) {
      EXPECT_EQ(prompts, 0);
    }
  }
}

TEST_F(AudioCaptureEngineTest, PermissionFailuresAreRecognised) {
  EXPECT_TRUE(AudioCaptureEngine::isPermissionFailure(CaptureError(CaptureErrorCode::permissionDenied)));
  EXPECT_FALSE(AudioCaptureEngine::isPermissionFailure(CaptureError(CaptureErrorCode::noDevicesFound)));
  EXPECT_TRUE(AudioCaptureEngine::isSystemPermissionDecline(
      platform::WindowCaptureError(platform::WindowCaptureErrorCode::permissionDenied, "x")));
  EXPECT_TRUE(AudioCaptureEngine::isSystemPermissionDecline(std::runtime_error("TCC refused")));
  EXPECT_TRUE(AudioCaptureEngine::isSystemPermissionDecline(std::runtime_error("the user declined")));
  EXPECT_FALSE(AudioCaptureEngine::isSystemPermissionDecline(std::runtime_error("Declined")));
}

TEST_F(AudioCaptureEngineTest, RecordsBothTracksAndDescribesTheMovie) {
  murmory::testing::LogCapture logs;
  auto engine = make();
  std::mutex mutex;
  std::vector<LiveAudioTrack> live;
  EXPECT_FALSE(engine->setLiveAudioSink([&](LiveAudioTrack t, const AudioSampleBuffer&) {
    std::lock_guard lock(mutex);
    live.push_back(t);
  }));
  EXPECT_FALSE(engine->currentElapsedTime());
  const auto beforeStart = std::chrono::steady_clock::now();
  auto url = engine->startRecording("Zoom", "Weekly sync - Zoom", dir_);
  EXPECT_EQ(url.parent_path(), dir_);
  EXPECT_EQ(url.filename().string().rfind("Weekly_sync_", 0), 0u);
  EXPECT_EQ(url.extension(), ".mov");
  EXPECT_TRUE(engine->isRecordingActive());
  EXPECT_EQ(engine->currentMicrophoneDeviceId(), "builtin");  // a Zoom call prefers the built-in microphone
  EXPECT_TRUE(engine->liveAudioOrigin());
  EXPECT_THROW(engine->startRecording(std::nullopt, std::nullopt, dir_), CaptureError);
  // Stamped 10 ms apart on the recording's own time line: the writer places a buffer at its capture
  // time and fills a hole before it with silence, so stamps taken as this thread goes would make
  // the file as long as the loop happened to take. The pause puts the markers 0.5 s in.
  const auto origin = engine->mediaTimelineOrigin();
  ASSERT_TRUE(origin);
  const std::int64_t zero = origin->convertScale(1'000'000'000).value;
  for (int i = 0; i < 50; ++i) {
    auto microphone = silence(48000, 1, 480);
    auto system = silence(48000, 2, 480);
    microphone.hostTimeNanoseconds = system.hostTimeNanoseconds = zero + i * std::int64_t{10'000'000};
    audio_->emit("builtin", std::move(microphone));
    audio_->emit("spk.monitor", std::move(system));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  engine->insertMarker("one");
  engine->insertMarker("two");
  engine->insertMarker("three");
  auto metadata = engine->stopRecording();
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - beforeStart).count();
  EXPECT_EQ(metadata.sampleRate, 48000);
  EXPECT_EQ(metadata.channels, 2);
  EXPECT_EQ(metadata.format, "QuickTime/AAC");
  EXPECT_GT(metadata.fileSize, 0);
  EXPECT_TRUE(metadata.mediaTimelineOrigin);
  // The audio the file holds: 50 buffers of 10 ms, then silence to where the capture stopped, which
  // a busy machine puts later than the last buffer's end (a loop of 0.57 s gave 0.566 s).
  EXPECT_GE(metadata.duration, 0.5 - 0.01);
  EXPECT_LE(metadata.duration, std::max(0.5, ran) + 0.05);
  // Its length is a number, shown in the log as one.
  EXPECT_EQ(logs.countStartingWith("Sonvelt", "Recording stopped. Duration: 0."), 1u);
  EXPECT_FALSE(engine->isRecordingActive());
  EXPECT_EQ(audio_->streamsRunning("builtin") + audio_->streamsRunning("spk.monitor"), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(live.begin(), live.end(), LiveAudioTrack::microphone), live.end());
    EXPECT_NE(std::find(live.begin(), live.end(), LiveAudioTrack::system), live.end());
  }
  auto markers = AudioCaptureEngine::loadMarkers(url);
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[2].label, "three");
  EXPECT_GT(markers[0].timestamp, 0.4);
  auto json = nlohmann::json::parse(std::ifstream(AudioCaptureEngine::markersURL(url)));
  EXPECT_EQ(json[0]["createdAt"].get<std::string>().back(), 'Z');
  EXPECT_THROW(engine->stopRecording(), CaptureError);
  // The next recording has no markers of the last one, and writes no markers file.
  auto second = engine->startRecording(std::nullopt, std::nullopt, dir_);
  EXPECT_EQ(second.filename().string().rfind("Recording_", 0), 0u);
  engine->stopRecording();
  EXPECT_FALSE(std::filesystem::exists(AudioCaptureEngine::markersURL(second)));
}

TEST_F(AudioCaptureEngineTest, FailedStartLeavesNoFileAndTheNextStartWorks) {
  auto engine = make();
  audio_->failNextStream("spk.monitor");
  EXPECT_THROW(engine->startRecording(std::nullopt, "Broken", dir_), platform::AudioCaptureError);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_FALSE(engine->isRecordingActive());
  audio_->failNextStart("spk.monitor");
  EXPECT_THROW(engine->startRecording(std::nullopt, "Broken", dir_), platform::AudioCaptureError);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_EQ(audio_->streamsRunning("headset"), 0);
  auto url = engine->startRecording(std::nullopt, "Works", dir_);
  EXPECT_TRUE(engine->isRecordingActive());
  engine->stopRecording();
  EXPECT_TRUE(std::filesystem::exists(url));
}

TEST_F(AudioCaptureEngineTest, MissingServerOrDeviceIsReportedNotRecorded) {
  auto engine = make();
  audio_->setDevices({device("spk.monitor", false, true)}, std::nullopt, "spk.monitor");
  try {
    engine->startRecording(std::nullopt, std::nullopt, dir_);
    FAIL();
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.code(), CaptureErrorCode::noDevicesFound);
  }
  audio_->setAvailable(false);
  auto live = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard,
                                         CapturePermissions::forServices(audio_, nullptr), audio_);
  try {
    live->requestPermissions(RecordingStartRequest::user);
    FAIL();
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.code(), CaptureErrorCode::permissionDenied);
  }
  try {
    live->startRecording(std::nullopt, std::nullopt, dir_);
    FAIL();
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.code(), CaptureErrorCode::permissionDenied);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A start that fails says what the capture met and what fixes it, naming the recordings folder
// when it is the folder that refused the movie.
TEST_F(AudioCaptureEngineTest, AFailedStartSaysTheCauseItMetAndItsFix) {
  struct Case {
    const char* name;
    bool server;                   // a sound server answers
    bool output;                   // it has an output whose monitor is the system audio
    bool input;                    // and a microphone
    int headerError;               // errno the disk answers the movie's first write with; 0: none
    CaptureErrorCode code;
    std::vector<std::string> says;  // in the message
    bool namesFolder;
  };
  const Case cases[] = {
      {"no sound server", false, true, true, 0, CaptureErrorCode::permissionDenied,
       {"No sound server answers", "Start PipeWire or PulseAudio"}, false},
      {"no output device", true, false, true, 0, CaptureErrorCode::permissionDenied,
       {"The sound server has no output device, so the system audio", "`pactl set-default-sink`"}, false},
      {"no microphone", true, true, false, 0, CaptureErrorCode::noDevicesFound,
       {"No microphone", "`pactl set-default-source`"}, false},
      {"a full disk", true, true, true, ENOSPC, CaptureErrorCode::outputFolderFull,
       {"The disk of the recordings folder ", " is full", "Free some space on it"}, true},
      {"a read-only disk", true, true, true, EROFS, CaptureErrorCode::outputFolderNotWritable,
       {"can't be written (Read-only file system)", "Make it writable"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::AudioDevice> devices;
    if (c.input) devices.push_back(device("headset"));
    if (c.output) devices.push_back(device("spk.monitor", false, true));
    audio_->setDevices(devices, c.input ? std::optional<std::string>("headset") : std::nullopt,
                       c.output ? std::optional<std::string>("spk.monitor") : std::nullopt);
    audio_->setAvailable(c.server);
    auto engine = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard,
                                             CapturePermissions::forServices(audio_, nullptr), audio_);
    engine->waitForPendingEvents();
    if (c.headerError != 0) engine->audioWriter().setWriteHookForTesting([&](std::size_t) { return -c.headerError; });
    try {
      engine->requestPermissions(RecordingStartRequest::user);
      engine->startRecording(std::nullopt, std::nullopt, dir_);
      ADD_FAILURE() << "started";
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.code(), c.code);
      const std::string message = e.what();
      for (const auto& words : c.says) EXPECT_NE(message.find(words), std::string::npos) << message;
      EXPECT_EQ(message.find("permission"), std::string::npos) << message;
      EXPECT_EQ(message.find(dir_.string()) != std::string::npos, c.namesFolder) << message;
      EXPECT_EQ(e.folder(), c.namesFolder ? dir_ : std::filesystem::path()) << message;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "a failed start leaves no file";
  }
}

TEST_F(AudioCaptureEngineTest, UnpluggedMicrophoneSwitchesToAnotherAndTheRecordingGoesOn) {
  auto engine = make();
  engine->startRecording(std::nullopt, "Unplug", dir_);
  ASSERT_EQ(engine->currentMicrophoneDeviceId(), "headset");
  audio_->plug(device("usb"));  // a new device changes nothing
  engine->waitForPendingEvents();
  EXPECT_EQ(engine->currentMicrophoneDeviceId(), "headset");
  audio_->unplug("usb");  // not the active one: nothing either
  engine->waitForPendingEvents();
  EXPECT_EQ(engine->currentMicrophoneDeviceId(), "headset");
  audio_->unplug("headset");
  engine->waitForPendingEvents();
  EXPECT_TRUE(engine->isRecordingActive());
  EXPECT_EQ(engine->currentMicrophoneDeviceId(), "builtin");
  EXPECT_EQ(audio_->streamsRunning("builtin"), 1);
  audio_->unplug("builtin");  // nothing left: the recording still goes on
  engine->waitForPendingEvents();
  EXPECT_TRUE(engine->isRecordingActive());
  auto metadata = engine->stopRecording();
  EXPECT_GT(metadata.fileSize, 0);
}

// The meeting app's own streams say where the call is: the microphone it records from (not the
// default input) from the start, the output it plays to as it moves, and a device no stream can be
// opened on is told once while the track keeps the one it had.
TEST_F(AudioCaptureEngineTest, TheRecordingFollowsTheMeetingAppsStreamsAndTellsADeviceItCannotFollow) {
  using Kind = AudioCaptureEngine::Event::Kind;
  audio_->setDevices({device("headset"), device("builtin", true), device("usbmic"), device("spk.monitor", false, true),
                      device("hdmi.monitor", false, true)},
                     "headset", "spk.monitor");
  auto call = [](std::string source) {
    platform::RecordingStreamInfo stream;
    stream.binary = "zoom";
    stream.sourceId = std::move(source);
    return stream;
  };
  auto playing = [](std::string sink) {
    platform::PlaybackStreamInfo stream;
    stream.binary = "zoom";
    stream.sinkId = sink;
    stream.monitorId = sink + ".monitor";
    return stream;
  };
  audio_->setRecordingStreams({call("usbmic")});
  testsupport::EventConsumer owner;
  auto engine = make();
  auto events = engine->events();
  engine->startRecording("zoom.us", "Call devices", dir_);
  EXPECT_EQ(engine->currentMicrophoneDeviceId(), "usbmic");
  EXPECT_EQ(audio_->streamsRunning("spk.monitor"), 1);

  // The new stream opens before the old one ends, so nothing is lost between them: wait for both.
  audio_->setPlaybackStreams({playing("hdmi")});  // an output chosen
  waitFor([&] { return audio_->streamsRunning("hdmi.monitor") == 1 && audio_->streamsRunning("spk.monitor") == 0; });
  EXPECT_EQ(audio_->streamsRunning("hdmi.monitor"), 1);
  EXPECT_EQ(audio_->streamsRunning("spk.monitor"), 0);

  audio_->setRecordingStreams({call("builtin")});  // the call's microphone moved; found at a check
  waitFor([&] {
    return engine->currentMicrophoneDeviceId() == std::optional<std::string>("builtin") && audio_->streamsRunning("usbmic") == 0;
  });
  EXPECT_EQ(engine->currentMicrophoneDeviceId(), "builtin");
  EXPECT_EQ(audio_->streamsRunning("builtin"), 1);
  EXPECT_EQ(audio_->streamsRunning("usbmic"), 0);

  audio_->failNextStream("spk.monitor");
  audio_->setPlaybackStreams({playing("spk")});
  auto told = owner.next(*events);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->first.kind, Kind::deviceNotFollowed);
  EXPECT_EQ(told->first.deviceId, "spk.monitor");
  EXPECT_TRUE(told->first.systemTrack);
  EXPECT_TRUE(engine->isRecordingActive());
  engine->stopRecording();
}

TEST_F(AudioCaptureEngineTest, StopWaitsForAMicrophoneSwitchUnderWayAndEndsItsStream) {
  auto engine = make();
  engine->startRecording(std::nullopt, "Switch", dir_);
  ASSERT_EQ(engine->currentMicrophoneDeviceId(), "headset");
  std::mutex gateMutex;
  std::condition_variable gate;
  bool entered = false, released = false;
  audio_->setStartHook("builtin", [&] {
    std::unique_lock lock(gateMutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
  });
  std::thread unplug([&] { audio_->unplug("headset"); });
  {
    std::unique_lock lock(gateMutex);
    ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  // The switch is starting the fallback microphone; the stop must not run beside it.
  auto stopping = std::async(std::launch::async, [&] { return engine->stopRecording(); });
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  {
    std::lock_guard lock(gateMutex);
    released = true;
  }
  gate.notify_all();
  auto metadata = stopping.get();
  unplug.join();
  engine->waitForPendingEvents();
  EXPECT_GT(metadata.fileSize, 0);
  EXPECT_FALSE(engine->isRecordingActive());
  EXPECT_FALSE(engine->currentMicrophoneDeviceId());
  EXPECT_EQ(audio_->streamsRunning("builtin"), 0) << "the stream the switch started is stopped with the recording";
  audio_->setStartHook("builtin", {});
}

TEST_F(AudioCaptureEngineTest, StopDuringASystemAudioRestartEndsTheReplacementAndTheNextStartWorks) {
  SystemAudioWatchdogConfiguration fast{60.0, 0.05, 4, 60.0, {0.0}, 0.05, 10.0};
  auto engine = make(fast);
  engine->startRecording(std::nullopt, "Restart", dir_);
  std::mutex gateMutex;
  std::condition_variable gate;
  bool entered = false, released = false;
  audio_->setStartHook("spk.monitor", [&] {
    std::unique_lock lock(gateMutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
  });
  audio_->failStreams("spk.monitor", "gone");
  {
    std::unique_lock lock(gateMutex);
    ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  // The replacement stream is starting on the watchdog thread when the stop comes.
  auto stopping = std::async(std::launch::async, [&] { return engine->stopRecording(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(gateMutex);
    released = true;
  }
  gate.notify_all();
  auto metadata = stopping.get();
  audio_->setStartHook("spk.monitor", {});
  EXPECT_GT(metadata.fileSize, 0);
  EXPECT_EQ(audio_->streamsRunning("spk.monitor"), 0) << "the replacement does not outlive the recording";
  EXPECT_EQ(audio_->streamsRunning("headset"), 0);
  auto next = engine->startRecording(std::nullopt, "Next", dir_);
  EXPECT_TRUE(engine->isRecordingActive());
  EXPECT_EQ(audio_->streamsRunning("spk.monitor"), 1);
  // The abandoned restart left no restart marked as running: the next recording still recovers.
  const int made = audio_->streamsMade("spk.monitor");
  audio_->failStreams("spk.monitor", "gone again");
  waitFor([&] { return audio_->streamsMade("spk.monitor") > made; }, 2000);
  EXPECT_EQ(audio_->streamsMade("spk.monitor"), made + 1);
  engine->stopRecording();
  EXPECT_TRUE(std::filesystem::exists(next));
}

TEST_F(AudioCaptureEngineTest, StalledOrStoppedSystemAudioIsRestartedWithinTheLimits) {
  SystemAudioWatchdogConfiguration fast{0.3, 0.05, 3, 60.0, {0.2}, 0.05, 10.0};
  auto engine = make(fast);
  murmory::testing::LogCapture logs;
  engine->startRecording(std::nullopt, "Stall", dir_);
  // No system buffer ever: restarts after the threshold, paced by the back-off, at most 3 per window.
  waitFor([&] { return audio_->streamsMade("spk.monitor") >= 4; }, 3000);
  EXPECT_EQ(audio_->streamsMade("spk.monitor"), 4);
  // The watchdog's next look finds the window full and says so instead of restarting.
  ASSERT_TRUE(murmory::testing::eventually(
      [&] { return logs.countStartingWith("AudioCaptureEngine", "System audio stalled for ") > 0; }));
  EXPECT_EQ(audio_->streamsMade("spk.monitor"), 4) << "the window is full";
  EXPECT_EQ(audio_->streamsRunning("spk.monitor"), 1) << "a replaced stream no longer runs";
  engine->stopRecording();
  EXPECT_EQ(audio_->streamsRunning("spk.monitor"), 0);
}

TEST_F(AudioCaptureEngineTest, StreamStoppedByTheServerIsReplacedAtTheNextCheck) {
  SystemAudioWatchdogConfiguration fast{5.0, 0.05, 4, 60.0, {2.0}, 0.05, 10.0};
  auto engine = make(fast);
  engine->startRecording(std::nullopt, "Stopped", dir_);
  for (int i = 0; i < 5; ++i) audio_->emit("spk.monitor", silence(48000, 2, 480));
  audio_->failStreams("spk.monitor", "gone");
  // The replacement is made and then started: wait for both.
  waitFor([&] { return audio_->streamsMade("spk.monitor") >= 2 && audio_->streamsRunning("spk.monitor") >= 1; }, 2000);
  EXPECT_EQ(audio_->streamsMade("spk.monitor"), 2);
  EXPECT_EQ(audio_->streamsRunning("spk.monitor"), 1);
  EXPECT_EQ(audio_->emit("spk.monitor", silence(48000, 2, 480)), 1);
  engine->stopRecording();
}

TEST_F(AudioCaptureEngineTest, MicrophoneChangesReachTheOwnerOnItsStrandAndALostOneIsNoLongerNamed) {
  using Kind = AudioCaptureEngine::Event::Kind;
  testsupport::EventConsumer owner;
  auto engine = make();
  auto events = engine->events();
  engine->startRecording(std::nullopt, "Events", dir_);
  audio_->unplug("headset");
  auto switched = owner.next(*events);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->first, (AudioCaptureEngine::Event{Kind::microphoneSwitched, "builtin", "builtin name", 0, {}}));
  EXPECT_TRUE(switched->second);
  audio_->unplug("builtin");
  auto lost = owner.next(*events);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->first, (AudioCaptureEngine::Event{Kind::microphoneLost, "builtin", "builtin name", 0, {}}));
  EXPECT_TRUE(lost->second);
  EXPECT_EQ(engine->currentMicrophoneDeviceId(), std::nullopt);  // nothing records from it any more
  EXPECT_TRUE(engine->isRecordingActive());
  engine->stopRecording();
  EXPECT_EQ(events->tryReceive(), std::nullopt);
}

TEST_F(AudioCaptureEngineTest, HeldBackRestartsAreReportedToTheOwner) {
  SystemAudioWatchdogConfiguration fast{0.2, 0.05, 1, 60.0, {0.1}, 0.05, 10.0};
  testsupport::EventConsumer owner;
  auto engine = make(fast);
  auto events = engine->events();
  engine->startRecording(std::nullopt, "Exhausted", dir_);
  // No system buffer ever: one restart, then the window is full.
  auto event = owner.next(*events);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->first.kind, AudioCaptureEngine::Event::Kind::systemAudioRestartsExhausted);
  EXPECT_GE(event->first.stalledFor, 0.2);
  EXPECT_TRUE(event->second);
  EXPECT_EQ(audio_->streamsMade("spk.monitor"), 2);
  engine->stopRecording();
}

TEST_F(AudioCaptureEngineTest, DurationIsWhatTheFileHoldsWhenTheSoundServerWentAway) {
  auto engine = make();
  const auto started = std::chrono::steady_clock::now();
  engine->startRecording(std::nullopt, "Server gone", dir_);
  for (int i = 0; i < 20; ++i) {
    audio_->emit("headset", silence(48000, 1, 480));
    audio_->emit("spk.monitor", silence(48000, 2, 480));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double captured = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  audio_->setAvailable(false);
  audio_->failStreams("headset", "server gone");
  audio_->failStreams("spk.monitor", "server gone");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the recording runs on, silent
  auto metadata = engine->stopRecording();
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(metadata.duration, 0.15);
  EXPECT_LE(metadata.duration, captured + 0.05);
  EXPECT_LT(metadata.duration, ran - 0.5);
}

TEST_F(AudioCaptureEngineTest, MarkersReplaceTheirFileWholeInsteadOfRewritingItInPlace) {
  auto engine = make();
  auto url = engine->startRecording(std::nullopt, "Markers", dir_);
  // A file left at the markers' place, with a second name: an in-place rewrite would change what
  // both names read; a replacing rename leaves the second name with the old text.
  const auto markers = AudioCaptureEngine::markersURL(url);
  std::ofstream(markers) << "old";
  std::filesystem::create_hard_link(markers, dir_ / "old-markers");
  engine->insertMarker("one");
  engine->stopRecording();
  EXPECT_EQ(AudioCaptureEngine::loadMarkers(url).size(), 1u);
  std::ifstream old(dir_ / "old-markers");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary left behind: " << entry.path();
  }
}

}  // namespace
