// The real binary importing what a user puts in the recordings folder: a movie still being copied
// in at launch is measured whole, links keep what they lead to as it was, and a file name that is
// not UTF-8 does not stop the pending work from being saved.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "Platform/PathJson.h"
#include "support/CaptureServices.h"
#include "support/Eventually.h"
#include "support/FileMode.h"
#include "support/Process.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using support::fileText;
using support::occurrences;

class ApplicationProcessImporting : public support::ApplicationProcess {
 protected:
  void SetUp() override {
    ApplicationProcess::SetUp();
    appLog_ = folder_ / "app.log";
    fs::create_directories(recordings());
    fs::create_directories(folder_ / "config" / "murmory");
    settings(R"({"aiEnabled": false, "autoTranscribe": false})");
  }
  void settings(const char* json) { std::ofstream(folder_ / "config" / "murmory" / "settings.json") << json; }

  static bool ffmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    return support::runProcess(arguments) == 0;
  }
  // A fragmented movie of `seconds` of tone, as the recorder writes one.
  static std::vector<std::string> fragmentedMovie(const fs::path& file, int seconds) {
    return {"-f", "lavfi", "-i", "sine=d=" + std::to_string(seconds), "-c:a", "aac", "-movflags",
            "+empty_moov+default_base_moof", "-frag_duration", "250000", "-flush_packets", "1", file.string()};
  }
  double duration() { return std::stod("0" + query("select duration from recordings")); }

  void quitInOrder(pid_t app) {
    EXPECT_EQ(command({"quit"}).first, 0);
    EXPECT_EQ(exitStatus(app), 0);
    EXPECT_EQ(occurrences(fileText(appLog_), "Murmory stopped"), 1u) << fileText(appLog_);
  }
};

