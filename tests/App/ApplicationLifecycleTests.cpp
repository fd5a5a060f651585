// The application as a program: one copy at a time, and an orderly exit on termination signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "App/ControlSocket.h"
#include "ApplicationProcessFixture.h"
#include "TinyVisualModelHost.h"
#include "App/LoopbackModelHub.h"
#include "App/SingleInstanceLock.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "Intelligence/ModelPins.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Platform/ComputeWaiting.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Database/SlideStore.h"
#include "MCPRelayChild.h"
#include "MCPTestSupport.h"
#include "Sonvelt/MediaMuxer.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/CaptureServices.h"
#include "support/CaseNames.h"
#include "support/Eventually.h"
#include "support/MadeVideos.h"
#include "support/MeetingVideos.h"
#include "support/FileMode.h"
#include "support/Installed.h"
#include "support/Process.h"
#include "support/SessionBus.h"
#include "support/TempFolder.h"
#include "support/ScriptedHttpHost.h"
#include "support/TinyLocalModel.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using murmory::app::SingleInstanceLock;
namespace support = murmory::testing;

namespace {

using ::murmory::testing::PrintTo;

using murmory::testing::modeOf;
using murmory::testing::TinyVisualModelHost;
using support::fileText;

using murmory::testing::ApplicationProcess;
using murmory::testing::occurrences;

struct QuitSignal {
  const char* name;
  int number;
};

class QuitsOnSignal : public ApplicationProcess, public ::testing::WithParamInterface<QuitSignal> {};

TEST_P(QuitsOnSignal, ExitsWithStatusZero) {
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilReady(app));
  ASSERT_EQ(::kill(app, GetParam().number), 0);
  EXPECT_EQ(exitStatus(app), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitsOnSignal,
                         ::testing::Values(QuitSignal{"SIGTERM", SIGTERM}, QuitSignal{"SIGINT", SIGINT},
                                           QuitSignal{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplicationProcess, SecondCopyLeavesAtOnceWhileTheFirstKeepsRunning) {
  pid_t first = start();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntilReady(first));
  EXPECT_EQ(modeOf(folder_ / "run" / "murmory"), 0700u);
  EXPECT_EQ(modeOf(folder_ / "run" / "murmory" / "murmory.lock"), 0600u);

  int errors = -1;
  pid_t second = start(&errors);
  ASSERT_GT(second, 0);
  EXPECT_EQ(exitStatus(second), 0);
  const std::string handOff = readAll(errors);
  EXPECT_NE(handOff.find("Murmory is already running"), std::string::npos);
  // The hand-off to the running copy is no error.
  EXPECT_EQ(handOff.find("error"), std::string::npos) << handOff;
  EXPECT_TRUE(isRunning(first));

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(exitStatus(first), 0);

  // The lock goes with the process: the next launch runs.
  pid_t third = start();
  ASSERT_GT(third, 0);
  ASSERT_TRUE(waitUntilReady(third));
  ASSERT_EQ(::kill(third, SIGTERM), 0);
  EXPECT_EQ(exitStatus(third), 0);
}

// Two logins of one user each have their own runtime folder but one library: the second copy
// refuses, naming the first, instead of running beside it.
TEST_F(ApplicationProcess, ASecondCopyWithAnotherRuntimeFolderRefusesTheLibraryAndNamesTheFirst) {
  const pid_t first = start();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_EQ(modeOf(folder_ / "data" / "Murmory" / "murmory.lock"), 0600u);

  const fs::path otherLogin = folder_ / "run-other";
  fs::create_directories(otherLogin);
  fs::permissions(otherLogin, fs::perms::owner_all, fs::perm_options::replace);
  support::ProcessOptions options{.environment = environment(), .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}};
  for (auto& entry : options.environment)
    if (entry.starts_with("XDG_RUNTIME_DIR=")) entry = "XDG_RUNTIME_DIR=" + otherLogin.string();
  int errors[2];
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  options.descriptors.emplace_back(errors[1], 2);
  const pid_t second = support::spawnProcess({MURMORY_APP_BINARY}, options);
  ::close(errors[1]);
  ASSERT_GT(second, 0);
  started_.push_back(second);
  EXPECT_EQ(exitStatus(second), 1);
  const std::string refusal = readAll(errors[0]);
  EXPECT_NE(refusal.find("already running on the library"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("process " + std::to_string(first)), std::string::npos) << refusal;
  EXPECT_FALSE(fs::exists(otherLogin / "murmory" / "control.sock"));
  EXPECT_TRUE(isRunning(first));
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(first), 0);
}

// A `murmory quit` in the first moments of a launch, once the copy holds its lock and before it
// listens, once said "Murmory is not running." and the copy went on running: it waits for the
// copy to listen, and the copy quits.
TEST_F(ApplicationProcess, AQuitJustAfterTheLaunchIsHeard) {
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(murmory::testing::eventually([&] { return fileText(folder_ / "run" / "murmory" / "murmory.lock") == std::to_string(app) + "\n"; }));
  const murmory::testing::VerbAnswer quit = verb({"quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(exitStatus(app), 0);
}

TEST_F(ApplicationProcess, AnswersTheCommandAndQuitsOnRequest) {
  ASSERT_EQ(libraryWithARecording(), 1);
  int errors = -1;
  pid_t app = start(&errors);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(modeOf(recordings()), 0700u);

  auto [status, text] = command({"status"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("recording=idle"), std::string::npos) << text;
  EXPECT_NE(text.find("transcription-engine=on"), std::string::npos) << text;
  EXPECT_NE(text.find("frame-search=on search-model=not-installed frame-index="), std::string::npos) << text;
  EXPECT_EQ(command({"record", "start"}).first, 1);  // no sound server in this session: refused
  EXPECT_NE(command({"status"}).second.find("recording=idle"), std::string::npos);
  EXPECT_EQ(command({"dance"}).first, 1);
  EXPECT_EQ(command({"show", "library"}).first, 0);

  // The same link twice, as the desktop's handler would hand it: each copy hands it over, it opens once.
  EXPECT_EQ(command({"open", "murmory://recording/1?t=30"}).first, 0);
  EXPECT_EQ(command({"open", "murmory://recording/1?t=30"}).first, 0);
  EXPECT_EQ(command({"open", "https://example.com"}).first, 1);
  // A link that names no recording, or one the library doesn't hold, is refused (these once answered
  // "Murmory brought forward" or "opening recording 2", exit 0).
  for (const char* link : {"murmory://recording/0", "murmory://recording/-1", "murmory://recording/abc", "murmory://recording/2"})
    EXPECT_EQ(command({"open", link}).first, 1) << link;

  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
  std::string log = readAll(errors);
  std::size_t opened = 0;
  for (std::size_t at = 0; (at = log.find("Opening recording 1 from a link", at)) != std::string::npos; ++at) ++opened;
  EXPECT_EQ(opened, 1u) << log;
  EXPECT_EQ(log.find("murmory://recording/1"), std::string::npos);  // the link itself is never logged
  EXPECT_EQ(log.find("Opening recording 2"), std::string::npos) << log;
  EXPECT_EQ(command({"status"}).first, 2);
  EXPECT_FALSE(fs::exists(socketPath()));
}

// The visual search model and video indexing through the running application: the install is its
// download, followed to its end by the command; the switch is its setting.
TEST_F(ApplicationProcess, TheVisualModelAndVideoIndexingGoThroughTheRunningApplication) {
  const TinyVisualModelHost host(folder_ / "config" / "murmory");
  const auto id = libraryWithARecording();
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_NE(command({"status"}).second.find(" frame-search=on search-model=not-installed "), std::string::npos);

  auto [installed, progress] = command({"search-model", "install"});
  EXPECT_EQ(installed, 0) << progress;
  EXPECT_NE(progress.find("search-model=installed\n"), std::string::npos) << progress;
  const fs::path model = folder_ / "data" / "Murmory" / "Models" / "frame-search" / "tiny-v1";
  EXPECT_EQ(fs::file_size(model / "text.gguf"), 70'000u);
  EXPECT_EQ(command({"search-model", "status"}).second, "search-model=installed size=0 MB\n");
  EXPECT_TRUE(support::eventually([&] { return command({"status"}).second.find(" search-model=installed ") != std::string::npos; }));

  auto [indexed, answer] = command({"index", "frames", std::to_string(id)});
  EXPECT_EQ(indexed, 0);
  EXPECT_EQ(answer.rfind("frame-index-" + std::to_string(id) + "=", 0), 0u) << answer;
  EXPECT_EQ(command({"index", "frames", "0"}).first, 1);  // no such recording id
  EXPECT_EQ(command({"index", "frames", "auto", "off"}).first, 0);
  EXPECT_TRUE(support::eventually([&] { return command({"status"}).second.find(" frame-index=off") != std::string::npos; }));

  auto [removed, after] = command({"search-model", "remove"});
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(after, "search-model=not-installed size=0 MB\n");
  EXPECT_FALSE(fs::exists(model));
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// The visual model's staging folders are the application's own: whatever was planted where one
// should be (a link, a file) is taken away, never followed, and the install goes through, once
// failing until `search-model remove`. Its folders and files are the user's alone, whatever the
// umask lets through.
TEST_F(ApplicationProcess, TheVisualModelInstallsOverWhatWasPlantedAtItsStagingFoldersAndIsTheUsersAlone) {
  const TinyVisualModelHost host(folder_ / "config" / "murmory");
  const fs::path root = folder_ / "data" / "Murmory" / "Models" / "frame-search";
  const fs::path victims = folder_ / "victims";
  fs::create_directories(victims);
  std::ofstream(victims / "notes.txt") << "the user's notes";
  const mode_t umask = ::umask(022);
  pid_t app = start();
  ::umask(umask);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());

  struct Case {
    const char* what;
    fs::path planted;  // none: nothing
    bool link;         // a link to the victims' folder, else a file
  } cases[] = {
      {"nothing planted", {}, false},
      {"a link at the staging folder", root / ".partial" / "tiny-v1", true},
      {"a file at the staging folder", root / ".partial" / "tiny-v1", false},
      {"a link at .partial", root / ".partial", true},
      {"a file at .partial", root / ".partial", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.planted.empty()) {
      fs::create_directories(c.planted.parent_path());
      if (c.link) {
        fs::create_directory_symlink(victims, c.planted);
      } else {
        std::ofstream(c.planted) << "planted";
      }
    }
    auto [installed, progress] = command({"search-model", "install"});
    EXPECT_EQ(installed, 0) << progress;
    EXPECT_NE(progress.find("search-model=installed\n"), std::string::npos) << progress;
    EXPECT_EQ(fileText(victims / "notes.txt"), "the user's notes");
    EXPECT_EQ(std::distance(fs::directory_iterator(victims), fs::directory_iterator()), 1);
    const fs::path model = root / "tiny-v1";
    for (const fs::path& folder : {root, model}) EXPECT_EQ(modeOf(folder), 0700u) << folder;
    for (const fs::path& file : {root / "CACHEDIR.TAG", model / "text.gguf", model / "mmproj.gguf"})
      EXPECT_EQ(modeOf(file), 0600u) << file;
    EXPECT_EQ(command({"search-model", "remove"}).first, 0);
  }
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// A language-model download's folders under the cache are the user's alone, whatever the umask
// lets through, even when the hub never gives the model.
TEST_F(ApplicationProcess, ALanguageModelDownloadsFoldersAreTheUsersAlone) {
  murmory::testing::ScriptedHttpHost hub([](const murmory::testing::ScriptedHttpHost::Request&) {
    return murmory::testing::ScriptedHttpHost::answer(404);
  });
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << nlohmann::json{{"modelHubEndpoint", hub.base()}}.dump();
  const mode_t umask = ::umask(022);
  pid_t app = start();
  ::umask(umask);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  const auto [asked, answer] = command({"ai", "install"});
  EXPECT_EQ(asked, 1) << answer;  // the hub has no model to give
  const fs::path cache = folder_ / ".cache" / "Murmory";
  ASSERT_TRUE(fs::is_directory(cache / "models"));
  std::size_t folders = 0;
  for (const auto& entry : fs::recursive_directory_iterator(cache)) {
    if (entry.is_directory()) ++folders;
    EXPECT_EQ(modeOf(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
  EXPECT_GE(folders, 3u) << "models, its organisation and its name";
  EXPECT_EQ(modeOf(cache), 0700u);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// No maker host is set: the link is kept and confirmed, and the sign-in says why it cannot be.
TEST_F(ApplicationProcess, SignInLinkWaitsForConfirmationAndItsCodeIsNeverShown) {
  int errors = -1;
  pid_t app = start(&errors);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_EQ(command({"account"}), (std::pair<int, std::string>{0, "Not signed in to Murmory Cloud.\n"}));
  auto [opened, offer] = command({"open", "murmory://cloud/sign-in?email=ann%40example.com&code=246810"});
  EXPECT_EQ(opened, 0);
  EXPECT_NE(offer.find("ann@example.com"), std::string::npos) << offer;
  EXPECT_EQ(command({"account", "confirm"}).first, 1);  // not configured
  EXPECT_EQ(command({"account", "confirm"}).first, 1);  // used up
  EXPECT_EQ(command({"account", "verify", "ann@example.com", "246810"}).first, 1);  // never an argument
  EXPECT_EQ(command({"account", "sign-out"}).first, 0);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
  const std::string log = readAll(errors);
  EXPECT_NE(log.find("Murmory Cloud sign-in link opened"), std::string::npos) << log;
  EXPECT_EQ(log.find("246810"), std::string::npos) << log;
}

// The maker's cloud is a setting, not built in: named there, the account paths reach it.
TEST_F(ApplicationProcess, TheMakersCloudNamedInTheSettingsIsTheOneAskedForASignInCode) {
  murmory::testing::LoopbackServer cloud;
  std::atomic<int> asked{0};
  cloud.routes().Post("/v1/auth/send-otp", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.body.find("ann@example.com") != std::string::npos) ++asked;
    response.set_content("{}", "application/json");
  });
  cloud.start();
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"murmoryCloudURL": ")" << cloud.url("") << R"("})";
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  const auto [status, text] = command({"account", "sign-in", "ann@example.com"});
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

TEST_F(ApplicationProcess, RecordsOnCommandAndKeepsTheRecordingInTheLibrary) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());

  auto [started, startText] = command({"record", "start"});
  ASSERT_EQ(started, 0) << startText;
  EXPECT_NE(command({"status"}).second.find("recording=recording"), std::string::npos);
  EXPECT_EQ(command({"record", "start"}).first, 1);  // one recording at a time
  EXPECT_EQ(command({"record", "marker"}).first, 0);
  auto [stopped, stopText] = command({"record", "stop"});
  EXPECT_EQ(stopped, 0) << stopText;
  EXPECT_EQ(command({"record", "stop"}).first, 1);  // nothing left to stop

  EXPECT_EQ(rowCount(), "1\n");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(recordings())) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".") && entry.file_size() > 0) ++files;
  }
  EXPECT_GE(files, 1u);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

TEST_F(ApplicationProcess, RecordsADetectedCallUntilTheMeetingAppQuits) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  pid_t zoom = support::spawnProcess({MURMORY_FAKE_MEETING_APP, "--device", "mic"},
                                     {.environment = {"PULSE_SERVER=" + pulse.server()}, .output = folder_ / "zoom.log"});
  ASSERT_GT(zoom, 0);
  started_.push_back(zoom);
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());

