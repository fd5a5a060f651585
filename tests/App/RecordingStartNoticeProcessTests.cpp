// A detected call the real binary cannot record: the user is told on the desktop why, and which
// verb shows what recording needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ApplicationProcessFixture.h"
#include "support/CaptureServices.h"
#include "support/FakeNotificationServer.h"
#include "support/Installed.h"

namespace {

using namespace std::chrono_literals;
using murmory::testing::ApplicationProcess;
using murmory::testing::eventually;

TEST_F(ApplicationProcess, ADetectedCallThatCannotBeRecordedIsToldOnTheDesktopWithTheSetupVerb) {
  MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
  murmory::testing::NotificationBus bus;
  ASSERT_TRUE(bus.ready());
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  // A microphone and no output at all: there is no system audio to record beside the call.
  ASSERT_EQ(pulse.run({"pactl", "unload-module", "module-remap-source"}), 0);
  ASSERT_EQ(pulse.run({"pactl", "unload-module", "module-null-sink"}), 0);
  ASSERT_EQ(pulse.run({"pactl", "load-module", "module-null-source", "source_name=mic"}), 0);
  extraEnvironment_ = {"PULSE_SERVER=" + pulse.server(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};

  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  pid_t zoom = murmory::testing::spawnProcess({MURMORY_FAKE_MEETING_APP, "--device", "mic"},
                                              {.environment = {"PULSE_SERVER=" + pulse.server()}, .output = folder_ / "zoom.log"});
  ASSERT_GT(zoom, 0);
  started_.push_back(zoom);

  std::optional<murmory::testing::FakeNotificationServer::Shown> notice;
  ASSERT_TRUE(eventually([&] { return (notice = bus.server().latest("Recording could not start")).has_value(); }, 20s));
  EXPECT_NE(notice->body.find("permission is required"), std::string::npos) << notice->body;
  EXPECT_NE(notice->body.find("`murmory setup`"), std::string::npos) << notice->body;
  EXPECT_EQ(rowCount(), "0\n");
  EXPECT_NE(command({"status"}).second.find("recording=idle"), std::string::npos);

  murmory::testing::stopProcess(zoom);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
