// The real binary recording on a private sound server while the world around it changes: a sound
// server that restarts mid-recording or goes away for good, a recordings folder renamed or removed
// mid-recording, and recordings short enough that capture has barely begun. What the microphone and
// the speakers gave is in the movie, the row points at a movie that plays, and what cannot be kept
// is told.
#include <gtest/gtest.h>

#include <signal.h>

#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "MeetingCallProcess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;
using support::eventually;

class RecordingCaptureApplicationProcess : public support::MeetingCallProcess {
 protected:
  // The application on this test's sound server, nothing of AI on; returns once it is ready.
  void launch() {
    fs::create_directories(folder_ / "config" / "murmory");
    std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"aiEnabled": false, "autoTranscribe": false})";
    ASSERT_TRUE(pulse_.ready());
    ASSERT_EQ(pulse_.run({"pactl", "set-default-source", "mic"}), 0);
    ASSERT_EQ(pulse_.run({"pactl", "set-default-sink", "spk"}), 0);
    extraEnvironment_ = {"PULSE_SERVER=" + pulse_.server()};
    appLog_ = folder_ / "murmory.log";
    app_ = start();
    ASSERT_GT(app_, 0);
    ASSERT_TRUE(waitUntilComposed());
  }

  // A tone into the microphone (440 Hz) and the speakers (660 Hz) for `seconds`.
  void playTones(double seconds) {
    pulse_.playTone("micsink", 440, seconds);
    pulse_.playTone("spk", 660, seconds);
  }

  // The loudest level (dB, 0 at full scale) of the movie's audio track `track` between `from` and
  // `from + length` seconds, by ffmpeg's volumedetect; -91 or lower is digital silence.
  static double peakDecibels(const fs::path& movie, int track, double from, double length) {
    const std::string text =
        output({"ffmpeg", "-nostdin", "-hide_banner", "-ss", std::to_string(from), "-t", std::to_string(length), "-i",
                movie.string(), "-map", "0:a:" + std::to_string(track), "-af", "volumedetect", "-f", "null", "-"},
               2);
    const std::string key = "max_volume: ";
    const auto at = text.find(key);
    if (at == std::string::npos) return -1000;
    double value = -1000;
    const char* begin = text.data() + at + key.size();
    std::from_chars(begin, text.data() + text.size(), value);
    return value;
  }

  // The saved row's movie and duration (one row expected).
  std::pair<fs::path, double> savedRecording() {
    std::string url = query("select file_url from recordings");
    url = url.substr(0, url.find('\n'));
    const std::string duration = query("select duration from recordings");
    double seconds = 0;
    std::from_chars(duration.data(), duration.data() + duration.size(), seconds);
    return {url, seconds};
  }

  static double movieSeconds(const fs::path& movie) {
    const std::string text = probe({"-show_entries", "format=duration", "-of", "csv=p=0"}, movie);
    double seconds = 0;
    std::from_chars(text.data(), text.data() + text.size(), seconds);
    return seconds;
  }

  void quit() {
    EXPECT_EQ(command({"quit"}).first, 0);
    EXPECT_EQ(exitStatus(app_), 0);
  }

  // The application recording (`record start`) both tones; returns once its first fragment is on
  // disk.
  void recordWithTones() {
    launch();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    playTones(120);
    ASSERT_EQ(command({"record", "start"}).first, 0);
    ASSERT_TRUE(eventually([&] { return audioFile() && fs::file_size(*audioFile()) > 20'000; }, 30s))
        << "the movie's first fragment never came";
  }

  // The application with the stand-in meeting app in a call (`call` adds its options), recorded as
  // detection starts it; returns once the movie is being written and the app's streams are up.
  void joinDetectedCall(const std::vector<std::string>& call) {
    launchForCalls(R"({"aiEnabled": false, "autoTranscribe": false})");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(pulse_.run({"pactl", "set-default-sink", "spk"}), 0);
    ASSERT_TRUE(waitUntilComposed());
    enterCall(call);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return command({"status"}).second.find("recording=recording") != std::string::npos; }, 30s))
        << appLogText();
    ASSERT_TRUE(eventually([&] { return audioFile() && fs::file_size(*audioFile()) > 20'000; }, 30s))
        << "the movie's first fragment never came";
  }

  // The index of the stream of `kind` ("sink-inputs", "source-outputs") of the program `binary`
  // (the meeting app's by default), matched as a desktop's policy matches it; -1 when it has none.
  long meetingStream(const std::string& kind, const std::string& binary = "zoom") const {
    const auto list = nlohmann::json::parse(pulse_.output("-f json list " + kind), nullptr, false);
    if (!list.is_array()) return -1;
    for (const auto& stream : list) {
      const auto& properties = stream.value("properties", nlohmann::json::object());
      if (properties.value("application.process.binary", "") == binary) return stream.value("index", -1L);
    }
    return -1;
  }

  // A new output (and, with `microphone`, a new microphone on an output of its own that the test
  // plays the user's voice into), as a plugged-in headset brings.
  void plugDevice(const std::string& name, bool microphone) {
    ASSERT_FALSE(pulse_.output("load-module module-null-sink sink_name=" + name).empty());
    if (!microphone) return;
    ASSERT_FALSE(pulse_.output("load-module module-null-sink sink_name=" + name + "voice").empty());
    ASSERT_FALSE(
        pulse_.output("load-module module-remap-source master=" + name + "voice.monitor source_name=" + name + "mic").empty());
  }
};

// A recording stopped a second after it started lasts that second, also when capture had not
// delivered a buffer yet: here both devices are suspended, as a sound server that is slow to give
// its first fragments (one whose outputs run seconds ahead) leaves them.
TEST_F(RecordingCaptureApplicationProcess, AShortRecordingLastsAsLongAsItRan) {
  launch();
  ASSERT_EQ(pulse_.run({"pactl", "suspend-source", "mic", "1"}), 0);
  ASSERT_EQ(pulse_.run({"pactl", "suspend-sink", "spk", "1"}), 0);
  ASSERT_EQ(command({"record", "start"}).first, 0);
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(started + 1s);
  auto [stopped, stopText] = command({"record", "stop"});
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(stopped, 0) << stopText;
  ASSERT_EQ(rowCount(), "1\n");
  const auto [movie, duration] = savedRecording();
  EXPECT_GE(duration, 0.9) << appLogText();
  EXPECT_LE(duration, ran + 0.2);
  EXPECT_NEAR(movieSeconds(movie), duration, 0.15) << movie;
  quit();
}

// Sound already playing into the microphone's sink and the speakers from players with their own
// (two-second) latency, as media players have: each of three recordings holds both tones from its
// first few tenths of a second on. Such sinks once rendered two seconds ahead, and what they had
// rendered before capture began never reached it: the first 0-2 s of each track were silence.
TEST_F(RecordingCaptureApplicationProcess, SoundAlreadyPlayingIsRecordedFromTheStart) {
  launch();
  pulse_.playTone("micsink", 440, 120, 0.5, std::nullopt);
  pulse_.playTone("spk", 660, 120, 0.5, std::nullopt);
  // Both sinks playing: each has rendered its player's latency ahead.
  ASSERT_TRUE(eventually([&] {
    const auto sinks = pulse_.output("list short sinks") + "\n";
    std::size_t running = 0;
    for (auto at = sinks.find("RUNNING\n"); at != std::string::npos; at = sinks.find("RUNNING\n", at + 1)) ++running;
    return running == 2;
  }, 20s)) << pulse_.output("list short sinks");
  std::this_thread::sleep_for(2s);  // the tones have played a while when the recording begins
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("recording " + std::to_string(round + 1));
    const auto before = query("select count(*) from recordings");
    ASSERT_EQ(command({"record", "start"}).first, 0);
    std::this_thread::sleep_for(3s);
    auto [stopped, stopText] = command({"record", "stop"});
    ASSERT_EQ(stopped, 0) << stopText;
    ASSERT_TRUE(eventually([&] { return query("select count(*) from recordings") != before; }, 30s));
    std::string url = query("select file_url from recordings order by id desc limit 1");
    const fs::path movie = url.substr(0, url.find('\n'));
    EXPECT_GT(peakDecibels(movie, 0, 0.25, 0.25), -20) << "the microphone track begins late\n" << appLogText();
    EXPECT_GT(peakDecibels(movie, 1, 0.25, 0.25), -20) << "the system track begins late\n" << appLogText();
    EXPECT_GT(peakDecibels(movie, 0, 0.5, 1.5), -20);
    EXPECT_GT(peakDecibels(movie, 1, 0.5, 1.5), -20);
  }
  quit();
}

// The sound server restarts mid-recording: the microphone comes back as the system audio does, the
// hole is filled and told in the log, and the rest of the user's voice is in the movie.
TEST_F(RecordingCaptureApplicationProcess, TheMicrophoneComesBackAfterTheSoundServerRestarts) {
  recordWithTones();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(pulse_.restart());
  ASSERT_EQ(pulse_.run({"pactl", "set-default-source", "mic"}), 0);
  ASSERT_EQ(pulse_.run({"pactl", "set-default-sink", "spk"}), 0);
  playTones(120);
  ASSERT_TRUE(logShows("Microphone stream restarted", 30s)) << appLogText();
  ASSERT_TRUE(logShows("System audio stream restarted", 30s)) << appLogText();
  // Four seconds of both tones after both came back.
  std::this_thread::sleep_for(4s);
  auto [stopped, stopText] = command({"record", "stop"});
  ASSERT_EQ(stopped, 0) << stopText;
  EXPECT_TRUE(logged("Microphone hole after a restart: filling ")) << appLogText();
  EXPECT_EQ(command({"status"}).second.find("microphone stopped recording"), std::string::npos);

  ASSERT_EQ(rowCount(), "1\n");
  const auto [movie, duration] = savedRecording();
  ASSERT_GT(duration, 6.0);
  // The last two seconds hold the microphone's tone, and the speakers'.
  EXPECT_GT(peakDecibels(movie, 0, duration - 2.5, 2), -20) << "the microphone track is silent after the restart";
  EXPECT_GT(peakDecibels(movie, 1, duration - 2.5, 2), -20) << "the system track is silent after the restart";
  quit();
}

// The sound server goes away for good: the microphone that cannot come back is told in a notice
// that says the sound server is gone, and in `status`, which no longer says the application is
// ready or watching for calls.
TEST_F(RecordingCaptureApplicationProcess, ASoundServerGoneForGoodIsToldAndNotCalledReady) {
  launch();
  playTones(120);
  ASSERT_EQ(command({"record", "start"}).first, 0);
  ASSERT_TRUE(eventually([&] { return audioFile().has_value(); }, 30s));
  pulse_.stop();
  std::string status;
  ASSERT_TRUE(eventually(
      [&] { return (status = command({"status"}).second).find("microphone stopped recording and has not come back") != std::string::npos; },
      60s))
      << status << appLogText();
  EXPECT_EQ(status.find("state=ready"), std::string::npos) << status;
  EXPECT_EQ(status.find("detection=on"), std::string::npos) << status;
  EXPECT_TRUE(logged("Notice: The microphone stopped recording: ")) << appLogText();
  // Without the server the call's sound is gone too, and the notice says so (it once said the
  // recording held the call's sound).
  EXPECT_TRUE(logged("the recording holds neither your voice nor the sound of the call")) << appLogText();
  auto [stopped, stopText] = command({"record", "stop"});
  EXPECT_EQ(stopped, 0) << stopText;
  quit();
}

// The recordings folder renamed or removed mid-recording: the recording goes on, the row points at a
// movie that exists and plays the whole recording.
class RecordingFolderGoneApplicationProcess : public RecordingCaptureApplicationProcess,
                                              public ::testing::WithParamInterface<bool> {};

TEST_P(RecordingFolderGoneApplicationProcess, TheRowPointsAtTheWholeMovie) {
  const bool removed = GetParam();
  launch();
  playTones(120);
  ASSERT_EQ(command({"record", "start"}).first, 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return audioFile() && fs::file_size(*audioFile()) > 20'000; }, 30s))
      << "the movie's first fragment never came";
  if (removed) {
    fs::remove_all(recordings());
  } else {
    fs::rename(recordings(), recordings().string() + ".moved");
  }
  // The recording goes on at its path, in a file that would survive a crash from here on.
  ASSERT_TRUE(eventually([&] { return audioFile().has_value(); }, 20s)) << appLogText();
  std::this_thread::sleep_for(5s);
  auto [stopped, stopText] = command({"record", "stop"});
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(stopped, 0) << stopText;
  ASSERT_EQ(rowCount(), "1\n") << appLogText();
  const auto [movie, duration] = savedRecording();
  ASSERT_TRUE(fs::is_regular_file(movie)) << movie << "\n" << appLogText();
  EXPECT_EQ(query("select file_size from recordings"), std::to_string(fs::file_size(movie)) + "\n");
  EXPECT_GT(duration, ran - 1.5);
  EXPECT_NEAR(movieSeconds(movie), duration, 0.3) << movie;
  // The end of the recording, after the folder went, holds both tones.
  EXPECT_GT(peakDecibels(movie, 0, duration - 2, 1.5), -20);
  EXPECT_GT(peakDecibels(movie, 1, duration - 2, 1.5), -20);
  quit();
  // The moved folder keeps no part of the movie beside the whole one (it once kept its first
  // seconds under the same name).
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(recordings().string() + ".moved", error))
    EXPECT_NE(entry.path().extension(), ".mov") << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Folder, RecordingFolderGoneApplicationProcess, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Removed" : "Renamed"); });

// The devices change under a call, as a desktop's policy changes them: a new output becomes the
// default and the meeting app's playback is moved to it (an output chosen), or also a new microphone
// becomes the default and the meeting app's record stream is moved to it (a headset plugged in).
// The recording follows the call: the other side and the user's voice are in the movie to its end.
// Both tracks were once silence from the change on: capture stayed on the devices of the start.
class CallDevicesChangeApplicationProcess : public RecordingCaptureApplicationProcess,
                                            public ::testing::WithParamInterface<bool> {};

TEST_P(CallDevicesChangeApplicationProcess, TheRecordingFollowsTheCall) {
  const bool headset = GetParam();
  pulse_.playTone("micsink", 440, 120);  // the user's voice
  joinDetectedCall({"--play", "660"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return meetingStream("sink-inputs") >= 0 && meetingStream("source-outputs") >= 0; }, 20s));
  std::this_thread::sleep_for(3s);

  plugDevice("headset", headset);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(pulse_.run({"pactl", "set-default-sink", "headset"}), 0);
  ASSERT_EQ(pulse_.run({"pactl", "move-sink-input", std::to_string(meetingStream("sink-inputs")), "headset"}), 0);
  if (headset) {
    // The user now talks into the headset: nothing more reaches the first microphone.
    ASSERT_EQ(pulse_.run({"pactl", "move-sink-input", std::to_string(meetingStream("sink-inputs", "pacat")), "headsetvoice"}), 0);
    ASSERT_EQ(pulse_.run({"pactl", "set-default-source", "headsetmic"}), 0);
    ASSERT_EQ(pulse_.run({"pactl", "move-source-output", std::to_string(meetingStream("source-outputs")), "headsetmic"}), 0);
  }
  ASSERT_TRUE(logShows("System audio follows the call from spk.monitor to headset.monitor", 20s)) << appLogText();
  if (headset) {
    ASSERT_TRUE(logShows("The microphone follows the call to", 20s)) << appLogText();
  }
  std::this_thread::sleep_for(5s);
  auto [stopped, stopText] = command({"record", "stop"});
  ASSERT_EQ(stopped, 0) << stopText;
  ASSERT_TRUE(eventually([&] { return rowCount() == "1\n"; }, 30s)) << appLogText();
  const auto [movie, duration] = savedRecording();
  ASSERT_GT(duration, 8.0);
  EXPECT_GT(peakDecibels(movie, 1, duration - 4, 3), -20) << "the call's sound is lost after the change\n" << appLogText();
  EXPECT_GT(peakDecibels(movie, 0, duration - 4, 3), -20) << "the user's voice is lost after the change\n" << appLogText();
  EXPECT_EQ(command({"status"}).second.find("could not follow"), std::string::npos);
  quit();
}

INSTANTIATE_TEST_SUITE_P(Devices, CallDevicesChangeApplicationProcess, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "HeadsetPluggedIn" : "OutputChosen"); });

