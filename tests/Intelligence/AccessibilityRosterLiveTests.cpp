// The Zoom adapter on a real accessibility tree: a GTK 3 window on a private display, its
// accessibility bus on a private session bus. The live look lists the window's rows with their
// self, speaking and mute marks, and the tree recorded as a fixture gives back the same look.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "Intelligence/MeetingRoster/Accessibility/AXFixture.h"
#include "Intelligence/MeetingRoster/Accessibility/LiveAXElementReader.h"
#include "Intelligence/MeetingRoster/Accessibility/ZoomAXAdapter.h"
#include "Platform/Accessibility.h"
#include "tests/support/AXFixtureSupport.h"
#include "tests/support/CaptureServices.h"
#include "tests/support/Eventually.h"
#include "tests/support/Process.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempFolder.h"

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

TEST(AccessibilityRosterLiveTest, TheZoomAdapterReadsAGtkWindowAndItsRecordedTreeAlike) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  murmory::testsupport::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  murmory::testing::TempFolder dir;
  const std::string session = "unix:path=" + (dir / "session").string();
  pid_t daemon = murmory::testing::spawnProcess({"dbus-daemon", "--session", "--nofork", "--address=" + session},
                                                {.output = dir / "daemon.log"});
  ASSERT_TRUE(murmory::testing::eventually([&] { return fs::exists(dir / "session"); }));
  murmory::testing::ProcessOptions launcherOptions;
  launcherOptions.output = dir / "launcher.log";
  launcherOptions.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session, "XDG_RUNTIME_DIR=" + dir.path().string()};
  launcherOptions.unset = {"DISPLAY", "AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY"};
  pid_t launcher =
      murmory::testing::spawnProcess({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, launcherOptions);

  std::optional<std::string> address;
  {
    murmory::testing::ScopedEnv noAddress("AT_SPI_BUS_ADDRESS", std::nullopt);
    murmory::testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    murmory::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session);
    murmory::testing::eventually([&] { return (address = platform::accessibilityBusAddress()).has_value(); });
  }
  ASSERT_TRUE(address);
  murmory::testing::ScopedEnv atspi("AT_SPI_BUS_ADDRESS", *address);
  murmory::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session);
  ASSERT_TRUE(platform::AccessibilityService::shared().isTrusted());

  murmory::testing::ProcessOptions windowOptions;
  windowOptions.output = dir / "window.log";
  windowOptions.environment = {"DISPLAY=" + display.name(), "DBUS_SESSION_BUS_ADDRESS=" + session,
                               "AT_SPI_BUS_ADDRESS=" + *address};
  windowOptions.unset = {"NO_AT_BRIDGE", "WAYLAND_DISPLAY"};
  pid_t window = murmory::testing::spawnProcess({MURMORY_GTK_ROSTER_WINDOW}, windowOptions);

  auto& service = platform::AccessibilityService::shared();
  RosterSnapshot live;
  bool read = murmory::testing::eventually(
      [&] {
        // A fresh reader each time: the window registers a moment after it starts.
        LiveAXElementReader reader(window, 0.25f);
        ZoomAXAdapter adapter(liveSelectors(), MeetingRosterConfiguration::standard);
        service.run([&] { live = adapter.snapshot(reader, 0); });
        return live.entries.size() == 2 && !live.speakingRawNames.empty();
      },
      10s);
  if (!read && murmory::testing::waitForExit(window, 0ms) == 77) GTEST_SKIP() << "GTK 3 is not installed";
  ASSERT_TRUE(read) << "entries " << live.entries.size();
  AXFixtureTree recorded;
  service.run([&] {
    LiveAXElementReader reader(window, 0.25f);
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

  murmory::testing::stopProcess(window);
  murmory::testing::stopProcess(launcher);
  murmory::testing::stopProcess(daemon);
}

}  // namespace
}  // namespace murmory::ai
