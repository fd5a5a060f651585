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

#include "ApplicationProcessFixture.h"
#include "support/CaptureServices.h"
#include "support/Eventually.h"
#include "support/Process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

class StillWindowApplicationProcess : public murmory::testing::ApplicationProcess {
 protected:
  // The application with the window's video on, and the stand-in meeting app in a call with its
  // still window; returns once the call is being recorded.
  void startCall() {
    fs::create_directories(folder_ / "config" / "murmory");
    std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"recordVideoEnabled": true})";
    ASSERT_TRUE(pulse_.ready());
    ASSERT_TRUE(display_.ready());
    ASSERT_EQ(pulse_.run({"pactl", "set-default-source", "mic"}), 0);
    extraEnvironment_ = {"PULSE_SERVER=" + pulse_.server(), "DISPLAY=" + display_.name()};
    appLog_ = folder_ / "murmory.log";
    app_ = start();
    ASSERT_GT(app_, 0);
    ASSERT_TRUE(waitUntilComposed());
    zoom_ = support::spawnProcess({MURMORY_FAKE_MEETING_APP, "--device", "mic", "--window", "Zoom Meeting"},
                                  {.environment = {"PULSE_SERVER=" + pulse_.server(), "DISPLAY=" + display_.name()},
                                   .output = folder_ / "zoom.log"});
    ASSERT_GT(zoom_, 0);
    started_.push_back(zoom_);
    ASSERT_TRUE(support::eventually(
        [&] { return command({"status"}).second.find("recording=recording") != std::string::npos; }, 20s));
    ASSERT_TRUE(support::eventually([&] { return audioFile() && videoFile(); }, 20s));
  }

  std::optional<fs::path> recordingFile(bool video) const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(recordings(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") || entry.path().extension() != ".mov") continue;
      if (name.ends_with("_video.mov") == video) return entry.path();
    }
    return std::nullopt;
  }
  std::optional<fs::path> audioFile() const { return recordingFile(false); }
  std::optional<fs::path> videoFile() const { return recordingFile(true); }

  // What the program `arguments` prints on its descriptor `fd` (1 or 2).
  static std::string output(const std::vector<std::string>& arguments, int fd = 1) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    support::ProcessOptions options;
    options.descriptors.emplace_back(out[1], fd);
    const pid_t pid = support::spawnProcess(arguments, options);
    ::close(out[1]);
    std::string text = readAll(out[0]);
    support::waitForExit(pid, 60s);
    return text;
  }
  // What ffprobe prints for `arguments` followed by `movie`.
  static std::string probe(std::vector<std::string> arguments, const fs::path& movie) {
    arguments.insert(arguments.begin(), {"ffprobe", "-v", "error"});
    arguments.push_back(movie.string());
    return output(arguments);
  }
  // The kinds of the movie's tracks, one a line ("video\naudio\n" once muxed).
  static std::string trackKinds(const fs::path& movie) {
    return probe({"-show_entries", "stream=codec_type", "-of", "csv=p=0"}, movie);
  }
  // The time (seconds) of the last packet of the movie's first track of `kind` ("v", "a") on disk;
  // -1 while it has none.
  static double lastPacketTime(const fs::path& movie, const std::string& kind) {
    std::istringstream lines(probe({"-select_streams", kind + ":0", "-show_entries", "packet=pts_time", "-of", "csv=p=0"}, movie));
    double last = -1;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line != "N/A") last = std::max(last, std::stod(line));
    }
    return last;
  }
  std::string appLogText() const {
    std::ifstream in(appLog_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool logged(const std::string& text) const { return appLogText().find(text) != std::string::npos; }

  murmory::testsupport::PulseServer pulse_;
  murmory::testsupport::XvfbDisplay display_;
  pid_t app_ = -1;
  pid_t zoom_ = -1;
};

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
