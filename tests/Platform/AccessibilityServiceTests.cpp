// The desktop's accessibility service: the bus is found in the desktop's order and asked before
// libatspi is touched, so a desktop without one reads as not trusted instead of ending the process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "Platform/Accessibility.h"
#include "tests/support/Eventually.h"
#include "tests/support/Process.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempFolder.h"
#include "support/Installed.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using murmory::platform::AccessibilityService;

TEST(AccessibilityServiceTest, WithoutAnyAccessibilityBusNothingIsTrustedAndNothingCrashes) {
  murmory::testing::ScopedEnv noAddress("AT_SPI_BUS_ADDRESS", std::nullopt);
  murmory::testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  murmory::testing::ScopedEnv noSession("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murmory-bus");
  EXPECT_FALSE(murmory::platform::accessibilityBusAddress());
  EXPECT_FALSE(AccessibilityService::shared().isTrusted());
  std::optional<murmory::platform::AXElementHandle> app;
  AccessibilityService::shared().run([&] { app = AccessibilityService::shared().application(::getpid()); });
  EXPECT_FALSE(app);
  AccessibilityService::shared().requestTrust();
}

// A caller waits for work on the accessibility thread until it is done or the caller's stop: an
// abandoned call (a frozen application) ends on the thread later, and the thread serves on.
TEST(AccessibilityServiceTest, AStopAbandonsTheWaitButNotTheWork) {
  auto& service = AccessibilityService::shared();
  auto thaw = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&service, &stop, ended, thawed = thaw->get_future().share()] {
    return service.run([ended, thawed] { thawed.wait(); *ended = true; }, stop.get_token());
  });
  stop.request_stop();
  EXPECT_TRUE(murmory::testing::eventually([&] { return waiting.wait_for(0s) == std::future_status::ready; }));
  EXPECT_FALSE(*ended);
  thaw->set_value();
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(murmory::testing::eventually([&] { return ended->load(); }));
  std::stop_source unused;
  bool ran = false;
  EXPECT_TRUE(service.run([&ran] { ran = true; }, unused.get_token()));
  EXPECT_TRUE(ran);
  EXPECT_THROW(service.run([] { throw std::runtime_error("no application"); }, unused.get_token()), std::runtime_error);
}

TEST(AccessibilityServiceTest, AnAddressThatDoesNotAnswerIsNoBus) {
  EXPECT_FALSE(murmory::platform::accessibilityBusAnswers("unix:path=/nonexistent/murmory-a11y", 200ms));
  murmory::testing::ScopedEnv address("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/murmory-a11y");
  EXPECT_EQ(murmory::platform::accessibilityBusAddress(), "unix:path=/nonexistent/murmory-a11y");
  EXPECT_FALSE(AccessibilityService::shared().isTrusted());
}

// A private session bus with the desktop's accessibility bus launcher on it: the address comes from
// org.a11y.Bus, the third place looked at.
TEST(AccessibilityServiceTest, TheLaunchersBusIsFoundThroughTheSessionBusAndAnswers) {
  MURMORY_REQUIRE_INSTALLED(
      ::access("/usr/libexec/at-spi-bus-launcher", X_OK) == 0 && ::access("/usr/bin/dbus-daemon", X_OK) == 0,
      "at-spi2-core or dbus-daemon");
  auto dir = murmory::testing::makeTempDir("murmory-a11y-");
  const std::string session = "unix:path=" + (dir / "session").string();
  murmory::testing::ProcessOptions options;
  options.output = dir / "daemon.log";
  pid_t daemon = murmory::testing::spawnListeningSessionBus(session, options);
  ASSERT_GT(daemon, 0);
  murmory::testing::ProcessOptions launcherOptions;
  launcherOptions.output = dir / "launcher.log";
  launcherOptions.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session, "XDG_RUNTIME_DIR=" + dir.string()};
  launcherOptions.unset = {"DISPLAY", "AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY"};
  pid_t launcher =
      murmory::testing::spawnProcess({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, launcherOptions);
  {
    murmory::testing::ScopedEnv noAddress("AT_SPI_BUS_ADDRESS", std::nullopt);
    murmory::testing::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    murmory::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session);
    EXPECT_TRUE(murmory::testing::eventually([] { return murmory::platform::accessibilityBusAddress().has_value(); }));
    auto address = murmory::platform::accessibilityBusAddress();
    ASSERT_TRUE(address);
    EXPECT_TRUE(murmory::platform::accessibilityBusAnswers(*address, 1000ms));
    EXPECT_TRUE(AccessibilityService::shared().isTrusted());
  }
  murmory::testing::stopProcess(launcher);
  murmory::testing::stopProcess(daemon);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
