// A detected call the real binary cannot record: the user is told on the desktop what the capture
// met and what fixes it, and which verb shows what recording needs; without a notification server
// the log says the same words.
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
using murmory::testing::fileText;

class ApplicationProcessStartNotice : public ApplicationProcess, public ::testing::WithParamInterface<bool> {};

TEST_P(ApplicationProcessStartNotice, ADetectedCallThatCannotBeRecordedIsToldWithItsCauseAndFix) {
  const bool withServer = GetParam();
  MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
  murmory::testing::NotificationBus bus(withServer);
  ASSERT_TRUE(bus.ready());
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  // A microphone and no output at all: there is no system audio to record beside the call.
  ASSERT_EQ(pulse.run({"pactl", "unload-module", "module-remap-source"}), 0);
  ASSERT_EQ(pulse.run({"pactl", "unload-module", "module-null-sink"}), 0);
  ASSERT_EQ(pulse.run({"pactl", "load-module", "module-null-source", "source_name=mic"}), 0);
  extraEnvironment_ = {"PULSE_SERVER=" + pulse.server(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
  appLog_ = folder_ / "app.log";

  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  pid_t zoom = murmory::testing::spawnProcess({MURMORY_FAKE_MEETING_APP, "--device", "mic"},
                                              {.environment = {"PULSE_SERVER=" + pulse.server()}, .output = folder_ / "zoom.log"});
  ASSERT_GT(zoom, 0);
  started_.push_back(zoom);

  // The cause the capture met (no output device) and its fix, not a permission to grant.
  const std::string cause = "The sound server has no output device, so the system audio";
  const std::string fix = "Choose an output with `pactl set-default-sink`";
  std::string body;
  if (withServer) {
    std::optional<murmory::testing::FakeNotificationServer::Shown> notice;
    ASSERT_TRUE(eventually([&] { return (notice = bus.server().latest("Recording could not start")).has_value(); }, 20s));
    body = notice->body;
  } else {
    // The notice's words are the product's own: the log says them as written.
    ASSERT_TRUE(logShows("Notice: Recording could not start: ", 20s)) << fileText(appLog_);
    const std::string log = fileText(appLog_);
    const auto at = log.find("Notice: Recording could not start: ");
    body = log.substr(at, log.find('\n', at) - at);
  }
  EXPECT_NE(body.find(cause), std::string::npos) << body;
  EXPECT_NE(body.find(fix), std::string::npos) << body;
  EXPECT_EQ(body.find("permission"), std::string::npos) << body;
  EXPECT_NE(body.find("`murmory setup`"), std::string::npos) << body;
  EXPECT_EQ(rowCount(), "0\n");
  EXPECT_NE(command({"status"}).second.find("recording=idle"), std::string::npos);

  murmory::testing::stopProcess(zoom);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, ApplicationProcessStartNotice, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "WithANotificationServer" : "WithoutOne"); });

}  // namespace
