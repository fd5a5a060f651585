// The real binary recording a call of the stand-in meeting app, with the window's video on, on a
// private sound server and display; and what a test reads of the movies it writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "support/CaptureServices.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace murmory::testing {

class MeetingCallProcess : public ApplicationProcess {
 protected:
  // `screen` as Xvfb takes it (width x height x depth).
  explicit MeetingCallProcess(const std::string& screen = "1280x800x24") : display_(screen) {}

  // The application with the window's video on, and the stand-in meeting app in a call showing its
  // window (`window` adds its options: size, place, pictures); returns once the call is being
  // recorded and both its movies are on disk.
  void startCall(const std::vector<std::string>& window = {}) {
    launchForCalls();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(waitUntilComposed());
    joinCall(window);
  }

  // The application with `settings` as the text of its settings file (the window's video on unless
  // said) and `environment` added to its own, on this test's sound server and display (its log in
  // `appLog_`, "murmory.log" unless set); returns once it has started, not waiting for its launch.
  void launchForCalls(const std::string& settings = R"({"recordVideoEnabled": true})",
                      const std::vector<std::string>& environment = {}) {
    fs::create_directories(folder_ / "config" / "murmory");
    std::ofstream(folder_ / "config" / "murmory" / "settings.json") << settings;
    ASSERT_TRUE(pulse_.ready());
    ASSERT_TRUE(display_.ready());
    ASSERT_EQ(pulse_.run({"pactl", "set-default-source", "mic"}), 0);
    extraEnvironment_ = {"PULSE_SERVER=" + pulse_.server(), "DISPLAY=" + display_.name()};
    extraEnvironment_.insert(extraEnvironment_.end(), environment.begin(), environment.end());
    if (appLog_.empty()) appLog_ = folder_ / "murmory.log";
    app_ = start();
    ASSERT_GT(app_, 0);
  }

  // The application launched with `settings` and `environment` and the stand-in meeting app in a
  // call on the microphone; returns once both run, whatever the application makes of it.
  void launchIntoCall(const std::string& settings, const std::vector<std::string>& environment = {}) {
    launchForCalls(settings, environment);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(waitUntilComposed());
    enterCall();
  }

  // The stand-in meeting app in a call showing its window (`window` adds its options); returns once
  // it runs.
  void enterCall(const std::vector<std::string>& window = {}) {
    std::vector<std::string> arguments{MURMORY_FAKE_MEETING_APP, "--device", "mic", "--window", "Zoom Meeting"};
    arguments.insert(arguments.end(), window.begin(), window.end());
    zoom_ = spawnProcess(arguments, {.environment = {"PULSE_SERVER=" + pulse_.server(), "DISPLAY=" + display_.name()},
                                     .output = zoomLog()});
    ASSERT_GT(zoom_, 0);
    started_.push_back(zoom_);
  }

  // The stand-in meeting app in a call showing its window; returns once the call is being recorded
  // and both its movies are on disk.
  void joinCall(const std::vector<std::string>& window = {}) {
    enterCall(window);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return command({"status"}).second.find("recording=recording") != std::string::npos; }, 20s));
    ASSERT_TRUE(eventually([&] { return audioFile() && videoFile(); }, 20s));
  }

  fs::path zoomLog() const { return folder_ / "zoom.log"; }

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
    ProcessOptions options;
    options.descriptors.emplace_back(out[1], fd);
    const pid_t pid = spawnProcess(arguments, options);
    ::close(out[1]);
    std::string text = readAll(out[0]);
    waitForExit(pid, 60s);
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
    std::istringstream lines(
        probe({"-select_streams", kind + ":0", "-show_entries", "packet=pts_time", "-of", "csv=p=0"}, movie));
    double last = -1;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line != "N/A") last = std::max(last, std::stod(line));
    }
    return last;
  }
  std::string appLogText() const { return fileText(appLog_); }
  bool logged(const std::string& text) const { return appLogText().find(text) != std::string::npos; }

  testsupport::PulseServer pulse_;
  testsupport::XvfbDisplay display_;
  pid_t app_ = -1;
  pid_t zoom_ = -1;
};

}  // namespace murmory::testing
