// The real binary on a damaged library: the user is told once which file and what to do, `murmory
// status`, `murmory setup`, a refused recording and a refused search say the same, the file stays exactly as it was,
// and the fix works: moved aside, the next launch builds the library again from the recordings
// folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ApplicationProcessFixture.h"
#include "DamagedLibraries.h"
#include "support/Eventually.h"
#include "support/FakeNotificationServer.h"
#include "support/Installed.h"
#include "support/Process.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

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

}  // namespace