  // The call already holds the microphone: it is recorded.
  ASSERT_TRUE(support::eventually(
      [&] { return command({"status"}).second.find("recording=recording") != std::string::npos; }, 15s));
  // Zoom quitting ends the recording, which is saved.
  support::stopProcess(zoom);
  ASSERT_TRUE(support::eventually([&] { return rowCount() == "1\n"; }, 15s));
  EXPECT_TRUE(support::eventually(
      [&] { return command({"status"}).second.find("recording=idle") != std::string::npos; }, 15s));
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

TEST_F(ApplicationProcess, TranscribesWhatWasSaidDuringARecording) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  const fs::path speech = folder_ / "speech.wav";
  // flite's kal16 voice is one the system recognizer's US English model knows well.
  ASSERT_EQ(support::runProcess({"flite", "-voice", "kal16", "-t", "The quarterly budget review is scheduled for next Tuesday.",
                                 "-o", speech.string()},
                                {}),
            0);
  ASSERT_EQ(pulse.run({"pactl", "set-default-source", "mic"}), 0);
  ASSERT_EQ(pulse.run({"pactl", "set-default-sink", "spk"}), 0);
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  const std::string status = command({"status"}).second;
  EXPECT_NE(status.find("processing-queue=on"), std::string::npos) << status;
  EXPECT_NE(status.find("transcription-engine=on"), std::string::npos) << status;

