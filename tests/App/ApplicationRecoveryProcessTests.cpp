// The launch's recovery on the real binary beside a call: a call detected while the launch imports
// a library's recordings (one of them still being copied in) holds the import until it has ended,
// and the import then finishes in the same launch, `status` saying meanwhile what is left; and a
// run killed in the first call of a new library is no library lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "MeetingCallProcess.h"
#include "Database/RecordingSidecar.h"
#include "support/Eventually.h"
#include "support/Process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using support::fileText;
using support::occurrences;

class RecoveryApplicationProcess : public support::MeetingCallProcess {
 protected:
  std::string status() { return command({"status"}).second; }
  static std::vector<std::string> fragmentedMovie(const fs::path& file, int seconds) {
    return {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=" + std::to_string(seconds), "-c:a", "aac",
            "-movflags", "+empty_moov+default_base_moof", "-frag_duration", "250000", "-flush_packets", "1", file.string()};
  }
};

TEST_F(RecoveryApplicationProcess, ACallDuringTheLaunchsImportHoldsItAndItFinishesOnceTheCallHasEnded) {
  fs::create_directories(recordings());
  // A library rebuilt from many recordings: movies whose times are ahead of this machine's clock
  // (copied from another), each measured once seen unchanged for a while, so that the import is
  // still at them when the call starts.
  constexpr int kept = 12;
  const fs::path first = recordings() / "Kept_00_2026-12-01T09-00-00Z.mov";
  ASSERT_EQ(support::runProcess(fragmentedMovie(first, 1)), 0);
  for (int i = 1; i < kept; ++i) {
    const fs::path copy = recordings() / ("Kept_" + std::to_string(10 + i) + "_2026-12-01T09-00-00Z.mov");
    fs::copy_file(first, copy);
  }
  for (const auto& entry : fs::directory_iterator(recordings()))
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() + 1h);
  // And one still being copied in, in real time, until the call is recorded.
  const fs::path copied = recordings() / "Copied_2026-12-17T10-00-00Z.mov";
  auto arguments = fragmentedMovie(copied, 120);
  arguments.insert(arguments.begin() + 5, "-re");
  const pid_t writer = support::spawnProcess(arguments);
  ASSERT_GT(writer, 0);
  started_.push_back(writer);
  ASSERT_TRUE(support::eventually([&] { return fileText(copied).find("moof") != std::string::npos; }, 10s));

  launchForCalls();
  ASSERT_TRUE(support::eventually([&] { return status().find("state=ready") != std::string::npos; }, 30s))
      << appLogText();
  joinCall();
  ASSERT_FALSE(HasFatalFailure()) << appLogText();
  // The copy ends while the call is recorded.
  support::stopProcess(writer);
  EXPECT_TRUE(support::eventually(
      [&] { return status().find("recovery=waiting-for-recording-") != std::string::npos; }, 90s))
      << status() << "\n" << appLogText();
  EXPECT_NE(status().find("recording=recording"), std::string::npos);
  EXPECT_LT(std::stoi("0" + rowCount()), kept + 1) << "the import waits for the call";

  support::stopProcess(zoom_);
  // The call's recording, every movie of the library and the copy, in this launch.
  EXPECT_TRUE(support::eventually([&] { return status().find("recovery=done") != std::string::npos; }, 120s))
      << status() << "\n" << appLogText();
  EXPECT_EQ(rowCount(), std::to_string(kept + 2) + "\n") << appLogText();
  EXPECT_EQ(query("select count(*) from recordings where file_url like '%Copied_%' and duration > 0.5"), "1\n")
      << appLogText();
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app_), 0);
}

// Killed in the first call of a new library: the next launch imports the call's movie, tells no
// loss and no rebuilt library (the library never held it), and its sidecar is then the library's.
TEST_F(RecoveryApplicationProcess, AKillInTheFirstCallOfANewLibraryIsNoLibraryLost) {
  startCall();
  ASSERT_FALSE(HasFatalFailure()) << appLogText();
  const fs::path audio = *audioFile();
  // Some of the call on disk, as the movie's fragments keep it.
  ASSERT_TRUE(support::eventually([&] { return lastPacketTime(audio, "a") > 1.0; }, 30s)) << appLogText();
  ASSERT_EQ(::kill(app_, SIGKILL), 0);
  EXPECT_EQ(exitStatus(app_), 128 + SIGKILL);
  support::stopProcess(zoom_);

  appLog_ = folder_ / "relaunch.log";
  app_ = start();
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);
  EXPECT_EQ(rowCount(), "1\n") << fileText(appLog_);
  const std::string log = fileText(appLog_);
  EXPECT_EQ(occurrences(log, "The library lost what it held"), 0u) << log;
  EXPECT_EQ(occurrences(log, "Murmory rebuilt its library"), 0u) << log;
  const auto sidecar = murmory::db::RecordingSidecar::read(audio);
  ASSERT_TRUE(sidecar.sidecar().has_value());
  EXPECT_FALSE(sidecar.sidecar()->writtenAtStart);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app_), 0);
}

}  // namespace