// A meeting app on a microphone that is not the default: the user's voice is on the device the
// meeting app records from, and that is the one recorded, from the start. The default one (silent
// here) was once recorded instead.
TEST_F(RecordingCaptureApplicationProcess, TheMicrophoneTheMeetingAppUsesIsRecorded) {
  plugDevice("second", true);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  pulse_.playTone("secondvoice", 440, 120);
  joinDetectedCall({"--device", "secondmic"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::this_thread::sleep_for(5s);
  auto [stopped, stopText] = command({"record", "stop"});
  ASSERT_EQ(stopped, 0) << stopText;
  ASSERT_TRUE(eventually([&] { return rowCount() == "1\n"; }, 30s)) << appLogText();
  const auto [movie, duration] = savedRecording();
  ASSERT_GT(duration, 4.0);
  EXPECT_GT(peakDecibels(movie, 0, 0.5, duration - 1), -20) << "the default microphone was recorded\n" << appLogText();
  EXPECT_GT(peakDecibels(movie, 0, duration - 2, 1.5), -20) << appLogText();
  quit();
}

// The sound server restarts again and again within a minute (four times, 2.3 s each, 6 s apart):
// each time both streams come back once it answers, and the limit on restarts is never reached.
// After the fourth the recording once stayed silent for 20 to 42 s, while `status` said ready.
TEST_F(RecordingCaptureApplicationProcess, ASoundServerRestartingAgainAndAgainIsFollowedEachTime) {
  recordWithTones();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (int restart = 0; restart < 4; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart + 1));
    std::this_thread::sleep_for(restart == 0 ? 1s : 6s);
    pulse_.stop();
    std::this_thread::sleep_for(2300ms);
    ASSERT_TRUE(pulse_.restart());
    ASSERT_EQ(pulse_.run({"pactl", "set-default-source", "mic"}), 0);
    ASSERT_EQ(pulse_.run({"pactl", "set-default-sink", "spk"}), 0);
    playTones(120);
  }
  std::this_thread::sleep_for(6s);
  auto [stopped, stopText] = command({"record", "stop"});
  ASSERT_EQ(stopped, 0) << stopText;
  EXPECT_FALSE(logged("restart limit reached")) << appLogText();
  ASSERT_EQ(rowCount(), "1\n");
  const auto [movie, duration] = savedRecording();
  ASSERT_GT(duration, 30.0);
  EXPECT_GT(peakDecibels(movie, 0, duration - 3, 2), -20) << "the microphone track is silent after the last restart\n"
                                                           << appLogText();
  EXPECT_GT(peakDecibels(movie, 1, duration - 3, 2), -20) << "the system track is silent after the last restart\n"
                                                           << appLogText();
  quit();
}