  auto [started, startText] = command({"record", "start"});
  ASSERT_EQ(started, 0) << startText;
  std::this_thread::sleep_for(500ms);
  // The same sentence from the caller (the speakers) and from the user (the microphone).
  pid_t caller = support::spawnProcess({"paplay", "--device=spk", speech.string()},
                                       {.environment = {"PULSE_SERVER=" + pulse.server()}});
  EXPECT_EQ(pulse.run({"paplay", "--device=micsink", speech.string()}), 0);
  EXPECT_EQ(support::waitForExit(caller, 30s), 0);
  std::this_thread::sleep_for(300ms);
  auto [stopped, stopText] = command({"record", "stop"});
  ASSERT_EQ(stopped, 0) << stopText;

  // The recognizer is imperfect: one clear word heard back is enough.
  std::string transcript;
  EXPECT_TRUE(support::eventually(
      [&] {
        transcript = query("select lower(full_text) from transcripts");
        return !transcript.empty();
      },
      40s));
  bool heard = false;
  for (const char* word : {"quarterly", "budget", "review", "scheduled", "tuesday"}) heard = heard || transcript.find(word) != std::string::npos;
  EXPECT_TRUE(heard) << transcript;
  EXPECT_EQ(query("select count(*) from transcript_segments where length(text) > 0") == "0\n", false);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// The live recap in the real binary: switched on in the settings file, the catalog's default model
// installed (holding the tiny random model), a call of the stand-in meeting app recorded with its
// window. `murmory recap` answers during the call, with a summary of what the remote side said once
// asked after it was heard, and capture loses no audio buffer and no video frame meanwhile.
TEST_F(ApplicationProcess, TheLiveRecapAnswersDuringACallAndCaptureLosesNothing) {
  const murmory::ai::LocalModelFiles::Roots roots{std::nullopt, std::nullopt, folder_ / ".cache" / "Murmory" / "models", std::nullopt};
  MURMORY_REQUIRE_INSTALLED(support::installTinyModelAsDefault(roots), "the tiny model (ctest writes it first)");
  if (fs::exists("/run/systemd/journal/socket")) GTEST_SKIP() << "the application logs to the journal here, not to its output";
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"liveRecap.enabled": true, "recordVideoEnabled": true})";
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  murmory::testsupport::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  extraEnvironment_ = {"PULSE_SERVER=" + pulse.server(), "DISPLAY=" + display.name(), "MURMORY_LOG_LEVEL=debug"};
  appLog_ = folder_ / "murmory.log";
  const fs::path speech = folder_ / "speech.wav";
  ASSERT_EQ(support::runProcess({"flite", "-voice", "kal16", "-t", "Please send the quarterly budget report to the whole team before Friday.",
                                 "-o", speech.string()},
                                {}),
            0);
  ASSERT_EQ(pulse.run({"pactl", "set-default-sink", "spk"}), 0);

  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  pid_t zoom = support::spawnProcess({MURMORY_FAKE_MEETING_APP, "--device", "mic", "--window", "Zoom Meeting"},
                                     {.environment = {"PULSE_SERVER=" + pulse.server(), "DISPLAY=" + display.name()},
                                      .output = folder_ / "zoom.log"});
  ASSERT_GT(zoom, 0);
  started_.push_back(zoom);
  ASSERT_TRUE(support::eventually(
      [&] { return command({"status"}).second.find("recording=recording") != std::string::npos; }, 20s));

  // Listening to both tracks, before anything was said.
  std::string recap;
  EXPECT_TRUE(support::eventually(
      [&] {
        const auto [status, text] = command({"recap"});
        recap = text;
        return status == 0 && text.rfind("Live recap: listening", 0) == 0;
      },
      20s))
      << recap;
  // The remote side speaks; asked after it was heard, the recap has the model summarise it. The
  // stand-in's team of eight runs at a lower priority, so a machine loaded well past its cores
  // can hold a summary of the tiny model back for over a minute.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pulse.run({"paplay", "--device=spk", speech.string()}), 0);
  EXPECT_TRUE(support::eventually(
      [&] {
        const auto [status, text] = command({"recap"});
        recap = text;
        return status == 0 && text.rfind("Live recap: ready", 0) == 0 && std::count(text.begin(), text.end(), '\n') >= 2;
      },
      180s))
      << recap;

  support::stopProcess(zoom);
  ASSERT_TRUE(support::eventually([&] { return rowCount() == "1\n"; }, 20s));
  EXPECT_TRUE(support::eventually(
      [&] { return command({"recap"}).second.rfind("Live recap: waiting for a recording", 0) == 0; }, 15s));
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);

  std::ifstream in(appLog_);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  // Capture's own account of both tracks: buffers written, none dropped ...
  const auto finished = log.find("Audio writer finished. Mic buffers: ");
  ASSERT_NE(finished, std::string::npos) << log;
  const std::string account = log.substr(finished, log.find('\n', finished) - finished);
  EXPECT_NE(account.find("mic drops: 0, system drops: 0,"), std::string::npos) << account;
  EXPECT_EQ(account.find("Mic buffers: 0,"), std::string::npos) << account;
  EXPECT_EQ(account.find("System buffers: 0,"), std::string::npos) << account;
  EXPECT_NE(log.find("Live recap ready: available true"), std::string::npos);
  EXPECT_NE(log.find("First video frame written"), std::string::npos);
  // ... and no stall or dropped frame of the audio or the window's video meanwhile.
  for (const char* loss : {"buffers dropped", "audio writer is stalled", "dropping frames", "video writer is stalled"})
    EXPECT_EQ(log.find(loss), std::string::npos) << loss;
}

