// Meeting detection against the real sound server and desktop: a private PulseAudio, a stand-in
// Zoom that records from its virtual microphone, the /proc workspace with pidfds, and for the
// frontmost app a private Xvfb.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

// The live microphone monitor with every event it hands the detector noted: what each poll of the
// sound server reported, in order.
class NotingMonitor : public MicrophoneMonitor {
 public:
  explicit NotingMonitor(std::shared_ptr<MicrophoneMonitor> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Events> eventStream() override {
    return std::make_shared<Stream>(inner_->eventStream(), *this);
  }
  void startMonitoring() override { inner_->startMonitoring(); }
  void stopMonitoring() override { inner_->stopMonitoring(); }
  std::vector<MicrophoneUsage> processesUsingMicrophone() override { return inner_->processesUsingMicrophone(); }

  std::vector<MicrophoneEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  class Stream : public Events {
   public:
    Stream(std::shared_ptr<Events> inner, NotingMonitor& owner) : inner_(std::move(inner)), owner_(owner) {}
    asio::awaitable<std::optional<MicrophoneEvent>> next() override {
      auto event = co_await inner_->next();
      if (event) {
        std::lock_guard lock(owner_.mutex_);
        owner_.events_.push_back(*event);
      }
      co_return event;
    }

   private:
    std::shared_ptr<Events> inner_;
    NotingMonitor& owner_;
  };

  std::shared_ptr<MicrophoneMonitor> inner_;
  mutable std::mutex mutex_;
  std::vector<MicrophoneEvent> events_;
};

// The live workspace listing only the processes `own` names: tests running beside this one start
// stand-in apps of their own, which the machine-wide /proc walk would also see.
class OwnProcessesWorkspace : public platform::Workspace {
 public:
  OwnProcessesWorkspace(std::shared_ptr<platform::Workspace> inner, std::function<std::vector<pid_t>()> own)
      : inner_(std::move(inner)), own_(std::move(own)) {}
  std::vector<platform::RunningApplication> runningApplications() override {
    auto apps = inner_->runningApplications();
    auto own = own_();
    std::erase_if(apps, [&](const auto& app) { return std::find(own.begin(), own.end(), app.pid) == own.end(); });
    return apps;
  }
  platform::ObserverToken observeActivations(asio::any_io_executor executor, AppHandler handler) override {
    return inner_->observeActivations(std::move(executor), std::move(handler));
  }
  platform::ObserverToken observeTermination(std::int32_t pid, asio::any_io_executor executor,
                                             AppHandler handler) override {
    return inner_->observeTermination(pid, std::move(executor), std::move(handler));
  }

 private:
  std::shared_ptr<platform::Workspace> inner_;
  std::function<std::vector<pid_t>()> own_;
};

// A private sound server, the stand-in Zoom on its virtual microphone and a detector on the live
// monitor with short delays, whose callbacks note the starts and stops they were asked for.
class MeetingDetectorLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    platform::mainContext().restart();
    auto dependencies = MeetingDetector::liveDependencies(audio_, defaults_);
    // The list is shared, not read through the fixture: an app check the detector began before
    // its stop may still run on the pool after the test ended.
    dependencies.workspace = std::make_shared<OwnProcessesWorkspace>(platform::Workspace::makeLinux(),
                                                                     [processes = processes_] {
                                                                       std::lock_guard lock(processes->mutex);
                                                                       return processes->pids;
                                                                     });
    dependencies.timing = {200ms, 50ms};
    auto makeLive = dependencies.makeMonitor;
    dependencies.makeMonitor = [this, makeLive](double interval) {
      monitor_ = std::make_shared<NotingMonitor>(makeLive(interval));
      return monitor_;
    };
    MeetingDetector::Configuration configuration;
    configuration.microphonePollingInterval = 0.2;
    configuration.micDeactivationGracePeriod = 1.5;
    detector_ = MeetingDetector::create(configuration, dependencies);
    detector_->setDelegate(
        [](MeetingDetector&, const State&) {},
        [this](MeetingDetector&, const MicrophoneSource& source) -> asio::awaitable<std::filesystem::path> {
          std::lock_guard lock(mutex_);
          starts_.push_back(source);
          co_return folder_ / "call.mov";
        },
        [this](MeetingDetector&) -> asio::awaitable<void> {
          ++stops_;
          co_return;
        },
        [](MeetingDetector&, std::exception_ptr) {});
  }
  void TearDown() override {
    if (detector_) runMain([&]() -> asio::awaitable<void> { co_await detector_->stop(); });
    std::lock_guard lock(processes_->mutex);
    for (pid_t p : processes_->pids) murmory::testing::stopProcess(p);
  }

  pid_t spawn(std::vector<std::string> args, const std::string& log) {
    pid_t pid = murmory::testing::spawnProcess(
        args, {.environment = {"PULSE_SERVER=" + server_.server()}, .output = folder_ / log});
    std::lock_guard lock(processes_->mutex);
    if (pid > 0) processes_->pids.push_back(pid);
    return pid;
  }
  // The stand-in Zoom, recording from the virtual microphone.
  pid_t spawnZoom() { return spawn({MURMORY_FAKE_MEETING_APP, "--device", "mic"}, "zoom.log"); }
  void stop(pid_t process) {
    murmory::testing::stopProcess(process);
    std::lock_guard lock(processes_->mutex);
    std::erase(processes_->pids, process);
  }

  std::size_t startCount() {
    std::lock_guard lock(mutex_);
    return starts_.size();
  }
  State state() {
    State s;
    runMain([&]() -> asio::awaitable<void> { s = co_await detector_->getState(); });
    return s;
  }
  // True once the sound server lists a recording stream of `pid` whose corked flag is `corked`.
  bool streamOf(pid_t pid, bool corked) {
    std::string listing = server_.output("list source-outputs");
    std::string process = "application.process.id = \"" + std::to_string(pid) + "\"";
    for (std::size_t at = listing.find("Source Output #"); at != std::string::npos;) {
      std::size_t next = listing.find("Source Output #", at + 1);
      std::string block = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (block.find(process) != std::string::npos) {
        return block.find(corked ? "Corked: yes" : "Corked: no") != std::string::npos;
      }
      at = next;
    }
    return false;
  }

  testsupport::PulseServer server_;
  murmory::testing::TempFolder folder_;
  platform::UserDefaults defaults_{folder_ / "settings.json"};
  std::shared_ptr<platform::AudioCaptureService> audio_ = platform::makePulseAudioCaptureService(server_.server());
  std::shared_ptr<NotingMonitor> monitor_;
  std::shared_ptr<MeetingDetector> detector_;
  std::mutex mutex_;
  std::vector<MicrophoneSource> starts_;
  std::atomic<int> stops_{0};
  struct Processes {
    std::mutex mutex;
    std::vector<pid_t> pids;  // started by this test, still running
  };
  std::shared_ptr<Processes> processes_ = std::make_shared<Processes>();
};

