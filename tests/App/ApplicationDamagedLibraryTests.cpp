// The real binary on a damaged library: the user is told once which file and what to do, `murmory
// status`, `murmory setup`, a refused recording and a refused search say the same, the file stays exactly as it was,
// and the fix works: moved aside, the next launch builds the library again from the recordings
// folder.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>

#include "ApplicationProcessFixture.h"
#include "DamagedLibraries.h"
#include "support/CaptureServices.h"
#include "support/CaseNames.h"
#include "support/Eventually.h"
#include "support/FakeNotificationServer.h"
#include "support/Installed.h"
#include "support/Process.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using ::murmory::testing::PrintTo;

using support::fileText;

class ApplicationProcessOnADamagedLibrary : public support::ApplicationProcess,
                                            public ::testing::WithParamInterface<support::LibraryDamage> {};

TEST_P(ApplicationProcessOnADamagedLibrary, TellsTheUserOnceAndTheFixRebuildsIt) {
  MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
  const std::string address = startSessionBus();
  ASSERT_FALSE(address.empty());
  support::FakeNotificationServer notices(address);
  ASSERT_TRUE(notices.ready());
  extraEnvironment_ = {"DBUS_SESSION_BUS_ADDRESS=" + address};

  // A library of one transcribed recording, whose movie is in the recordings folder.
  fs::create_directories(recordings());
  const fs::path movie = recordings() / "Standup_2026-12-17T10-00-00Z.mov";
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi",
                                 "-i", "sine=d=1", "-map", "0", "-map", "1", "-c:a", "aac", movie.string()}),
            0);
  const fs::path library = folder_ / "data" / "Murmory" / "larkwell.db";
  support::writeLibrary(library, movie);
  GetParam().apply(library);
  const std::string damaged = fileText(library);

  pid_t app = start();
  ASSERT_GT(app, 0);
  std::string status;
  ASSERT_TRUE(support::eventually(
      [&] { return (status = command({"status"}).second).find("; library: ") != std::string::npos; }, 30s))
      << status;
  EXPECT_EQ(status.rfind("state=library-unavailable ", 0), 0u) << status;
  EXPECT_NE(status.find(library.string() + " is damaged ("), std::string::npos) << status;
  EXPECT_NE(status.find("move " + library.string() + " aside"), std::string::npos) << status;
  EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 1) << "one line";
  EXPECT_EQ(command({"record", "start"}).first, 1);
  // The running application's word on its library, not "the library cannot be read" with the
  // status of no application.
  const auto searched = verb({"search", "standup"});
  EXPECT_EQ(searched.status, 1);
  EXPECT_NE(searched.err.find(library.string() + " is damaged ("), std::string::npos) << searched.err;
  const auto [setupStatus, setup] = command({"setup"});
  EXPECT_EQ(setupStatus, 1);
  EXPECT_NE(setup.find("library         damaged ("), std::string::npos) << setup;
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);

  std::size_t told = 0;
  for (const auto& notice : notices.shown()) {
    if (notice.summary != "Murmory can't open its library") continue;
    ++told;
    EXPECT_NE(notice.body.find(library.string()), std::string::npos) << notice.body;
    EXPECT_NE(notice.body.find("records nothing"), std::string::npos) << notice.body;
  }
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(fileText(library), damaged) << "the damaged file is kept as it was";

  // The fix the notice gives: moved aside, the library is built again from the recordings folder.
  fs::rename(library, fs::path(library) += ".damaged");
  pid_t next = start();
  ASSERT_GT(next, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_EQ(rowCount(), "1\n");
  EXPECT_EQ(command({"status"}).second.find("; library: "), std::string::npos);
  EXPECT_NE(command({"setup"}).second.find("library         ready"), std::string::npos);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(next), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ApplicationProcessOnADamagedLibrary, ::testing::ValuesIn(support::libraryDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A library that opens but takes no saves: told at launch (on the desktop, or in the log as written
// when no notification server answers), by `murmory status` and `murmory setup`, and by the stop of
// a recording, whose movie stays in the recordings folder. On a read-only disk it opens whether
// the last run left its log beside it (killed) or closed it in order (no log, which SQLite can't
// make there), and the disk is named as the cause.
struct UnsavingLibrary {
  const char* name;
  bool readOnlyDisk;  // the data folder on a read-only mount; else two inner pages overwritten
  bool killed;        // the last run left the log beside the library
  bool withServer;
  const char* state;       // what `murmory status` starts with
  const char* setupState;  // what `murmory setup` says of the library
  const char* cause;       // what status and setup name, after the library's folder
};

void PrintTo(const UnsavingLibrary& kind, std::ostream* out) { *out << kind.name; }

class ApplicationProcessOnALibraryThatTakesNoSaves : public support::ApplicationProcess,
                                                     public ::testing::WithParamInterface<UnsavingLibrary> {
 protected:
  void TearDown() override {
    ApplicationProcess::TearDown();
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  fs::path mount_;
  bool mounted_ = false;
};

TEST_P(ApplicationProcessOnALibraryThatTakesNoSaves, IsToldAtLaunchByStatusSetupAndTheStopAndKeepsTheMovie) {
  const auto& kind = GetParam();
  MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
  support::NotificationBus bus(kind.withServer);
  ASSERT_TRUE(bus.ready());
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_ = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "PULSE_SERVER=" + pulse.server()};
  appLog_ = folder_ / "app.log";

  const fs::path data = folder_ / "data" / "Murmory";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  if (kind.readOnlyDisk) {
    mount_ = data;
    mounted_ = ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=8m,mode=0700") == 0;
    if (!mounted_) GTEST_SKIP() << "mounting a file system needs CAP_SYS_ADMIN, which this run lacks";
  }
  fs::create_directories(recordings());
  const fs::path movie = recordings() / "Standup_2026-12-17T10-00-00Z.mov";
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi",
                                 "-i", "sine=d=1", "-map", "0", "-map", "1", "-c:a", "aac", movie.string()}),
            0);
  const fs::path library = data / "larkwell.db";
  support::writeLibrary(library, movie);
  if (kind.readOnlyDisk) {
    if (kind.killed) support::leaveWriteAheadLog(library);
    ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=8m,mode=0700"), 0) << std::strerror(errno);
  } else {
    // Pages the open does not read.
    constexpr std::uintmax_t page = 4096;
    support::overwrite(library, 2 * page, support::randomBytes(2 * page));
  }

  pid_t app = start();
  ASSERT_GT(app, 0);
  std::string status;
  ASSERT_TRUE(support::eventually(
      [&] { return (status = command({"status"}).second).find("; library: ") != std::string::npos; }, 30s))
      << status;
  EXPECT_EQ(status.rfind(std::string("state=") + kind.state + " ", 0), 0u) << status;
  EXPECT_NE(status.find(library.string()), std::string::npos) << status;
  EXPECT_NE(status.find("each recording stays in the recordings folder and is added to the library at the first launch after it is fixed"), std::string::npos) << status;
  const auto [setupStatus, setup] = command({"setup"});
  EXPECT_EQ(setupStatus, 1);
  EXPECT_NE(setup.find(std::string("library         ") + kind.setupState), std::string::npos) << setup;
  if (*kind.cause) {
    const std::string cause = data.string() + kind.cause;
    EXPECT_NE(status.find("(the disk of " + cause + ")"), std::string::npos) << status;
    EXPECT_NE(setup.find("(the disk of " + cause + ")"), std::string::npos) << setup;
  }

  if (kind.readOnlyDisk) {
    // A change asked for is refused for the library's cause, not as a launch that never ends.
    const auto renamed = verb({"speaker", "rename", "1", "Ann", "Ada"});
    EXPECT_EQ(renamed.status, 1) << renamed.out;
    EXPECT_EQ((renamed.out + renamed.err).find("still starting up"), std::string::npos) << renamed.out << renamed.err;
  }

  // Recording goes on; its save is refused, and said so, and the movie stays.
  auto [started, startText] = command({"record", "start"});
  ASSERT_EQ(started, 0) << startText;
  // Some audio in the movie: a tone played whole into the microphone.
  const pid_t tone = pulse.playTone("micsink", 440, 1.5);
  ASSERT_TRUE(support::waitForExit(tone, 10s).has_value());
  const auto stop = verb({"record", "stop"});
  EXPECT_EQ(stop.status, 1) << stop.out;
  EXPECT_NE(stop.err.find("the library did not save it"), std::string::npos) << stop.err;
  std::size_t movies = 0;
  for (const auto& entry : fs::directory_iterator(recordings()))
    if (entry.path().extension() == ".mov" && entry.path() != movie) ++movies;
  EXPECT_EQ(movies, 1u);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);

  // Told once, in our words, the library's path private in the log.
  const std::string summary = "Murmory can't save to its library";
  std::vector<std::string> bodies;
  if (kind.withServer) {
    for (const auto& notice : bus.server().shown())
      if (notice.summary == summary) bodies.push_back(notice.body);
  } else {
    const std::string log = fileText(appLog_);
    for (std::size_t at = 0; (at = log.find("Notice: " + summary + ": ", at)) != std::string::npos; ++at)
      bodies.push_back(log.substr(at, log.find('\n', at) - at));
  }
  ASSERT_EQ(bodies.size(), 1u) << fileText(appLog_);
  EXPECT_NE(bodies[0].find("each recording stays in the recordings folder"), std::string::npos) << bodies[0];
  if (!kind.withServer) {
    EXPECT_NE(bodies[0].find("The recordings library <private> is "), std::string::npos) << bodies[0];
    EXPECT_EQ(bodies[0].find(folder_.path().string()), std::string::npos) << bodies[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ApplicationProcessOnALibraryThatTakesNoSaves,
    ::testing::Values(UnsavingLibrary{"ReadOnlyDisk", true, true, true, "library-not-saving", "not taking saves (",
                                      " is a read-only file system"},
                      UnsavingLibrary{"ReadOnlyDiskAfterAQuit", true, false, true, "library-not-saving", "not taking saves (",
                                      " is a read-only file system"},
                      UnsavingLibrary{"ReadOnlyDiskWithoutANotificationServer", true, true, false, "library-not-saving",
                                      "not taking saves (", " is a read-only file system"},
                      UnsavingLibrary{"InnerPagesOverwritten", false, false, true, "library-damaged", "damaged (", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