TEST_F(ApplicationProcess, OpenWithoutAnApplicationBecomesIt) {
  ASSERT_EQ(libraryWithARecording(), 1);
  const fs::path log = folder_ / "app.log";
  support::ProcessOptions options{.environment = environment(),
                                  .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"},
                                  .output = log};
  pid_t app = support::spawnProcess({MURMORY_APP_BINARY, "open", "murmory://recording/1?t=5"}, options);
  ASSERT_GT(app, 0);
  started_.push_back(app);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_TRUE(support::eventually([&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {}).find("Opening recording 1 from a link") != std::string::npos;
  }));
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  EXPECT_EQ(exitStatus(app), 0);
}

TEST_F(ApplicationProcess, RelaunchAfterAKillImportsTheOrphanOnce) {
  pid_t first = start();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntilComposed());
  // What a killed recording and a killed mux leave behind.
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1", "-f",
                                 "lavfi", "-i", "sine=d=1", "-map", "0", "-map", "1", "-c:a", "aac",
                                 (recordings() / "Standup_2026-12-17T10-00-00Z.mov").string()}),
            0);
  const fs::path temporary =
      murmory::sonvelt::MediaMuxer::temporarySibling(recordings() / "Standup_2026-12-17T10-00-00Z_video.mov", "in-place");
  std::ofstream(temporary) << "half a movie";
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(exitStatus(first), 128 + SIGKILL);

  for (int launch = 0; launch < 2; ++launch) {
    pid_t app = start();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(waitUntilComposed());
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(rowCount(), "1\n");
    EXPECT_TRUE(fs::exists(recordings() / "Standup_2026-12-17T10-00-00Z.murmory.json"));
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    EXPECT_EQ(exitStatus(app), 0);
  }
}

// A call's recording cut short by a crash: the next launch imports its movie with the meeting app
// and platform it was recorded from, which the slides and key screens of a meeting need.
TEST_F(ApplicationProcess, ACallCutShortByACrashKeepsItsMeetingAppAndPlatform) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  const pid_t zoom = support::spawnProcess({MURMORY_FAKE_MEETING_APP, "--device", "mic"},
                                           {.environment = {"PULSE_SERVER=" + pulse.server()}, .output = folder_ / "zoom.log"});
  ASSERT_GT(zoom, 0);
  started_.push_back(zoom);
  const pid_t first = start();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntilComposed());
  ASSERT_TRUE(support::eventually(
      [&] { return command({"status"}).second.find("recording=recording") != std::string::npos; }, 30s));
  // Some of the call is in the movie when the crash comes.
  fs::path movie;
  ASSERT_TRUE(support::eventually([&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(recordings(), error))
      if (entry.path().extension() == ".mov") movie = entry.path();
    return !movie.empty() && occurrences(fileText(movie), "moof") >= 2;
  }, 30s));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(exitStatus(first), 128 + SIGKILL);
  support::stopProcess(zoom);

  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_EQ(query("select file_url, app_name, meeting_platform from recordings"), movie.string() + "|zoom.us|zoom\n");
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// With AI on, each transcription queues the recording's key-screen captions and its AI generation;
// a pool thread that queued the captions once started them inline under the slides service's lock
// and hung there, so only the first recording of a session was transcribed and quitting waited out
// the forced exit.
TEST_F(ApplicationProcess, TranscribesEveryRecordingOfASessionWithAIOnAndQuitsInOrder) {
  const fs::path speech = folder_ / "speech.wav";
  ASSERT_EQ(support::runProcess({"flite", "-voice", "kal16", "-t", "The quarterly budget review is scheduled for next Tuesday.",
                                 "-o", speech.string()}),
            0);
  fs::create_directories(recordings());
  for (const char* name : {"Standup_2026-12-17T10-00-00Z.mov", "Review_2026-12-17T11-00-00Z.mov", "Retro_2026-12-17T12-00-00Z.mov"}) {
    ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", speech.string(), "-i", speech.string(),
                                   "-map", "0", "-map", "1", "-c:a", "aac", (recordings() / name).string()}),
              0);
  }
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"aiEnabled": true})";

  const fs::path log = folder_ / "app.log";
  pid_t app = start(log);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_TRUE(support::eventually([&] { return query("select count(*) from transcripts") == "3\n"; }, 90s))
      << query("select recording_id from transcripts") << fileText(log);
  EXPECT_TRUE(support::eventually([&] { return occurrences(fileText(log), "Queued AI generation for recording") == 3; }, 30s))
      << fileText(log);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
  const std::string text = fileText(log);
  EXPECT_NE(text.find("Murmory stopped"), std::string::npos) << text;
}