// The application stopped (SIGSTOP) mid-recording for longer than the sound server holds audio for
// it, and resumed: what the server held, some ten seconds of the pause, is in the movie. It was once dropped as lying before audio already written, after the hole had
// been filled with silence by the clock.
TEST_F(RecordingCaptureApplicationProcess, AudioHeldWhileTheApplicationWasStoppedIsKeptWhereItWasSaid) {
  recordWithTones();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(app_, SIGSTOP), 0);
  std::this_thread::sleep_for(15s);
  ASSERT_EQ(::kill(app_, SIGCONT), 0);
  std::this_thread::sleep_for(4s);
  auto [stopped, stopText] = command({"record", "stop"});
  ASSERT_EQ(stopped, 0) << stopText;
  ASSERT_EQ(rowCount(), "1\n");
  const auto [movie, duration] = savedRecording();
  ASSERT_GT(duration, 18.0);
  // The seconds of the pause (about: the stop's own time is not known to the second) hold what the
  // server kept for each stream, some ten of them.
  const double resumed = duration - 4;
  for (int track : {0, 1}) {
    int heard = 0;
    for (int second = 15; second >= 1; --second) heard += peakDecibels(movie, track, resumed - second, 1) > -20 ? 1 : 0;
    EXPECT_GE(heard, 7) << (track == 0 ? "the microphone's" : "the speakers'") << " held audio is lost\n" << appLogText();
  }
  quit();
}

}  // namespace