// A movie the launch finds still growing is measured once it is left alone; one an earlier launch
// measured short is measured again once it is found grown.
TEST_F(ApplicationProcessImporting, AMovieStillWrittenAtLaunchIsMeasuredWhole) {
  struct Case {
    const char* name;
    std::function<void(pid_t&)> launch;  // starts the app on the movie
  };
  const fs::path movie = recordings() / "Copied_2026-12-17T10-00-00Z.mov";
  const Case cases[] = {
      {"copied in during launch",
       [&](pid_t& app) {
         // Written in real time: four seconds, a fragment every quarter of one.
         auto arguments = fragmentedMovie(movie, 4);
         arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y", "-re"});
         const pid_t writer = support::spawnProcess(arguments);
         ASSERT_GT(writer, 0);
         ASSERT_TRUE(support::eventually([&] { return fileText(movie).find("moof") != std::string::npos; }, 10s));
         app = start();
         ASSERT_GT(app, 0);
         EXPECT_EQ(support::waitForExit(writer, 30s), 0);
       }},
      {"imported short by an earlier launch",
       [&](pid_t& app) {
         ASSERT_TRUE(ffmpeg(fragmentedMovie(movie, 4)));
         fs::create_directories(folder_ / "data" / "Murmory");
         murmory::db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
         library.saveRecording("Copied_2026-12-17T10-00-00Z", std::chrono::system_clock::now(), 2.01, movie,
                               static_cast<std::int64_t>(fs::file_size(movie) / 2), std::nullopt, std::nullopt, std::nullopt,
                               true);
         app = start();
         ASSERT_GT(app, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    appLog_ = folder_ / (std::string(c.name) + ".log");
    for (const auto& leftover : {folder_ / "data", recordings()}) fs::remove_all(leftover);
    fs::create_directories(recordings());
    pid_t app = 0;
    c.launch(app);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);
    EXPECT_EQ(rowCount(), "1\n");
    EXPECT_NEAR(duration(), 4.0, 0.2) << fileText(appLog_);
    EXPECT_EQ(std::stoll("0" + query("select file_size from recordings")), static_cast<std::int64_t>(fs::file_size(movie)));
    quitInOrder(app);
  }
}

// A movie an earlier launch imported and transcribed while it was still being copied in: the next
// launch finds it grown and transcribes it again, whole, once; the transcript of its first part
// goes from the library and its search.
TEST_F(ApplicationProcessImporting, AMovieFoundGrownIsTranscribedAgainWholeOnce) {
  const fs::path said = folder_ / "speech.wav";
  std::string text;
  for (int i = 0; i < 3; ++i) text += "The quarterly budget review is scheduled for next Tuesday. ";
  ASSERT_EQ(support::runProcess({"flite", "-voice", "kal16", "-t", text, "-o", said.string()}), 0);
  const fs::path movie = recordings() / "Copied_2026-12-17T10-00-00Z.mov";
  ASSERT_TRUE(ffmpeg({"-i", said.string(), "-i", said.string(), "-map", "0", "-map", "1", "-c:a", "aac", "-movflags",
                      "+empty_moov+default_base_moof", "-frag_duration", "250000", movie.string()}));
  {
    fs::create_directories(folder_ / "data" / "Murmory");
    murmory::db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
    const auto id = library.saveRecording("Copied_2026-12-17T10-00-00Z", std::chrono::system_clock::now(), 2.0, movie,
                                          static_cast<std::int64_t>(fs::file_size(movie) / 4), std::nullopt, std::nullopt,
                                          std::nullopt, true);
    // What was said in its first two seconds, as an earlier launch transcribed it.
    murmory::db::TranscriptSegment heard;
    heard.endTime = 2;
    heard.text = "quokka";
    library.saveTranscript(id, heard.text, std::string("en"), 1, {heard});
  }
  settings(R"({"aiEnabled": false})");
  const auto launch = [&](const char* log) {
    appLog_ = folder_ / log;
    const pid_t app = start();
    EXPECT_GT(app, 0);
    return app;
  };
  const pid_t app = launch("first.log");
  ASSERT_TRUE(logShows("Completed transcription for recording 1\n", 120s)) << fileText(appLog_);
  EXPECT_EQ(query("select count(*) from transcripts"), "1\n");
  const std::string transcript = query("select full_text from transcripts");
  EXPECT_EQ(transcript.find("quokka"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("budget"), std::string::npos) << transcript;
  EXPECT_EQ(verb({"search", "quokka"}).out.find("recording 1"), std::string::npos);
  quitInOrder(app);

  const pid_t again = launch("second.log");
  ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);
  quitInOrder(again);
  EXPECT_EQ(occurrences(fileText(folder_ / "second.log"), "Starting auto-transcription for recording 1"), 0u);
  EXPECT_EQ(query("select full_text from transcripts"), transcript);
}

// A movie copied in slowly while the application starts keeps the launch's recovery waiting for
// its end; a call that starts meanwhile is recorded at once, long before the copy ends.
TEST_F(ApplicationProcessImporting, ACallWhileAMovieIsStillCopiedInAtLaunchIsRecordedAtOnce) {
  murmory::testsupport::PulseServer pulse;
  murmory::testsupport::XvfbDisplay display;
  ASSERT_TRUE(pulse.ready());
  ASSERT_TRUE(display.ready());
  ASSERT_EQ(pulse.run({"pactl", "set-default-source", "mic"}), 0);
  extraEnvironment_ = {"PULSE_SERVER=" + pulse.server(), "DISPLAY=" + display.name()};
  const fs::path movie = recordings() / "Copied_2026-12-17T10-00-00Z.mov";
  // Written in real time for a minute.
  auto arguments = fragmentedMovie(movie, 60);
  arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y", "-re"});
  const pid_t writer = support::spawnProcess(arguments);
  ASSERT_GT(writer, 0);
  started_.push_back(writer);
  ASSERT_TRUE(support::eventually([&] { return fileText(movie).find("moof") != std::string::npos; }, 10s));
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(logShows("is still being written; it is measured once it is left alone", 30s)) << fileText(appLog_);

  const pid_t zoom = support::spawnProcess({MURMORY_FAKE_MEETING_APP, "--device", "mic", "--window", "Zoom Meeting"},
                                           {.environment = {"PULSE_SERVER=" + pulse.server(), "DISPLAY=" + display.name()},
                                            .output = folder_ / "zoom.log"});
  ASSERT_GT(zoom, 0);
  started_.push_back(zoom);
  EXPECT_TRUE(support::eventually([&] { return command({"status"}).second.find("recording=recording") != std::string::npos; },
                                  30s))
      << fileText(appLog_);
  // While the copy goes on.
  EXPECT_TRUE(isRunning(writer));
  EXPECT_NE(command({"status"}).second.find("recovery=pending"), std::string::npos);
  support::stopProcess(zoom);
  EXPECT_TRUE(support::eventually([&] { return rowCount() == "1\n"; }, 60s)) << fileText(appLog_);
  support::stopProcess(writer);
  quitInOrder(app);
}

// Links in the recordings folder lead outside it: what they lead to keeps its mode, while a movie
// put in the folder itself becomes the user's alone.
TEST_F(ApplicationProcessImporting, LinksToFilesOutsideKeepTheirModes) {
  const fs::path outside = folder_ / "Elsewhere";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    fs::path target;  // outside
    fs::path in;      // in the recordings folder
    std::function<void(const fs::path&, const fs::path&)> link;
  };
  const Case cases[] = {
      {"a symbolic link", outside / "Symbolic.mov", recordings() / "Symbolic_2026-12-17T09-00-00Z.mov",
       [](const fs::path& target, const fs::path& in) { fs::create_symlink(target, in); }},
      {"a hard link", outside / "Hard.mov", recordings() / "Hard_2026-12-17T09-30-00Z.mov",
       [](const fs::path& target, const fs::path& in) { fs::create_hard_link(target, in); }},
  };
  const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  for (const auto& c : cases) {
    ASSERT_TRUE(ffmpeg(fragmentedMovie(c.target, 1)));
    fs::permissions(c.target, shared, fs::perm_options::replace);
    c.link(c.target, c.in);
  }
  const fs::path own = recordings() / "Own_2026-12-17T10-00-00Z.mov";
  ASSERT_TRUE(ffmpeg(fragmentedMovie(own, 1)));
  fs::permissions(own, shared, fs::perm_options::replace);

  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);
  EXPECT_TRUE(support::eventually([&] { return support::modeOf(own) == 0600u; }, 10s)) << fileText(appLog_);
  for (const auto& c : cases) EXPECT_EQ(support::modeOf(c.target), 0644u) << c.name;
  quitInOrder(app);
  for (const auto& c : cases) EXPECT_EQ(support::modeOf(c.target), 0644u) << c.name;
}