// A run killed between a recording's row and its sidecar (here a recording the folder scan does not
// take up, an .m4a): the next launch writes the sidecar.
TEST_F(ApplicationProcess, LaunchWritesTheSidecarAKilledRunLeftUnwritten) {
  fs::create_directories(recordings());
  const fs::path audio = recordings() / "Standup_2026-12-17T10-00-00Z.m4a";
  std::ofstream(audio) << "meeting audio";
  fs::create_directories(folder_ / "data" / "Murmory");
  {
    murmory::db::DatabaseManager database(folder_ / "data" / "Murmory" / "larkwell.db");
    database.saveRecording("Standup", std::chrono::system_clock::now(), 60.0, audio, 13, std::string("zoom.us"),
                           std::string("zoom"), std::nullopt, false);
  }
  ASSERT_FALSE(fs::exists(recordings() / "Standup_2026-12-17T10-00-00Z.murmory.json"));
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_TRUE(support::eventually([&] { return fs::exists(recordings() / "Standup_2026-12-17T10-00-00Z.murmory.json"); }));
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

TEST_F(ApplicationProcess, LaunchFinishesWhatAnEarlierRunLeftInTheLibraryAndTheTemporaryFolder) {
  // A library from an earlier run: an action-item answer stored but never turned into its list, and
  // a slide whose key details were never built.
  fs::create_directories(folder_ / "data" / "Murmory");
  {
    murmory::db::DatabaseManager database(folder_ / "data" / "Murmory" / "larkwell.db");
    const auto id = database.saveRecording("Review", std::chrono::system_clock::now(), 60.0, folder_ / "gone.m4a", 1000,
                                           std::string("zoom.us"), std::nullopt, std::nullopt, false);
    database.saveActionItems(id, "- Sam: Send the deck\n- Priya: Book the room");
    murmory::db::DatabaseManager::SlideRecord slide;
    slide.ordinal = 1;
    slide.imageFile = "slide-1.png";
    slide.kind = "slides";
    slide.ocrText = "Client Secret: Zx9Qw8Er7Ty6Ui5Op4As";
    ASSERT_TRUE(database.replaceSlides(id, {}, {slide}, {}));
  }
  ASSERT_EQ(query("select count(*) from action_items"), "0\n");
  // Audio folders transcriptions left when the process died: the track extractor's go whatever
  // their age, cloud ones once an hour old (a fresh one may be another program's at work).
  const fs::path tmp = folder_ / "tmp";
  const fs::path diarization = tmp / "Murmory_Diarization_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  const fs::path oldCloud = tmp / "Murmory_Gemini_5A1F0C2E-77B3-4C1D-9E8F-0A1B2C3D4E5F";
  const fs::path freshCloud = tmp / "Murmory_Deepgram_6B2A1D3F-88C4-4D2E-8F90-1B2C3D4E5F60";
  for (const auto& folder : {diarization, oldCloud, freshCloud}) {
    fs::create_directories(folder);
    std::ofstream(folder / "mix.wav") << "meeting audio";
  }
  fs::last_write_time(oldCloud, fs::file_time_type::clock::now() - 2h);

  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_FALSE(fs::exists(diarization));
  EXPECT_FALSE(fs::exists(oldCloud));
  EXPECT_TRUE(fs::exists(freshCloud / "mix.wav"));
  EXPECT_TRUE(support::eventually([&] { return query("select count(*) from action_items") == "2\n"; }))
      << query("select text from action_items");
  EXPECT_TRUE(support::eventually([&] { return query("select count(*) from key_details") == "1\n"; }));
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}


TEST_F(ApplicationProcess, DesktopEntryIsValidAndOpensALinkOnceThroughTheDefaultHandler) {
  ASSERT_EQ(libraryWithARecording(), 1);
  const fs::path entry = fs::path(MURMORY_SOURCE_DIR) / "App" / "com.larkwell.Murmory.desktop";
  ASSERT_EQ(support::runProcess({"desktop-file-validate", entry.string()}), 0);

  // Registered for this test's user as scripts/run registers it, with this build's binary.
  fs::create_directories(folder_ / "data" / "applications");
  fs::create_directories(folder_ / "config");
  std::string text = fileText(entry);
  text.replace(text.find("Exec=murmory "), 13, std::string("Exec=") + MURMORY_APP_BINARY + " ");
  std::ofstream(folder_ / "data" / "applications" / "com.larkwell.Murmory.desktop") << text;
  std::ofstream(folder_ / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/murmory=com.larkwell.Murmory.desktop\n";

  const std::vector<std::string> environment = this->environment();
  const fs::path log = folder_ / "app.log";
  pid_t app = support::spawnProcess({MURMORY_APP_BINARY},
                                    {.environment = environment, .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}, .output = log});
  ASSERT_GT(app, 0);
  started_.push_back(app);
  ASSERT_TRUE(waitUntilComposed());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(support::runProcess({"gio", "open", "murmory://recording/1?t=30"},
                                  {.environment = environment, .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}}),
              0);
  }
  // Both links arrive; the second is a repeat and opens nothing.
  EXPECT_TRUE(support::eventually([&] { return occurrences(fileText(log), "Handling URL") == 2; }));
  EXPECT_EQ(occurrences(fileText(log), "Opening recording 1 from a link"), 1u);
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// A recording found at launch without its row is imported, its post-recording work done, and its
// window video indexed; a recording started meanwhile holds indexing back until it stops.
TEST_F(ApplicationProcess, IndexesAnImportedRecordingsVideoAndPausesWhileRecording) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  fs::create_directories(recordings());
  const fs::path audio = recordings() / "Review_2026-12-17T10-00-00Z.mov";
  ASSERT_TRUE(support::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", audio.string()}));
  // Five minutes of one slide: one 5 s group of pictures, repeated.
  const fs::path group = folder_ / "group.mp4";
  ASSERT_TRUE(support::runFfmpeg({"-f", "lavfi", "-i",
                                  "color=c=white:s=1280x720:r=1:d=5,drawtext=fontfile=" + std::string(support::kDejaVuSans) +
                                      ":text='Quarterly roadmap':fontsize=72:fontcolor=black:x=80:y=80,format=yuv420p",
                                  "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-bf", "0", group.string()}));
  ASSERT_TRUE(support::runFfmpeg({"-stream_loop", "59", "-i", group.string(), "-c", "copy", "-f", "mov",
                                  (recordings() / "Review_2026-12-17T10-00-00Z_video.mov").string()}));
  std::vector<std::string> environment = this->environment();
  environment.insert(environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
  const fs::path log = folder_ / "app.log";
  pid_t app = support::spawnProcess({MURMORY_APP_BINARY},
                                    {.environment = environment, .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}, .output = log});
  ASSERT_GT(app, 0);
  started_.push_back(app);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_NE(command({"status"}).second.find(" frame-search=on search-model=not-installed frame-index="), std::string::npos);
  ASSERT_EQ(rowCount(), "1\n");

  // The imported recording's own work (its transcript, its roster read from the video) comes first,
  // so its index cannot be ready yet.
  auto [started, startText] = command({"record", "start"});
  ASSERT_EQ(started, 0) << startText;
  std::string status;
  EXPECT_TRUE(support::eventually(
      [&] { return (status = command({"status"}).second).find("frame-index=paused-recording") != std::string::npos; }, 15s))
      << status;
  EXPECT_EQ(occurrences(fileText(log), "Indexing paused: recording"), 1u);
  EXPECT_NE(query("select coalesce(max(phase), 'none') from frame_index_state"), "ready\n");
  auto [stopped, stopText] = command({"record", "stop"});
  ASSERT_EQ(stopped, 0) << stopText;
  EXPECT_TRUE(support::eventually([&] { return occurrences(fileText(log), "Indexing pause over: recording") == 1; }));

  EXPECT_TRUE(support::eventually([&] { return query("select phase from frame_index_state where recording_id = 1") == "ready\n"; },
                                  120s))
      << command({"status"}).second << fileText(log);
  EXPECT_EQ(query("select t_ms from frame_index_text where frame_index_text match 'roadmap'"), "0\n");
  EXPECT_EQ(query("select kept_count, sampled_count from frame_index_state where recording_id = 1"), "1|60\n");
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// The AI Apps switch turned on by the settings verb opens the MCP server at once: a standard MCP
// client reaches the library through this build's relay. A value the switch does not allow is
// refused and changes nothing.
TEST_F(ApplicationProcess, TheSettingsVerbTurnsOnAIAppsAndAnMCPClientReachesTheLibraryThroughTheRelay) {
  fs::create_directories(folder_ / "mcp");
  fs::permissions(folder_ / "mcp", fs::perms::owner_all, fs::perm_options::replace);
  extraEnvironment_ = {"MURMORY_MCP_SOCKET_DIR=" + (folder_ / "mcp").string()};
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_NE(command({"status"}).second.find("mcp=off"), std::string::npos);

  auto refused = command({"settings", "set", "connect.mcpEnabled", "maybe"});
  EXPECT_EQ(refused.first, 1);
  auto set = command({"settings", "set", "connect.mcpEnabled", "true"});
  EXPECT_EQ(set.first, 0);
  EXPECT_EQ(set.second, "connect.mcpEnabled = true\n");
  EXPECT_TRUE(support::eventually([&] { return command({"status"}).second.find("mcp=listening") != std::string::npos; }));
  EXPECT_EQ(command({"settings", "get", "connect.mcpEnabled"}).second, "true\n");
  auto listing = command({"settings"});
  EXPECT_NE(listing.second.find("connect.mcpEnabled = true (default false"), std::string::npos) << listing.second;

  if (fs::exists(murmory::app::testing::mcpClientFolder() / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    const fs::path relay = fs::path(MURMORY_APP_BINARY).parent_path() / "murmory-mcp";
    std::ofstream(folder_ / "calls.json") << R"([["list_recordings", {}]])";
    std::string run = "node '" + std::string(MURMORY_SOURCE_DIR) + "/tests/MCPClient/client.mjs' '" +
                      murmory::app::testing::mcpClientFolder().string() + "' '" + relay.string() + "' '" + (folder_ / "mcp").string() + "' '" +
                      (folder_ / "calls.json").string() + "' > '" + (folder_ / "report.json").string() + "'";
    ASSERT_EQ(std::system(run.c_str()), 0);
    const std::string report = fileText(folder_ / "report.json");
    EXPECT_NE(report.find("\"name\":\"murmory\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"list_recordings\":{\"isError\":false"), std::string::npos) << report;
  } else {
    ADD_FAILURE() << "the MCP SDK is not installed; run scripts/install-deps";
  }

  EXPECT_EQ(command({"settings", "reset", "connect.mcpEnabled"}).first, 0);
  EXPECT_TRUE(support::eventually([&] { return command({"status"}).second.find("mcp=off") != std::string::npos; }));
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// The desktop's search reaches the running application on the session bus: with AI Apps on, its
// recordings are found by their titles, and the moments of the library search follow them.
TEST_F(ApplicationProcess, TheDesktopSearchProviderAnswersOnTheSessionBus) {
  MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0 && ::access("/usr/bin/busctl", X_OK) == 0,
                            "dbus-daemon or busctl");
  const std::string address = startSessionBus();
  ASSERT_FALSE(address.empty());
  {
    murmory::db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
    const auto id = library.saveRecording("Budget review", std::chrono::system_clock::now(), 600,
                                          folder_ / "budget.m4a", 10, std::string("us.zoom.xos"), std::nullopt,
                                          std::nullopt, false);
    murmory::db::DatabaseManager::TranscriptSegment said;
    said.startTime = 40.5;
    said.endTime = 44;
    said.text = "the quarterly budget is final";
    said.speaker = "Ann";
    library.saveTranscript(id, "text", std::nullopt, 1, {said});
  }
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"connect.mcpEnabled": true})";
  extraEnvironment_ = {"DBUS_SESSION_BUS_ADDRESS=" + address};
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  auto busctl = [&](const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::string();
    std::vector<std::string> args{"busctl", "--address=" + address, "call", "com.larkwell.Murmory",
                                  "/com/larkwell/Murmory/SearchProvider", "org.gnome.Shell.SearchProvider2"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    support::ProcessOptions options;
    options.descriptors.emplace_back(out[1], 1);
    pid_t pid = support::spawnProcess(args, options);
    ::close(out[1]);
    std::string text = readAll(out[0]);
    support::waitForExit(pid, 30s);
    return text;
  };
  // A first search may take longer than the shell waits; its answer serves the next call.
  EXPECT_TRUE(support::eventually(
      [&] { return busctl({"GetInitialResultSet", "as", "1", "budget"}) == "as 2 \"1\" \"moment:1:40\"\n"; }, 20s))
      << busctl({"GetInitialResultSet", "as", "1", "budget"});
  EXPECT_EQ(busctl({"GetInitialResultSet", "as", "1", "standup"}), "as 0\n");
  EXPECT_NE(busctl({"GetResultMetas", "as", "1", "1"}).find("\"Budget review\""), std::string::npos);
  const auto moment = busctl({"GetResultMetas", "as", "1", "moment:1:40"});
  EXPECT_NE(moment.find("\"00:40 \\302\\267 transcript \\302\\267 the quarterly budget is final\""), std::string::npos)
      << moment;
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// A recording's video indexed for real by the running application: AI apps find when "Quarterly
// budget" was on screen and see that frame; the desktop's search lists the moment after the
// recording, with its picture, and opens the recording there.
TEST_F(ApplicationProcess, AVideoIndexedForRealIsFoundByAIAppsAndTheDesktopSearch) {
  MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0 && ::access("/usr/bin/busctl", X_OK) == 0,
                            "dbus-daemon or busctl");
  const std::string address = startSessionBus();
  ASSERT_FALSE(address.empty());
  fs::create_directories(recordings());
  std::ofstream(recordings() / "budget.m4a") << "audio";
  ASSERT_TRUE(support::encodeDrawnCall(recordings() / "budget_video.mov", 640, 360, 60,
                                       {support::drawnText("Quarterly budget", 40, 140, 56, "gte(t,40)")}));
  std::int64_t id = 0;
  {
    fs::create_directories(folder_ / "data" / "Murmory");
    murmory::db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
    id = library.saveRecording("Weekly sync", std::chrono::system_clock::now(), 60, recordings() / "budget.m4a", 5,
                               std::string("us.zoom.xos"), std::nullopt, std::nullopt, false);
  }
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"connect.mcpEnabled": true})";
  extraEnvironment_ = {"DBUS_SESSION_BUS_ADDRESS=" + address, "MURMORY_MCP_SOCKET_DIR=" + (folder_ / "mcp").string()};
  appLog_ = folder_ / "app.log";
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_EQ(command({"index", "frames", std::to_string(id)}).first, 0);

  murmory::app::testing::RelayChild relay(folder_ / "mcp");
  relay.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}});
  ASSERT_TRUE(relay.answer(1));
  relay.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  int next = 2;
  auto call = [&](const std::string& tool, const murmory::app::Json& arguments) {
    const int asked = next++;
    relay.send({{"jsonrpc", "2.0"}, {"id", asked}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}});
    auto answer = relay.answer(asked);
    return answer ? (*answer)["result"] : murmory::app::Json();
  };
  murmory::app::Json found;
  EXPECT_TRUE(support::eventually(
      [&] {
        found = call("search_video", {{"recording_id", id}, {"query", "quarterly budget"}});
        return found.contains("structuredContent") && !found["structuredContent"]["results"].empty();
      },
      180s))
      << found.dump() << fileText(appLog_);
  ASSERT_TRUE(found.contains("structuredContent"));
  const double start = found["structuredContent"]["results"][0]["start_seconds"].get<double>();
  EXPECT_NEAR(start, 40, 5);
  // The frame shows the words in white; 20 s earlier the screen was dark.
  auto whitePixels = [&](double seconds) {
    auto frame = call("get_frame", {{"recording_id", id}, {"time", seconds}});
    if (frame["content"].size() != 2) return -1;
    const auto png = murmory::app::testing::fromBase64(frame["content"][1]["data"].get<std::string>());
    cv::Mat grey = cv::imdecode(png, cv::IMREAD_GRAYSCALE);
    return grey.empty() ? -1 : cv::countNonZero(grey > 200);
  };
  EXPECT_GT(whitePixels(start), 500);
  EXPECT_EQ(whitePixels(start - 20), 0);

  auto busctl = [&](const std::string& arguments) {
    return support::busctlCall(address, "com.larkwell.Murmory /com/larkwell/Murmory/SearchProvider "
                                        "org.gnome.Shell.SearchProvider2 " + arguments);
  };
  const std::string moment = "moment:" + std::to_string(id) + ":" + std::to_string(static_cast<std::int64_t>(start));
  std::string listed;
  EXPECT_TRUE(support::eventually(
      [&] {
        listed = busctl("GetInitialResultSet as 2 quarterly budget");
        return listed.find("\"" + moment + "\"") != std::string::npos;
      },
      20s))
      << listed;
  const auto metas = busctl("GetResultMetas as 1 " + moment);
  EXPECT_NE(metas.find("\"Weekly sync\""), std::string::npos) << metas;
  EXPECT_NE(metas.find("\"icon-data\" (iiibiiay) 192 108 576 false 8 3"), std::string::npos) << metas.substr(0, 400);
  EXPECT_EQ(busctl("ActivateResult sasu " + moment + " 2 quarterly budget 0"), "");
  EXPECT_TRUE(support::eventually([&] { return fileText(appLog_).find("Opening recording") != std::string::npos; }, 10s));
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// The window question's verbs with no question open: nothing to list, and a pick is refused.
TEST_F(ApplicationProcess, WindowVerbsRefuseAPickWhenNoQuestionIsOpen) {
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_EQ(command({"window", "list"}), (std::pair<int, std::string>{0, "No window question is open.\n"}));
  EXPECT_EQ(command({"window", "pick", "1-1"}).first, 1);
  EXPECT_EQ(command({"window", "cancel"}).first, 1);
  EXPECT_EQ(command({"window", "pick"}).first, 1);  // usage
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// The launch's prompts in their headless forms: a run that was killed is found by the next launch,
// which quits in order and leaves nothing to find; the report verb writes a private report of the
// running copy; setup prints its checks; a window request names the verb standing in for it.
TEST_F(ApplicationProcess, TheLaunchsPromptsHaveTheirVerbs) {
  const fs::path marker = folder_ / "data" / "Murmory" / ".running";
  pid_t first = start();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_TRUE(fs::exists(marker));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(exitStatus(first).has_value());
  EXPECT_TRUE(fs::exists(marker));  // what the next launch finds

  int errors = -1;
  pid_t app = start(&errors);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  auto report = command({"report"});
  EXPECT_EQ(report.first, 0);
  ASSERT_FALSE(report.second.empty());
  const fs::path file = report.second.substr(0, report.second.size() - 1);
  EXPECT_EQ(file.parent_path(), folder_ / "data" / "Murmory" / "Reports");
  EXPECT_EQ(modeOf(file), 0600u);
  const std::string text = fileText(file);
  EXPECT_NE(text.find("Status: state=ready"), std::string::npos) << text;
  EXPECT_EQ(text.find(folder_.path().string()), std::string::npos);  // the home folder is masked

  auto setup = command({"setup"});
  EXPECT_NE(setup.second.find("Murmory setup"), std::string::npos);
  for (const char* item : {"microphone", "system audio", "window capture", "speech models", "AI model", "AI Apps"})
    EXPECT_NE(setup.second.find(item), std::string::npos) << item;
  EXPECT_NE(command({"show", "settings"}).second.find("`murmory settings`"), std::string::npos);
  EXPECT_NE(command({"show", "setup"}).second.find("`murmory setup`"), std::string::npos);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
  EXPECT_FALSE(fs::exists(marker));
  const std::string log = readAll(errors);
  // Without a journal the log goes to standard error: the crashed run is said there.
  if (log.find("Murmory starting") != std::string::npos) {
    EXPECT_NE(log.find("Murmory quit unexpectedly"), std::string::npos);
  }
}

// Whisper is chosen but its model is not on disk: an imported recording waits; `murmory models
// download` fetches the model from the hub the settings name, and the recording is then
// transcribed by Whisper, once. The tokenizer and the speech toolkit's models are already there
// (at their pinned commits and sizes: real ones cannot be made here); the Whisper file of this
// variant has no pinned digest, so the tiny model is taken at the pinned commit and its digest
// recorded.
TEST_F(ApplicationProcess, ARecordingWaitsForTheWhisperModelAndIsTranscribedOnceItIsDownloaded) {
  namespace ai = murmory::ai;
  const auto& pins = ai::ModelPins::standard;
  ASSERT_EQ(support::runProcess({MURMORY_MAKE_TINY_MODELS, (folder_ / "tiny").string()}), 0);
  const std::string whisper = fileText(folder_ / "tiny" / "tiny-whisper.bin");
  ASSERT_FALSE(whisper.empty());

  support::LoopbackModelHub hub;
  hub.add(ai::LocalSpeechModelInventory::whisperModelRepository, *pins.commit("ggerganov/whisper.cpp"), "ggml-large-v2.bin",
          whisper);
  const fs::path models = folder_ / "data" / "Murmory" / "models";
  // A folder as the hub client leaves it, its files of the pinned sizes.
  auto placeVerified = [&](const fs::path& folder, const std::string& repository, const std::vector<std::string>& files) {
    fs::create_directories(folder);
    const std::string commit = *pins.commit(repository);
    murmory::platform::ModelManifest manifest{repository, commit, commit, {}};
    for (const auto& name : files) {
      const auto* pinned = pins.file(repository, name);
      ASSERT_TRUE(pinned && pinned->bytes && pinned->sha256) << name;
      std::ofstream(folder / name).close();
      fs::resize_file(folder / name, *pinned->bytes);
      manifest.files.push_back({name, *pinned->bytes, pinned->sha256, std::nullopt});
      hub.list(repository, commit, name, *pinned->bytes, *pinned->sha256);
    }
    murmory::platform::writeModelManifest(folder, manifest);
    std::ofstream(folder / ".revision") << commit;
  };
  // The tiny model's header gives the vocabulary and width of base.en, whose tokenizer it takes.
  placeVerified(models / "huggingface/models/openai/whisper-base.en", "openai/whisper-base.en",
                {"tokenizer.json", "tokenizer_config.json"});
  for (const auto& repository : ai::SpeechToolkitRepository::speakerSeparation())
    placeVerified(models / "speech-toolkit" / repository.folderName, repository.hubRepository, repository.requiredFiles);

  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json")
      << nlohmann::json{{"transcriptionProvider", "whisperkit"}, {"whisperModel", "large-v2"},
                        {"modelHubEndpoint", hub.endpoint()}, {"aiEnabled", false}}
             .dump();
  fs::create_directories(recordings());
  // A second of quiet on both tracks: the random model's work does not depend on what is heard.
  ASSERT_EQ(support::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono",
                                 "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "1", "-map", "0", "-map", "1", "-c:a",
                                 "aac", (recordings() / "Standup_2026-12-17T10-00-00Z.mov").string()}),
            0);

  const fs::path log = folder_ / "app.log";
  pid_t app = support::spawnProcess({MURMORY_APP_BINARY},
                                    {.environment = environment(), .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}, .output = log});
  ASSERT_GT(app, 0);
  started_.push_back(app);
  ASSERT_TRUE(waitUntilComposed());
  ASSERT_EQ(rowCount(), "1\n");
  ASSERT_TRUE(support::eventually([&] { return fileText(log).find("waits for the speech models") != std::string::npos; }, 30s))
      << fileText(log);
  EXPECT_NE(command({"status"}).second.find("speech-models=missing"), std::string::npos);
  EXPECT_EQ(query("select count(*) from transcripts"), "0\n");
  EXPECT_NE(command({"models"}).second.find("Whisper model large-v2: missing"), std::string::npos);

  auto [status, reply] = command({"models", "download"});
  EXPECT_EQ(status, 0) << reply;
  // A random model may decode to its longest answer, slowly on a loaded machine.
  EXPECT_TRUE(support::eventually([&] { return query("select count(*) from transcripts") == "1\n"; }, 240s)) << fileText(log);
  EXPECT_NE(command({"status"}).second.find("speech-models=ready"), std::string::npos);
  EXPECT_TRUE(fs::exists(models / "huggingface/models/ggerganov/whisper.cpp/ggml-large-v2/ggml-large-v2.bin"));
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
  const std::string text = fileText(log);
  EXPECT_EQ(occurrences(text, "Starting Whisper transcription"), 1u) << text;
  EXPECT_EQ(occurrences(text, "which waited for the speech models"), 1u) << text;
  EXPECT_EQ(query("select count(*) from transcripts"), "1\n");
}

