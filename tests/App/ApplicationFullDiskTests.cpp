// The real binary recording onto a disk that fills mid-call (the recordings folder on a 300 KB
// file system): warned at launch and at the start that little room is left, and once the movie
// can't be written on, the recording ends (`murmory status` says so), what was written is saved
// and plays, and the user is told why and how much was kept, on the desktop or, without a
// notification server, in the log as written. And the library's own disk filling while it runs:
// the save it refuses is told at once, naming the full disk, and the next save once there is room
// ends it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "DamagedLibraries.h"
#include "support/CaptureServices.h"
#include "support/FakeNotificationServer.h"
#include "support/Installed.h"
#include "support/SmallDisk.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;
using support::fileText;

class ApplicationProcessOnAFullDisk : public support::ApplicationProcess, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    ApplicationProcess::TearDown();
    if (mounted_) ::umount2(recordings().c_str(), MNT_DETACH);
  }

  // The notices with `summary` the user was shown: by the server, or as the log's notice lines.
  std::vector<std::string> told(support::NotificationBus& bus, const std::string& summary) const {
    std::vector<std::string> bodies;
    if (GetParam()) {
      for (const auto& notice : bus.server().shown())
        if (notice.summary == summary) bodies.push_back(notice.body);
      return bodies;
    }
    const std::string log = fileText(appLog_);
    for (std::size_t at = 0; (at = log.find("Notice: " + summary + ": ", at)) != std::string::npos; ++at)
      bodies.push_back(log.substr(at, log.find('\n', at) - at));
    return bodies;
  }

  bool mounted_ = false;
};

