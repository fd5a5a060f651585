// Quitting the real binary while it works: a recording is saved whole, the transcription or AI
// generation under way is stopped and kept for the next launch, nothing new starts, and the process
// ends by its own orderly way ("Murmory stopped") rather than by the forced exit that follows a
// signal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "support/CaptureServices.h"
#include "support/CaseNames.h"
#include "support/Eventually.h"
#include "support/Installed.h"
#include "support/Process.h"
#include "support/TempFolder.h"
#include "support/TinyLocalModel.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using ::murmory::testing::PrintTo;

using support::fileText;
using support::occurrences;

struct QuitWay {
  const char* name;
  int signal;  // 0: `murmory quit`
};

class ApplicationProcessQuitting : public support::ApplicationProcess, public ::testing::WithParamInterface<QuitWay> {
 protected:
  void SetUp() override {
    ApplicationProcess::SetUp();
    appLog_ = folder_ / "app.log";
  }

  void quit(pid_t app) {
    if (GetParam().signal == 0) {
      EXPECT_EQ(command({"quit"}).first, 0);
    } else {
      ASSERT_EQ(::kill(app, GetParam().signal), 0);
    }
  }

  // The process ended by its orderly way: the forced exit ends it without this line.
  void expectStoppedInOrder(pid_t app) {
    EXPECT_EQ(exitStatus(app), 0);
    const std::string log = fileText(appLog_);
    EXPECT_EQ(occurrences(log, "Murmory stopped"), 1u) << log;
  }


  // The recording the launch finds in the recordings folder.
  fs::path standup() const { return recordings() / "Standup_2026-12-17T10-00-00Z.mov"; }

  // Launches with the AI off and the log at debug level, so that the launch transcribes standup()
  // and nothing else, and quits once the log shows `line`: the transcription is stopped in time, and
  // kept for the next launch.
  void quitWhileTranscribing(const std::string& line) {
    fs::create_directories(folder_ / "config" / "murmory");
    std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"aiEnabled": false})";
    extraEnvironment_.push_back("MURMORY_LOG_LEVEL=debug");
    pid_t app = start();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(logShows(line, 60s)) << fileText(appLog_);
    quit(app);
    expectStoppedInOrder(app);

    const std::string log = fileText(appLog_);
    EXPECT_EQ(occurrences(log, "Processing did not stop in time"), 0u) << log;
    EXPECT_NE(log.find("Transcription of recording 1 was cancelled"), std::string::npos) << log;
    EXPECT_EQ(query("select count(*) from transcripts"), "0\n");
    EXPECT_TRUE(holds(pendingWork(), "transcriptions", 1)) << pendingWork().dump();
  }

  // Speech long enough that its transcription is still running when the quit comes.
  fs::path speech(const fs::path& file, int repeats) {
    std::string text;
    for (int i = 0; i < repeats; ++i)
      text += "The quarterly budget review is scheduled for next Tuesday. Please send the report to the whole team before Friday. ";
    EXPECT_EQ(support::runProcess({"flite", "-voice", "kal16", "-t", text, "-o", file.string()}), 0);
    return file;
  }
};

TEST_P(ApplicationProcessQuitting, DuringARecordingSavesItAndLeavesItsTranscriptionForTheNextLaunch) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"aiEnabled": false})";
  const fs::path said = speech(folder_ / "speech.wav", 1);
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  auto [started, startText] = command({"record", "start"});
  ASSERT_EQ(started, 0) << startText;
  // Played whole into the microphone: the recording then holds at least its length.
  ASSERT_EQ(pulse.run({"paplay", "--device=micsink", said.string()}), 0);
  quit(app);
  expectStoppedInOrder(app);

  EXPECT_EQ(rowCount(), "1\n");
  const double seconds = std::stod("0" + query("select duration from recordings"));
  EXPECT_GT(seconds, 5.0);
  const std::string log = fileText(appLog_);
  // Saved first, and its transcription kept for the next launch instead of started on the way out.
  EXPECT_EQ(occurrences(log, "Starting transcription for recording"), 0u) << log;
  EXPECT_TRUE(holds(pendingWork(), "transcriptions", 1)) << pendingWork().dump();

  // The next launch does it, once.
  appLog_ = folder_ / "next.log";
  pid_t next = start();
  ASSERT_GT(next, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_TRUE(support::eventually([&] { return query("select count(*) from transcripts") == "1\n"; }, 90s)) << fileText(appLog_);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(next), 0);
  EXPECT_EQ(occurrences(fileText(appLog_), "Starting transcription for recording 1"), 1u);
}

TEST_P(ApplicationProcessQuitting, DuringATranscriptionStopsItAndKeepsItForTheNextLaunch) {
  fs::create_directories(recordings());
  const fs::path said = speech(folder_ / "speech.wav", 8);
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", said.string(), "-i", said.string(), "-map",
                                 "0", "-map", "1", "-c:a", "aac", standup().string()}),
            0);
  quitWhileTranscribing("[transcribeRecording] Calling transcriptionEngine.transcribe");
}

