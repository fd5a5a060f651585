// Meeting detection against the real sound server and desktop: a private PulseAudio, a stand-in
// Zoom that records from its virtual microphone, the /proc workspace with pidfds, and for the
// frontmost app a private Xvfb.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "App/MeetingDetector.h"
#include "Platform/AudioCapture.h"
#include "support/CaptureServices.h"
#include "support/Eventually.h"
#include "support/MainLoop.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

// After gtest: Xlib defines names (None, Status) that gtest uses.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace murmory;
using namespace murmory::app;
using namespace std::chrono_literals;
using State = MeetingDetector::State;

namespace {

using murmory::testing::runMainUntil;

template <class F>
void runMain(F work) {
  murmory::testing::runOnMain(std::move(work));
}

TEST(MeetingDetectorLive, AZoomCallIsRecordedUntilItLeavesTheMicrophoneOrQuits) {
  testsupport::PulseServer server;
  ASSERT_TRUE(server.ready());
  platform::mainContext().restart();
  murmory::testing::TempFolder folder;
  platform::UserDefaults defaults(folder / "settings.json");
  auto audio = platform::makePulseAudioCaptureService(server.server());

  auto dependencies = MeetingDetector::liveDependencies(audio, defaults);
  dependencies.workspace = platform::Workspace::makeLinux();
  dependencies.timing = {200ms, 50ms};
  MeetingDetector::Configuration configuration;
  configuration.microphonePollingInterval = 0.2;
  configuration.micDeactivationGracePeriod = 1.5;
  auto detector = MeetingDetector::create(configuration, dependencies);

  std::mutex mutex;
  std::vector<MicrophoneSource> starts;
  std::atomic<int> stops{0};
  detector->setDelegate(
      [](MeetingDetector&, const State&) {},
      [&](MeetingDetector&, const MicrophoneSource& source) -> asio::awaitable<std::filesystem::path> {
        std::lock_guard lock(mutex);
        starts.push_back(source);
        co_return folder / "call.mov";
      },
      [&](MeetingDetector&) -> asio::awaitable<void> {
        ++stops;
        co_return;
      },
      [](MeetingDetector&, std::exception_ptr) {});
  auto startCount = [&] {
    std::lock_guard lock(mutex);
    return starts.size();
  };
  auto state = [&] {
    State s;
    runMain([&]() -> asio::awaitable<void> { s = co_await detector->getState(); });
    return s;
  };

  pid_t zoom = murmory::testing::spawnProcess({MURMORY_FAKE_MEETING_APP, "--device", "mic"},
                                     {.environment = {"PULSE_SERVER=" + server.server()}, .output = folder / "zoom.log"});
  ASSERT_GT(zoom, 0);
  runMain([&]() -> asio::awaitable<void> { co_await detector->start(); });

  // The call already holds the microphone: one recording, of Zoom.
  ASSERT_TRUE(runMainUntil([&] { return state().kind == State::Kind::recording; }, 10000ms));
  ASSERT_EQ(startCount(), 1u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(starts[0].bundleID, "us.zoom.xos");
    EXPECT_EQ(starts[0].pid, zoom);
  }

  // A release shorter than the grace period changes nothing.
  ::kill(zoom, SIGUSR1);
  std::this_thread::sleep_for(400ms);
  ::kill(zoom, SIGUSR2);
  runMainUntil([] { return false; }, 2000ms);
  EXPECT_EQ(stops.load(), 0);
  EXPECT_EQ(state().kind, State::Kind::recording);

  // A final release ends it once; Zoom still runs, so detection goes back to watching it.
  ::kill(zoom, SIGUSR1);
  ASSERT_TRUE(runMainUntil([&] { return stops.load() == 1; }, 10000ms));
  ASSERT_TRUE(runMainUntil([&] { return state() == State::monitoring("Zoom"); }, 5000ms));

  // The next call is recorded, and Zoom quitting ends it well before its grace period or the app check.
  ::kill(zoom, SIGUSR2);
  ASSERT_TRUE(runMainUntil([&] { return startCount() == 2 && state().kind == State::Kind::recording; }, 10000ms));
  murmory::testing::stopProcess(zoom);
  ASSERT_TRUE(runMainUntil([&] { return stops.load() == 2; }, 1000ms));
  EXPECT_TRUE(runMainUntil([&] { return state() == State::idle(); }, 5000ms));

  runMain([&]() -> asio::awaitable<void> { co_await detector->stop(); });
}

TEST(LinuxWorkspace, TheActiveWindowsOwnerIsReportedOnceWhenItBecomesFrontmost) {
  testsupport::XvfbDisplay display;
  ASSERT_FALSE(display.name().empty());
  murmory::testing::ScopedEnv env("DISPLAY", display.name());
  platform::mainContext().restart();
  auto workspace = platform::Workspace::makeLinux();
  std::vector<platform::RunningApplication> activated;
  auto token = workspace->observeActivations(platform::mainContext().get_executor(),
                                             [&](const platform::RunningApplication& app) { activated.push_back(app); });

  Display* d = XOpenDisplay(display.name().c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  long pid = ::getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  // The watcher subscribes on its own thread: set the property until it is seen, then once more the same.
  ASSERT_TRUE(runMainUntil([&] {
    XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
    XFlush(d);
    return !activated.empty();
  }, 5000ms));
  runMainUntil([] { return false; }, 200ms);
  ASSERT_EQ(activated.size(), 1u);  // the same window again is no new activation
  EXPECT_EQ(activated[0].pid, ::getpid());
  XCloseDisplay(d);
}

TEST(LinuxWorkspace, AProcessEndIsReportedAtOnceAndAGoneOneImmediately) {
  platform::mainContext().restart();
  auto workspace = platform::Workspace::makeLinux();
  pid_t child = murmory::testing::spawnProcess({"sleep", "30"});
  ASSERT_GT(child, 0);
  std::atomic<int> ended{0};
  auto token = workspace->observeTermination(child, platform::mainContext().get_executor(),
                                             [&](const platform::RunningApplication& app) {
                                               if (app.pid == child) ++ended;
                                             });
  runMainUntil([] { return false; }, 100ms);
  EXPECT_EQ(ended.load(), 0);
  ::kill(child, SIGKILL);
  ASSERT_TRUE(runMainUntil([&] { return ended.load() == 1; }, 2000ms));
  ::waitpid(child, nullptr, 0);

  // Already gone: told at once.
  std::atomic<int> gone{0};
  auto late = workspace->observeTermination(child, platform::mainContext().get_executor(),
                                            [&](const platform::RunningApplication&) { ++gone; });
  EXPECT_TRUE(runMainUntil([&] { return gone.load() == 1; }, 1000ms));
}

}  // namespace