TEST_P(ApplicationProcessOnAFullDisk, EndsTheRecordingSavesWhatWasWrittenAndTellsTheUser) {
  const bool withServer = GetParam();
  MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
  support::NotificationBus bus(withServer);
  ASSERT_TRUE(bus.ready());
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_ = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "PULSE_SERVER=" + pulse.server()};
  appLog_ = folder_ / "app.log";
  fs::create_directories(recordings());
  mounted_ = ::mount("tmpfs", recordings().c_str(), "tmpfs", 0, "size=300k,mode=0700") == 0;
  if (!mounted_) GTEST_SKIP() << "mounting a file system needs CAP_SYS_ADMIN, which this run lacks: " << std::strerror(errno);

  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  // Seen coming: the launch says there is room for less than a minute.
  const std::string low = "Little room left for recordings";
  ASSERT_TRUE(support::eventually([&] { return told(bus, low).size() == 1; }, 10s)) << fileText(appLog_);
  EXPECT_NE(told(bus, low)[0].find("has room for less than a minute of recording"), std::string::npos) << told(bus, low)[0];

  auto [started, startText] = command({"record", "start"});
  ASSERT_EQ(started, 0) << startText;
  EXPECT_TRUE(support::eventually([&] { return told(bus, low).size() == 2; }, 10s)) << "the start says it again";
  pulse.playTone("micsink", 440, 120);

  // The disk fills: the recording ends by itself, and status says so.
  std::string status;
  ASSERT_TRUE(support::eventually(
      [&] { return (status = command({"status"}).second).find("; recording: the last recording stopped after ") != std::string::npos; },
      90s))
      << status << fileText(appLog_);
  EXPECT_NE(status.find(" recording=idle "), std::string::npos) << status;
  EXPECT_NE(status.find("(No space left on device)"), std::string::npos) << status;

  const std::string stopped = "Recording stopped: the disk is full";
  ASSERT_TRUE(support::eventually([&] { return told(bus, stopped).size() == 1; }, 10s)) << fileText(appLog_);
  const std::string body = told(bus, stopped)[0];
  EXPECT_NE(body.find("(No space left on device), so the recording stopped after "), std::string::npos) << body;
  EXPECT_NE(body.find("What was recorded until then is saved. Free some space on that disk"), std::string::npos) << body;
  if (!withServer) {
    // Our words, the folder's path private.
    EXPECT_NE(body.find("the recordings folder <private> ("), std::string::npos) << body;
    EXPECT_EQ(body.find(recordings().string()), std::string::npos) << body;
  }

  // What was written is saved and plays, as long as the row says.
  EXPECT_EQ(rowCount(), "1\n");
  const double saved = std::stod("0" + query("select duration from recordings"));
  std::string movie = query("select file_url from recordings");
  movie = movie.substr(0, movie.find('\n'));
  std::string probed;
  {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    support::ProcessOptions options;
    options.descriptors.emplace_back(out[1], 1);
    const pid_t probe = support::spawnProcess(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", movie}, options);
    ::close(out[1]);
    probed = readAll(out[0]);
    support::waitForExit(probe, 30s);
  }
  EXPECT_GT(saved, 3.0);
  EXPECT_NEAR(std::stod("0" + probed), saved, 0.5) << movie;
  EXPECT_NE(body.find("stopped after " + std::to_string(static_cast<long>(saved + 0.5)) + " second"), std::string::npos) << body;

  EXPECT_EQ(command({"record", "stop"}).first, 1) << "nothing is under way any more";
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// A recordings disk with no room at all is called full at launch, not "little room (0 KB free)".
class ApplicationProcessOnADiskAlreadyFull : public support::ApplicationProcess {
 protected:
  void TearDown() override {
    ApplicationProcess::TearDown();
    if (mounted_) ::umount2(recordings().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(ApplicationProcessOnADiskAlreadyFull, TheLaunchSaysTheDiskIsFull) {
  appLog_ = folder_ / "app.log";
  fs::create_directories(recordings());
  mounted_ = ::mount("tmpfs", recordings().c_str(), "tmpfs", 0, "size=300k,mode=0700") == 0;
  if (!mounted_) GTEST_SKIP() << "mounting a file system needs CAP_SYS_ADMIN, which this run lacks: " << std::strerror(errno);
  {
    std::ofstream filler(recordings() / "filler.bin", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  const std::string full = "Notice: The recordings disk is full: The disk of the recordings folder <private> is full: nothing "
                           "can be recorded on it.";
  EXPECT_TRUE(logShows(full, 10s)) << fileText(appLog_);
  EXPECT_EQ(fileText(appLog_).find("Little room"), std::string::npos) << fileText(appLog_);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, ApplicationProcessOnAFullDisk, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "WithANotificationServer" : "WithoutOne"); });

// The data folder on a 16 MB disk of the test's own, with a notification server and a sound server.
class ApplicationProcessOnAFullLibraryDisk : public support::ApplicationProcess {
 protected:
  void SetUp() override {
    ApplicationProcess::SetUp();
    MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
    ASSERT_TRUE(bus_.ready() && pulse_.ready());
    extraEnvironment_ = {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "PULSE_SERVER=" + pulse_.server()};
    appLog_ = folder_ / "app.log";
    disk_.emplace(data(), 16 * 1024 * 1024);
    if (!disk_->mounted()) GTEST_SKIP() << disk_->whyNot();
  }
  fs::path data() const { return folder_ / "data" / "Murmory"; }

  support::NotificationBus bus_;
  murmory::testsupport::PulseServer pulse_;
  std::optional<support::SmallDisk> disk_;
};

TEST_F(ApplicationProcessOnAFullLibraryDisk, TellsTheFullDiskAtTheRefusedSaveAndSavesAgainOnceThereIsRoom) {
  auto& disk = *disk_;
  auto& bus = bus_;
  auto& pulse = pulse_;
  const fs::path data = this->data();
  // A library made before, closed in order: its log starts small at the launch.
  support::writeLibrary(data / "larkwell.db", folder_ / "gone.mov");

  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);
  const auto record = [&] {
    auto [started, startText] = command({"record", "start"});
    EXPECT_EQ(started, 0) << startText;
    const pid_t tone = pulse.playTone("micsink", 440, 1.5);
    EXPECT_TRUE(support::waitForExit(tone, 10s).has_value());
    return verb({"record", "stop"});
  };
  const std::string summary = "Murmory can't save to its library";
  const auto told = [&] {
    std::vector<std::string> bodies;
    for (const auto& notice : bus.server().shown())
      if (notice.summary == summary) bodies.push_back(notice.body);
    return bodies;
  };

  // The disk fills: the log takes saves into the room it already has, then a save is refused.
  disk.fill();
  support::VerbAnswer stop;
  for (int i = 0; i < 4 && stop.status != 1; ++i) stop = record();
  ASSERT_EQ(stop.status, 1) << stop.out << fileText(appLog_);
  EXPECT_NE(stop.err.find("the library did not save it"), std::string::npos) << stop.err;
  const std::string full = "(the disk of " + data.string() + " is full)";
  std::string status;
  ASSERT_TRUE(support::eventually(
      [&] { return (status = command({"status"}).second).find("; library: ") != std::string::npos; }, 20s))
      << status;
  EXPECT_EQ(status.rfind("state=library-not-saving ", 0), 0u) << status;
  EXPECT_NE(status.find(" is not taking saves " + full), std::string::npos) << status;
  const auto [setupStatus, setup] = command({"setup"});
  EXPECT_EQ(setupStatus, 1);
  EXPECT_EQ(setup.find("library         ready"), std::string::npos) << setup;
  EXPECT_NE(setup.find("(the disk of " + data.string() + " "), std::string::npos) << setup;
  ASSERT_TRUE(support::eventually([&] { return told().size() == 1; }, 10s)) << fileText(appLog_);
  EXPECT_NE(told()[0].find(full), std::string::npos) << told()[0];
  // Not "once it is fixed", unsaid when: the recordings folder is read at a launch.
  EXPECT_NE(told()[0].find("is added to the library at the first launch after it is fixed"), std::string::npos) << told()[0];
  // A change the disk refuses says why (it once said only that the library could not be changed).
  const auto renamed = verb({"speaker", "rename", "1", "Ann", "Bea"});
  EXPECT_EQ(renamed.status, 1) << renamed.out;
  EXPECT_NE(renamed.err.find("the library could not be changed: the disk of " + data.string() + " is full"), std::string::npos)
      << renamed.err;

  // Room again: the next recording saves, and nothing is said to be wrong any more.
  disk.unfill();
  const auto saved = record();
  EXPECT_EQ(saved.status, 0) << saved.err;
  ASSERT_TRUE(support::eventually([&] { return (status = command({"status"}).second).rfind("state=ready ", 0) == 0; }, 20s))
      << status;
  EXPECT_EQ(status.find("; library: "), std::string::npos) << status;
  EXPECT_NE(command({"setup"}).second.find("library         ready"), std::string::npos);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
  EXPECT_EQ(told().size(), 1u) << "told once";
}

}  // namespace
