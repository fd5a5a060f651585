// The Zoom adapter on a real accessibility tree: a GTK 3 window on a private display, its
// accessibility bus on a private session bus. The live look lists the window's rows with their
// self, speaking and mute marks; the tree recorded as a fixture gives back the same look; a frozen
// window costs a bounded look; and a monitor follows rows added, muted and removed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Intelligence/MeetingRoster/Accessibility/AXFixture.h"
#include "Intelligence/MeetingRoster/Accessibility/LiveAXElementReader.h"
#include "Intelligence/MeetingRoster/Accessibility/MeetingAccessibilityMonitor.h"
#include "Intelligence/MeetingRoster/Accessibility/ZoomAXAdapter.h"
#include "Platform/Accessibility.h"
#include "tests/support/AXFixtureSupport.h"
#include "tests/support/CaptureServices.h"
#include "tests/support/Eventually.h"
#include "tests/support/Process.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempFolder.h"
#include "support/Installed.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

MeetingAXSelectors::Zoom liveSelectors() {
  // GTK shows a list box as a list; the rest is the tests' own table.
  auto selectors = murmory::testing::testSelectors().zoom;
  selectors.panelRole = "AXList";
  return selectors;
}

// A private display, session bus and accessibility bus, and the stand-in window on them, which
// takes its commands on a pipe. A tool missing: `skip` names it.
class LiveDesktop {
 public:
  LiveDesktop() {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher"})
      if (::access(tool, X_OK) != 0) {
        skip = tool;
        return;
      }
    if (!display_.ready()) return;
    const std::string session = "unix:path=" + (dir_ / "session").string();
    daemon_ = murmory::testing::spawnListeningSessionBus(session, {.output = dir_ / "daemon.log"});
    if (daemon_ <= 0) return;
    murmory::testing::ProcessOptions launcherOptions;
    launcherOptions.output = dir_ / "launcher.log";
    launcherOptions.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session, "XDG_RUNTIME_DIR=" + dir_.path().string()};
    launcherOptions.unset = {"DISPLAY", "AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY"};
    launcher_ =
        murmory::testing::spawnProcess({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, launcherOptions);
    std::optional<std::string> address;
    {
      murmory::testing::ScopedEnv noAddress("AT_SPI_BUS_ADDRESS", std::nullopt);
      murmory::testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
      murmory::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session);
      murmory::testing::eventually([&] { return (address = platform::accessibilityBusAddress()).has_value(); });
    }
    if (!address) return;
    atspi_.emplace("AT_SPI_BUS_ADDRESS", *address);
    bus_.emplace("DBUS_SESSION_BUS_ADDRESS", session);
    int commands[2];
    if (::pipe(commands) != 0) return;
    murmory::testing::ProcessOptions windowOptions;
    windowOptions.output = dir_ / "window.log";
    windowOptions.environment = {"DISPLAY=" + display_.name(), "DBUS_SESSION_BUS_ADDRESS=" + session,
                                 "AT_SPI_BUS_ADDRESS=" + *address};
    windowOptions.unset = {"NO_AT_BRIDGE", "WAYLAND_DISPLAY"};
    windowOptions.descriptors = {{commands[0], 0}};
    window = murmory::testing::spawnProcess({MURMORY_GTK_ROSTER_WINDOW}, windowOptions);
    ::close(commands[0]);
    commands_ = commands[1];
  }
  ~LiveDesktop() {
    if (commands_ >= 0) ::close(commands_);
    for (pid_t pid : {window, launcher_, daemon_})
      if (pid > 0) {
        ::kill(pid, SIGCONT);
        murmory::testing::stopProcess(pid);
      }
  }
  bool ready() const { return window > 0 && platform::AccessibilityService::shared().isTrusted(); }
  // The window's look, read afresh (the window registers a moment after it starts).
  RosterSnapshot look() {
    RosterSnapshot look;
    LiveAXElementReader reader(window, 0.25f);
    ZoomAXAdapter adapter(liveSelectors(), MeetingRosterConfiguration::standard);
    platform::AccessibilityService::shared().run([&] { look = adapter.snapshot(reader, 0); });
    return look;
  }
  bool gtkMissing() { return murmory::testing::waitForExit(window, std::chrono::milliseconds(0)) == 77; }
  void send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(commands_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  std::string skip;
  pid_t window = -1;

 private:
  murmory::testsupport::XvfbDisplay display_;
  murmory::testing::TempFolder dir_;
  pid_t daemon_ = -1;
  pid_t launcher_ = -1;
  int commands_ = -1;
  std::optional<murmory::testing::ScopedEnv> atspi_;
  std::optional<murmory::testing::ScopedEnv> bus_;
};

