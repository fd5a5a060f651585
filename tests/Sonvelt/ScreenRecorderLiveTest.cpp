// The screen recorder on a real X display: the meeting window is found by its app, recorded, and
// followed to another window when the display ends the stream under it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/FakeAudioCapture.h"
#include "Platform/TimeUtil.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "MediaTestSupport.h"
#include "Sonvelt/EventConsumer.h"
#include "Sonvelt/ScreenRecorder.h"
#include "support/CaptureServices.h"

using namespace murmory;
using namespace murmory::sonvelt;

namespace {

TEST(ScreenRecorderLiveTest, RecordsTheMeetingWindowAndFollowsItWhenItCloses) {
  testsupport::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  auto dir = testsupport::makeTempDir("murmory-video-");
  auto first = std::make_unique<testsupport::TestWindow>(display.name(), "Zoom Meeting", 640, 360, "zoom", 0xffffff);
  testsupport::TestWindow chat(display.name(), "Zoom Workplace", 500, 400, "zoom", 0x00ff00);
  auto recorder = ScreenRecorder::create({320, 240, 15.0, 500'000, false}, platform::makeX11WindowCaptureService(display.name()));
  auto url = recorder->startRecording("us.zoom.xos", dir, std::string("Standup"));
  EXPECT_EQ(recorder->capturedWindowID(), first->id());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  testsupport::TestWindow second(display.name(), "Zoom Meeting 2", 400, 300, "zoom", 0xff0000);
  first->close();
  for (int i = 0; i < 150 && recorder->capturedWindowID() != second.id(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(recorder->capturedWindowID(), second.id());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto metadata = recorder->stopRecording();
  EXPECT_GE(metadata.frameCount, 2);  // still windows: one picture of each
  EXPECT_GT(metadata.fileSize, 0);
  EXPECT_EQ(url.filename(), "Standup_video.mov");
  std::filesystem::remove_all(dir);
}

// A still window is read once; the writer's stall timer keeps the movie's time line whole with
// repeats, and the window's next change is in the movie at once, not at the next repeat.
TEST(ScreenRecorderLiveTest, AStillWindowIsFilledWithRepeatsAndItsNextChangeIsWrittenAtOnce) {
  testsupport::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  auto dir = testsupport::makeTempDir("murmory-still-");
  // Of the frame's shape, so that the window fills the frame.
  testsupport::TestWindow window(display.name(), "Zoom Meeting", 640, 480, "zoom", 0xffffff);
  auto recorder = ScreenRecorder::create({320, 240, 15.0, 500'000, false}, platform::makeX11WindowCaptureService(display.name()));
  const auto url = recorder->startRecording("us.zoom.xos", dir, std::string("Still"));
  const std::int64_t started = platform::hostTimeNanoseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  const std::int64_t changed = platform::hostTimeNanoseconds();
  window.fill(0x000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::int64_t stopped = platform::hostTimeNanoseconds();
  const auto metadata = recorder->stopRecording();
  ASSERT_TRUE(metadata.mediaTimelineOrigin);
  const double origin = metadata.mediaTimelineOrigin->seconds();
  EXPECT_EQ(metadata.frameCount, 2);  // the still picture and the changed one

  const auto frames = sonvelt::testing::frameLuma(url, 0);
  ASSERT_GE(frames.size(), 5u);
  EXPECT_NEAR(frames.front().time, 0, 1e-3);
  EXPECT_LT(origin - static_cast<double>(started) / 1e9, 1.0);
  // Repeats about once a second (a timer of 500 ms, a repeat 1 s after the last frame at the
  // earliest); the limit leaves room for a busy machine.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_LT(frames[i].time - frames[i - 1].time, 2.5) << i;
  }
  EXPECT_GT(frames.back().time + origin, static_cast<double>(stopped) / 1e9 - 2.5);
  const auto black = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.luma < 60; });
  ASSERT_NE(black, frames.end());
  EXPECT_GT(black->time + origin, static_cast<double>(changed) / 1e9);
  // Read as soon as the window changed (one frame period of 67 ms, with room for a busy machine),
  // where a repeat would have come up to a second later.
  EXPECT_LT(black->time + origin - static_cast<double>(changed) / 1e9, 0.5);
  for (auto f = frames.begin(); f != black; ++f) EXPECT_GT(f->luma, 200);
  std::filesystem::remove_all(dir);
}

TEST(ScreenRecorderLiveTest, WithoutADisplayTheRecorderReportsPermissionDenied) {
  auto recorder = ScreenRecorder::create({320, 240, 15.0, 500'000, false}, platform::makeX11WindowCaptureService(":4998"));
  try {
    recorder->startRecording("us.zoom.xos", "/tmp", std::nullopt);
    FAIL();
  } catch (const RecorderError& e) {
    EXPECT_EQ(e.code(), RecorderErrorCode::permissionDenied);
  }
  EXPECT_THROW(recorder->getCandidateWindows("us.zoom.xos"), RecorderError);
}

// An X server this test may kill, and a window of this process on it whose own connection
// survives the server's death (its exit handler returns instead of ending the process).
class KillableDisplay {
 public:
  KillableDisplay() {
    dir_ = testsupport::makeTempDir("murmory-xvfb-");
    int fds[2];
    if (pipe(fds) != 0) return;
    murmory::testing::ProcessOptions options;
    options.output = dir_ / "xvfb.log";
    options.descriptors = {{fds[1], 3}};
    pid_ = murmory::testing::spawnProcess({"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                          options);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~KillableDisplay() {
    kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& name() const { return name_; }

  // Left open on purpose: the connection dies with the server and is never used again.
  std::uint32_t openWindow(const std::string& title, const std::string& wmClass) {
    XInitThreads();
    Display* d = XOpenDisplay(name_.c_str());
    if (!d) return 0;
    XSetIOErrorExitHandler(d, [](Display*, void*) {}, nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 320, 240, 0, 0, 0xffffff);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    std::string name = wmClass, cls = wmClass;
    XClassHint hint{name.data(), cls.data()};
    XSetClassHint(d, w, &hint);
    XMapWindow(d, w);
    XSync(d, False);
    for (int i = 0; i < 200; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return static_cast<std::uint32_t>(w);
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string name_;
};

platform::AudioPcmBuffer tone(int channels) {
  platform::AudioPcmBuffer b;
  b.sampleRate = 48000;
  b.channels = channels;
  b.hostTimeNanoseconds = platform::hostTimeNanoseconds();
  b.samples.assign(static_cast<std::size_t>(480 * channels), 0.1f);
  return b;
}

TEST(ScreenRecorderLiveTest, AKilledDisplayEndsOnlyTheWindowStreamAndTheAudioRecordingFinishesNormally) {
  KillableDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  auto dir = testsupport::makeTempDir("murmory-xdeath-");
  ASSERT_NE(display.openWindow("Zoom Meeting", "zoom"), 0u);

  auto audio = std::make_shared<platform::FakeAudioCaptureService>();
  audio->setDevices({{"mic", "mic name", false, true, 48000, 1}, {"spk.monitor", "monitor", true, false, 48000, 2}},
                    "mic", "spk.monitor");
  CapturePermissions granted;
  granted.microphoneStatus = [] { return 3; };
  granted.screenCaptureGranted = [] { return true; };
  auto engine = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard, granted, audio);
  auto recorder = ScreenRecorder::create({320, 240, 15.0, 500'000, false}, platform::makeX11WindowCaptureService(display.name()));
  auto events = recorder->events();
  testsupport::EventConsumer owner;

  engine->startRecording(std::nullopt, "Display dies", dir);
  recorder->startRecording("us.zoom.xos", dir, std::string("Display dies"));
  auto emitAudio = [&](int buffers) {
    for (int i = 0; i < buffers; ++i) {
      audio->emit("mic", tone(1));
      audio->emit("spk.monitor", tone(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto started = owner.next(*events);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->first.kind, ScreenRecorder::Event::Kind::videoTimelineStarted);
  emitAudio(20);

  display.kill();
  auto stopped = owner.next(*events);  // the process is still here to hear it
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->first.kind, ScreenRecorder::Event::Kind::windowStreamStopped);
  EXPECT_EQ(stopped->first.reason, "The display closed.");

  emitAudio(30);  // the audio recording goes on
  EXPECT_TRUE(engine->isRecordingActive());
  auto video = recorder->stopRecording();
  auto sound = engine->stopRecording();
  EXPECT_GT(video.frameCount, 0);
  EXPECT_GT(video.fileSize, 0);
  EXPECT_GE(sound.duration, 0.45);  // audio from before and after the display died
  EXPECT_GT(sound.fileSize, 0);
  EXPECT_TRUE(sound.mediaTimelineOrigin);
  std::filesystem::remove_all(dir);
}

}  // namespace
