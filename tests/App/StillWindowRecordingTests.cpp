// The real binary recording a call whose meeting window holds still (a shared slide that stays up,
// a paused share): the stand-in meeting app's window never repaints, so the window video is one
// captured frame and then the stall timer's repeats. Such a call is muxed and read like any other,
// and a kill during it loses no more of the video than a fragment.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "MeetingCallProcess.h"
#include "support/Eventually.h"
#include "support/Process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

class StillWindowApplicationProcess : public murmory::testing::MeetingCallProcess {};

TEST_F(StillWindowApplicationProcess, AStillWindowsCallIsMuxedAndItsSlidesAndVideoRosterAreRead) {
  startCall();
  // Ten seconds of the still window reach the disk as the call goes on.
  ASSERT_TRUE(support::eventually([&] { return lastPacketTime(*videoFile(), "v") >= 9.0; }, 40s)) << appLogText();

  support::stopProcess(zoom_);
  ASSERT_TRUE(support::eventually([&] { return rowCount() == "1\n"; }, 30s)) << appLogText();
  const fs::path video = *videoFile();
  EXPECT_TRUE(support::eventually([&] { return trackKinds(video) == "video\naudio\n"; }, 60s)) << appLogText();
  EXPECT_TRUE(support::eventually([&] { return logged("Slides: recording 1 done in"); }, 60s)) << appLogText();
  EXPECT_TRUE(support::eventually(
      [&] { return logged("Roster read from the video of recording 1") || logged("No roster found in the video of recording 1"); },
      60s))
      << appLogText();
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app_), 0);
  // The muxed movie plays in ffmpeg: every frame of it decodes.
  EXPECT_EQ(output({"ffmpeg", "-nostdin", "-v", "error", "-i", video.string(), "-f", "null", "-"}, 2), "");

  const std::string log = appLogText();
  EXPECT_NE(log.find("Atomically replaced <private> with validated playback media"), std::string::npos) << log;
  for (const char* fault : {"does not match video duration", "has no finished local video",
                            "No local finished video to read the roster from",
                            // a window that holds still is no stall
                            "No new video frames for"}) {
    EXPECT_EQ(log.find(fault), std::string::npos) << fault;
  }
}

// Killed 20 s into the call, the recording keeps the video up to its last fragment as it keeps the
// audio, and the next launch muxes what was left.
TEST_F(StillWindowApplicationProcess, AKillDuringAStillWindowKeepsAllButAFragmentOfItsVideoAndTheRelaunchMuxesIt) {
  startCall();
  const fs::path audio = *audioFile();
  const fs::path video = *videoFile();
  ASSERT_TRUE(support::eventually([&] { return lastPacketTime(audio, "a") >= 20.0; }, 60s)) << appLogText();
  ASSERT_EQ(::kill(app_, SIGKILL), 0);
  EXPECT_EQ(exitStatus(app_), 128 + SIGKILL);
  support::stopProcess(zoom_);

  // Either file may lose its last fragment (about 5 s); the video began up to a second or two after
  // the audio.
  const double audioEnd = lastPacketTime(audio, "a");
  const double videoEnd = lastPacketTime(video, "v");
  EXPECT_GE(videoEnd, audioEnd - 8.5) << "audio " << audioEnd << " s, video " << videoEnd << " s";

  const pid_t relaunched = start();
  ASSERT_GT(relaunched, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_TRUE(support::eventually([&] { return trackKinds(video) == "video\naudio\n"; }, 60s)) << appLogText();
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(relaunched), 0);
  EXPECT_EQ(appLogText().find("does not match video duration"), std::string::npos);
}

}  // namespace