TEST(AccessibilityRosterLiveTest, TheZoomAdapterAndAMonitorReadALiveGtkWindow) {
  LiveDesktop desktop;
  MURMORY_REQUIRE_INSTALLED(desktop.skip.empty(), desktop.skip);
  ASSERT_TRUE(desktop.ready());
  RosterSnapshot live;
  const bool read = murmory::testing::eventually(
      [&] { return (live = desktop.look()).entries.size() == 2 && !live.speakingRawNames.empty(); }, 10s);
  MURMORY_REQUIRE_INSTALLED(read || !desktop.gtkMissing(), "GTK 3");
  ASSERT_TRUE(read) << "entries " << live.entries.size();
  auto& service = platform::AccessibilityService::shared();
  AXFixtureTree recorded;
  service.run([&] {
    LiveAXElementReader reader(desktop.window, 0.25f);
    recorded = recordFixtureTree(reader, "us.zoom.xos", 30, 2000);
  });
  SCOPED_TRACE(recorded.toJson().dump());
  EXPECT_EQ(live.entries, (std::vector<RosterSnapshot::Entry>{{"Ana Lima (Host, Me)", std::nullopt, true, false, false},
                                                             {"Bo Chen (talking)", std::nullopt, false, false, true}}));
  EXPECT_TRUE(live.rosterVisible);
  EXPECT_EQ(live.speakingRawNames, (std::vector<std::string>{"Bo Chen", "Bo Chen (talking)"}));

  FixtureAXElementReader replay(recorded.toJson().dump());
  ZoomAXAdapter adapter(liveSelectors(), MeetingRosterConfiguration::standard);
  EXPECT_EQ(adapter.snapshot(replay, 0), live);

  // A frozen app costs a bounded look, not a stalled one; thawed, it reads again.
  ASSERT_EQ(::kill(desktop.window, SIGSTOP), 0);
  const auto before = std::chrono::steady_clock::now();
  auto frozen = desktop.look();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(frozen.entries.empty());
  ASSERT_EQ(::kill(desktop.window, SIGCONT), 0);
  EXPECT_TRUE(murmory::testing::eventually([&] { return desktop.look().entries.size() == 2; }, 10s));

  // One process keeps one accessibility connection, so the monitor follows the same window.
  auto configuration = MeetingRosterConfiguration::standard;
  configuration.axSpeakingPollInterval = 0.1;
  configuration.axRosterPollInterval = 0.2;
  configuration.axContainerSearchInterval = 0.5;
  configuration.leaveAfterMissing = 1.0;
  const auto epoch = std::chrono::steady_clock::now();
  MeetingAccessibilityMonitor::Environment environment;
  environment.hostSeconds = [epoch] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
  };
  environment.isTrusted = [&service] { return service.isTrusted(); };
  environment.bundleID = [](std::int32_t) { return std::optional<std::string>("us.zoom.xos"); };
  environment.makeAdapter = [configuration](std::optional<std::string>) {
    return std::make_shared<ZoomAXAdapter>(liveSelectors(), configuration);
  };
  environment.makeReader = [](std::int32_t pid, float timeout) {
    return std::make_shared<LiveAXElementReader>(pid, timeout);
  };
  environment.onAccessibilityThread = [&service](std::function<void()> work, std::stop_token stop) {
    return service.run(std::move(work), stop);
  };
  auto monitor = MeetingAccessibilityMonitor::create(MeetingPlatform::zoom, desktop.window, configuration, environment);
  monitor->start();
  // The monitor's own looks are the clock of each step: enough roster looks to confirm a change.
  auto afterLooks = [&](std::size_t looks) {
    const std::size_t until = monitor->lookCount() + looks;
    return murmory::testing::eventually([&] { return monitor->lookCount() >= until; }, 30s);
  };
  ASSERT_TRUE(afterLooks(10));
  desktop.send("add Cy Diaz|Audio unmuted");
  ASSERT_TRUE(afterLooks(15));
  desktop.send("mic 0|Audio muted");
  ASSERT_TRUE(afterLooks(15));
  desktop.send("remove 2");
  ASSERT_TRUE(afterLooks(40));
  auto timeline = monitor->stop(0.0, environment.hostSeconds());
  ASSERT_TRUE(timeline);
  auto has = [&](MeetingRosterTimeline::Event::Kind kind, const std::string& name) {
    return std::any_of(timeline->events.begin(), timeline->events.end(),
                       [&](const auto& e) { return e.kind == kind && e.name == name; });
  };
  using Kind = MeetingRosterTimeline::Event::Kind;
  EXPECT_TRUE(has(Kind::join, "Cy Diaz"));
  EXPECT_TRUE(has(Kind::mute, "Ana Lima"));
  EXPECT_TRUE(has(Kind::leave, "Cy Diaz"));
  EXPECT_FALSE(has(Kind::leave, "Ana Lima"));
}

}  // namespace
}  // namespace murmory::ai