TEST_F(MeetingDetectorLive, AZoomCallIsRecordedUntilItLeavesTheMicrophoneOrQuits) {
  pid_t zoom = spawnZoom();
  ASSERT_GT(zoom, 0);
  runMain([&]() -> asio::awaitable<void> { co_await detector_->start(); });

  // The call already holds the microphone: one recording, of Zoom.
  ASSERT_TRUE(runMainUntil([&] { return state().kind == State::Kind::recording; }, 10000ms));
  ASSERT_EQ(startCount(), 1u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(starts_[0].bundleID, "us.zoom.xos");
    EXPECT_EQ(starts_[0].pid, zoom);
  }

  // A release shorter than the grace period changes nothing.
  ::kill(zoom, SIGUSR1);
  std::this_thread::sleep_for(400ms);
  ::kill(zoom, SIGUSR2);
  runMainUntil([] { return false; }, 2000ms);
  EXPECT_EQ(stops_.load(), 0);
  EXPECT_EQ(state().kind, State::Kind::recording);

  // A final release ends it once; Zoom still runs, so detection goes back to watching it.
  ::kill(zoom, SIGUSR1);
  ASSERT_TRUE(runMainUntil([&] { return stops_.load() == 1; }, 10000ms));
  ASSERT_TRUE(runMainUntil([&] { return state() == State::monitoring("Zoom"); }, 5000ms));

  // The next call is recorded, and Zoom quitting ends it well before its grace period or the app check.
  ::kill(zoom, SIGUSR2);
  ASSERT_TRUE(runMainUntil([&] { return startCount() == 2 && state().kind == State::Kind::recording; }, 10000ms));
  stop(zoom);
  ASSERT_TRUE(runMainUntil([&] { return stops_.load() == 2; }, 1000ms));
  EXPECT_TRUE(runMainUntil([&] { return state() == State::idle(); }, 5000ms));
}

// A muted call pauses (corks) its stream without closing it: the app still holds the microphone
// and the call goes on being recorded.
TEST_F(MeetingDetectorLive, ACorkedStreamStillHoldsTheMicrophone) {
  pid_t zoom = spawnZoom();
  ASSERT_GT(zoom, 0);
  runMain([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  ASSERT_TRUE(runMainUntil([&] { return state().kind == State::Kind::recording; }, 10000ms));

  ::kill(zoom, SIGHUP);
  ASSERT_TRUE(runMainUntil([&] { return streamOf(zoom, /*corked*/ true); }, 5000ms));
  // Another program taking the microphone and letting it go proves polls ran after the cork: the
  // poll that saw it come also saw Zoom's corked stream, so had that not counted as holding,
  // Zoom's release would be among the events before the other program's.
  auto seen = [&](MicrophoneEvent::Kind kind, pid_t pid) {
    for (const auto& e : monitor_->events())
      if (e.kind == kind && e.usage.pid == pid) return true;
    return false;
  };
  pid_t witness = spawn({"parecord", "--raw", "--device=mic", "/dev/null"}, "witness.log");
  ASSERT_GT(witness, 0);
  ASSERT_TRUE(runMainUntil([&] { return seen(MicrophoneEvent::Kind::microphoneActivated, witness); }, 10000ms));
  stop(witness);
  ASSERT_TRUE(runMainUntil([&] { return seen(MicrophoneEvent::Kind::microphoneDeactivated, witness); }, 10000ms));
  EXPECT_FALSE(seen(MicrophoneEvent::Kind::microphoneDeactivated, zoom));
  EXPECT_TRUE(streamOf(zoom, /*corked*/ true));
  EXPECT_EQ(state().kind, State::Kind::recording);
  EXPECT_EQ(stops_.load(), 0);

  // Uncorked it is the same call; letting the microphone go ends it once.
  ::kill(zoom, SIGUSR2);
  ASSERT_TRUE(runMainUntil([&] { return streamOf(zoom, /*corked*/ false); }, 5000ms));
  ::kill(zoom, SIGUSR1);
  ASSERT_TRUE(runMainUntil([&] { return stops_.load() == 1; }, 10000ms));
  EXPECT_EQ(startCount(), 1u);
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