// A movie whose name is not UTF-8 (copied from another system) is imported, its transcription is
// kept for the next launch by the quit, under its exact name, and the quit ends in order.
TEST_F(ApplicationProcessImporting, ANameThatIsNotTextKeepsThePendingWorkSaved) {
  const fs::path said = folder_ / "speech.wav";
  std::string text;
  for (int i = 0; i < 8; ++i)
    text += "The quarterly budget review is scheduled for next Tuesday. Please send the report to the whole team before Friday. ";
  ASSERT_EQ(support::runProcess({"flite", "-voice", "kal16", "-t", text, "-o", said.string()}), 0);
  const fs::path odd = recordings() / "bad\xff\xfe.mov";
  ASSERT_TRUE(ffmpeg({"-i", said.string(), "-i", said.string(), "-map", "0", "-map", "1", "-c:a", "aac", odd.string()}));
  settings(R"({"aiEnabled": false})");
  extraEnvironment_.push_back("MURMORY_LOG_LEVEL=debug");
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(logShows("[transcribeRecording] Calling transcriptionEngine.transcribe", 60s)) << fileText(appLog_);
  quitInOrder(app);

  const auto pending = pendingWork();
  ASSERT_TRUE(pending.is_object()) << "no pending work saved";
  ASSERT_TRUE(holds(pending, "transcriptions", 1)) << pending.dump();
  EXPECT_EQ(murmory::platform::getPath(pending["transcriptions"][0], "audioURL").native(), odd.native());
}

}  // namespace