TEST_F(ApplicationProcess, LockIsExclusiveAndReleasedWithItsHolder) {
  fs::path file = folder_ / "run" / "murmory" / "murmory.lock";
  {
    auto held = SingleInstanceLock::acquire(file);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(SingleInstanceLock::acquire(file).has_value());
    EXPECT_EQ(SingleInstanceLock::holder(file), ::getpid());
  }
  EXPECT_TRUE(SingleInstanceLock::acquire(file).has_value());
}

}  // namespace

namespace murmory::testing {
namespace {

// The model runtimes' threads spin briefly and then sleep while they wait, however the application was
// started, unless the user chose how: libgomp takes it from the environment the process was loaded with.
TEST_F(ApplicationProcess, ComputeThreadsSpinBrieflyUnlessTheUserChoseOtherwise) {
  const auto variableOf = [](pid_t pid, const std::string& name) -> std::string {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string all = std::string(1, '\0') + std::string(std::istreambuf_iterator<char>(file), {});
    const std::string key = std::string(1, '\0') + name + "=";
    const auto at = all.find(key);
    if (at == std::string::npos) return "unset";
    const auto start = at + key.size();
    return all.substr(start, all.find('\0', start) - start);
  };
  struct Case {
    const char* name;
    const char* program;  // beside the small program
    std::vector<std::string> environment;
    const char* spin;
    const char* policy;
  };
  const Case cases[] = {
      {"through the small program", "murmory", {}, platform::computeSpinCount, "unset"},
      {"the application's program alone", "murmory-app", {}, platform::computeSpinCount, "unset"},
      {"the user's own policy", "murmory", {"OMP_WAIT_POLICY=active"}, "unset", "active"},
      {"the user's own spin", "murmory-app", {"GOMP_SPINCOUNT=5"}, "5", "unset"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    extraEnvironment_ = each.environment;
    ProcessOptions options{.environment = environment(), .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}};
    options.environment.insert(options.environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    options.output = folder_ / "app.log";
    const pid_t app = spawnProcess({(fs::path(MURMORY_APP_BINARY).parent_path() / each.program).string()}, options);
    ASSERT_GT(app, 0);
    started_.push_back(app);
    ASSERT_TRUE(waitUntilComposed()) << fileText(folder_ / "app.log");
    EXPECT_EQ(variableOf(app, "GOMP_SPINCOUNT"), each.spin);
    EXPECT_EQ(variableOf(app, "OMP_WAIT_POLICY"), each.policy);
    EXPECT_EQ(command({"quit"}).first, 0);
    EXPECT_EQ(exitStatus(app), 0);
  }
}

}  // namespace
}  // namespace murmory::testing