TEST_P(ApplicationProcessQuitting, DuringAnAIGenerationStopsItAndKeepsItForTheNextLaunch) {
  const murmory::ai::LocalModelFiles::Roots roots{std::nullopt, std::nullopt, folder_ / ".cache" / "Murmory" / "models", std::nullopt};
  MURMORY_REQUIRE_INSTALLED(support::installTinyModelAsDefault(roots), "the tiny model (ctest writes it first)");
  std::int64_t id = 0;
  {
    fs::create_directories(folder_ / "data" / "Murmory");
    murmory::db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
    id = library.saveRecording("Budget review", std::chrono::system_clock::now(), 600, folder_ / "budget.m4a", 10,
                               std::string("us.zoom.xos"), std::nullopt, std::nullopt, false);
    std::vector<murmory::db::DatabaseManager::TranscriptSegment> lines;
    for (int i = 0; i < 1000; ++i) {
      murmory::db::DatabaseManager::TranscriptSegment said;
      said.startTime = i * 10.0;
      said.endTime = i * 10.0 + 9;
      said.text = "We agreed that the quarterly budget goes to the board on Friday and Sam sends the deck.";
      said.speaker = i % 2 ? "Ann" : "Sam";
      lines.push_back(said);
    }
    library.saveTranscript(id, "We agreed that the quarterly budget goes to the board on Friday.", std::nullopt, 1, lines);
  }
  extraEnvironment_.push_back("MURMORY_LOG_LEVEL=debug");
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(logShows("Starting AI generation for recording " + std::to_string(id), 60s)) << fileText(appLog_);
  // A long meeting: its summary is read in many windows, so the quit comes while the model writes.
  ASSERT_TRUE(logShows("Starting Apple Foundation Models generation", 60s)) << fileText(appLog_);
  quit(app);
  expectStoppedInOrder(app);

  EXPECT_EQ(query("select coalesce(summary, '') from recordings"), "\n");
  EXPECT_TRUE(holds(pendingWork(), "aiGenerations", id)) << pendingWork().dump();
}

// The speaker step of a transcription asks the local model to tell the microphone's speakers apart
// and to name them: the quit stops the model's answer there too.
TEST_P(ApplicationProcessQuitting, DuringASpeakerReconciliationStopsTheModelAndKeepsTheTranscription) {
  const murmory::ai::LocalModelFiles::Roots roots{std::nullopt, std::nullopt, folder_ / ".cache" / "Murmory" / "models", std::nullopt};
  // A model whose answers run to their token limit: the reconciling lasts well past the quit.
  MURMORY_REQUIRE_INSTALLED(support::installTinyModelAsDefault(roots, "slow-llama.gguf"), "the slow model (ctest writes it first)");
  fs::create_directories(recordings());
  // Speech on the microphone only, so that no echo of the call hides it: its lines are the ones the
  // model is asked to tell apart.
  const fs::path said = speech(folder_ / "speech.wav", 2);
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", said.string(), "-f", "lavfi", "-i",
                                 "anullsrc=r=16000:cl=mono", "-map", "0", "-map", "1", "-shortest", "-c:a", "aac",
                                 standup().string()}),
            0);
  extraEnvironment_.push_back("MURMORY_LOG_LEVEL=debug");
  pid_t app = start();
  ASSERT_GT(app, 0);
  // The whole transcription comes before this step, so on a machine as busy as a full suite makes
  // it the wait is long; the quit still comes well inside the slow model's answer.
  ASSERT_TRUE(logShows("Reconciling the speakers of", 240s)) << fileText(appLog_);
  quit(app);
  expectStoppedInOrder(app);

  const std::string log = fileText(appLog_);
  EXPECT_EQ(occurrences(log, "Processing did not stop in time"), 0u) << log;
  EXPECT_EQ(query("select count(*) from transcripts"), "0\n");
  EXPECT_TRUE(holds(pendingWork(), "transcriptions", 1)) << pendingWork().dump();
}

// The recognizer first hears a track's opening second of sound, and holds up to 30 s of the track
// to find it: where the sound is sparse (here every 32nd sample of speech for 30 s, under a second
// of sound), that opening takes seconds to decode, and the quit stops it there too.
TEST_P(ApplicationProcessQuitting, DuringTheRecognizersOpeningStopsItAndKeepsTheTranscriptionForTheNextLaunch) {
  fs::create_directories(recordings());
  const fs::path said = speech(folder_ / "speech.wav", 6);
  const fs::path raw = folder_ / "speech.raw", track = folder_ / "track.raw";
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", said.string(), "-ar", "16000", "-ac", "1",
                                 "-f", "s16le", raw.string()}),
            0);
  std::string samples = fileText(raw);
  ASSERT_GT(samples.size(), 2u * 16000 * 35);
  for (std::size_t i = 0; i < 16000 * 30; ++i) {
    if (i % 32 != 0) samples[2 * i] = samples[2 * i + 1] = 0;
  }
  std::ofstream(track, std::ios::binary) << samples;
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                                 track.string(), "-f", "s16le", "-ar", "16000", "-ac", "1", "-i", track.string(), "-map", "0",
                                 "-map", "1", "-c:a", "pcm_s16le", standup().string()}),
            0);
  quitWhileTranscribing("s of the track's opening sound, from the 30.");
}

INSTANTIATE_TEST_SUITE_P(Ways, ApplicationProcessQuitting,
                         ::testing::Values(QuitWay{"Command", 0}, QuitWay{"SIGTERM", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
