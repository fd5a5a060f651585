// The shell in process: what it answers before and after its services exist, and a library that
// cannot be opened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "App/ApplicationShell.h"
#include "App/PermissionManager.h"
#include "App/Processing/PostRecordingProcessing.h"
#include "Intelligence/Transcription/TranscriptionResult.h"
#include "Intelligence/VoiceProfiles/VoiceProfileRelabeler.h"
#include "Platform/FakePowerState.h"
#include "UI/ProcessingNotifications.h"
#include "UI/ProcessingTracker.h"
#include "UI/RecordingState.h"
#include "support/CaseNames.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
using namespace murmory;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using ::murmory::testing::PrintTo;

struct DatabaseCase {
  const char* name;
  bool opens;
  const char* state;
  const char* startAnswer;
};

class ShellDatabase : public ::testing::TestWithParam<DatabaseCase> {};

TEST_P(ShellDatabase, AnswersByHowFarLaunchCame) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-shell-"};
  fs::create_directories(folder / "run");
  fs::permissions(folder / "run", fs::perms::owner_all, fs::perm_options::replace);
  asio::io_context io;
  app::ApplicationShell::Options options;
  options.documents = folder / "Documents";
  options.socketPath = folder / "run" / "control.sock";
  options.temporaryFolder = folder / "tmp";  // never the folder other tests' transcriptions use
  options.meetingDetection = false;
  options.mcp = false;
  options.checkPermissions = false;
  const bool opens = GetParam().opens;
  const fs::path databaseFile = folder / "library.db";
  options.openDatabase = [opens, databaseFile]() -> std::shared_ptr<db::DatabaseManager> {
    if (!opens) throw std::runtime_error("disk on fire");
    return std::make_shared<db::DatabaseManager>(databaseFile);
  };
  options.libraryFile = databaseFile;
  bool terminated = false;
  options.terminate = [&] { terminated = true; };
  auto shell = app::ApplicationShell::create(io.get_executor(), std::move(options));
  shell->applicationDidFinishLaunching();

  // Before the launch task has run: still starting.
  app::ShellReply start;
  shell->handleControl({app::ControlCommand::Kind::recordStart, {}}, [&](app::ShellReply r) { start = r; });
  EXPECT_FALSE(start.accepted);
  EXPECT_EQ(start.text, app::ApplicationShell::stillStartingMessage);
  EXPECT_NE(shell->statusText().find("state=starting"), std::string::npos);

  auto until = std::chrono::steady_clock::now() + 20s;
  while (!shell->launchTaskFinished() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  ASSERT_TRUE(shell->launchTaskFinished());
  EXPECT_NE(shell->statusText().find(GetParam().state), std::string::npos) << shell->statusText();
  shell->handleControl({app::ControlCommand::Kind::recordStart, {}}, [&](app::ShellReply r) { start = r; });
  for (int i = 0; i < 10; ++i) {
    io.restart();
    io.run_for(5ms);
  }
  EXPECT_FALSE(start.accepted);
  EXPECT_NE(start.text.find(GetParam().startAnswer), std::string::npos) << start.text;
  // A library that did not open is named, with what to do about it.
  if (!opens) {
    EXPECT_NE(start.text.find("The recordings library " + databaseFile.string()), std::string::npos) << start.text;
  }

  app::ShellReply quit;
  shell->handleControl({app::ControlCommand::Kind::quit, {}}, [&](app::ShellReply r) { quit = r; });
  EXPECT_TRUE(quit.accepted);
  while (!terminated && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_TRUE(terminated);
}

INSTANTIATE_TEST_SUITE_P(
    Library, ShellDatabase,
    ::testing::Values(DatabaseCase{"opens", true, "state=ready", "recording is not available in this build"},
                      DatabaseCase{"fails", false, "state=library-unavailable",
                                   "could not be opened (Murmory's log says why), so Murmory records nothing"}),
    [](const auto& info) { return std::string(info.param.name); });

// A library closed under the running shell, whatever closed it, takes no saves: status says so
// (it once said state=ready while every save was refused), and a recording it did not take is told.
TEST(ShellClosedLibrary, StatusSaysTheLibraryTakesNoSavesAndEachUnsavedRecordingIsTold) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-shell-"};
  fs::create_directories(folder / "run");
  fs::permissions(folder / "run", fs::perms::owner_all, fs::perm_options::replace);
  app::ApplicationShell::Options options;
  options.documents = folder / "Documents";
  options.socketPath = folder / "run" / "control.sock";
  options.temporaryFolder = folder / "tmp";
  options.meetingDetection = false;
  options.mcp = false;
  options.checkPermissions = false;
  auto database = std::make_shared<db::DatabaseManager>(folder / "library.db");
  options.openDatabase = [database] { return database; };
  options.libraryFile = folder / "library.db";
  bool terminated = false;
  options.terminate = [&] { terminated = true; };
  auto shell = app::ApplicationShell::create(platform::mainContext().get_executor(), std::move(options));
  shell->applicationDidFinishLaunching();
  ASSERT_TRUE(support::runMainUntil([&] { return shell->launchTaskFinished(); }));
  ASSERT_EQ(shell->statusText().rfind("state=ready ", 0), 0u) << shell->statusText();

  database->closeForTesting();
  const std::string status = shell->statusText();
  EXPECT_EQ(status.rfind("state=library-not-saving ", 0), 0u) << status;
  EXPECT_NE(status.find("; library: The recordings library " + (folder / "library.db").string() +
                        " is not taking saves (it was closed while Murmory runs)"),
            std::string::npos)
      << status;

  support::LogCapture logs;
  for (const char* name : {"Standup.m4a", "Review.m4a"})
    platform::NotificationCenter::defaultCenter().post(std::string(ui::notifications::recordingDidNotSave),
                                                       {{std::string(ui::notifications::audioURLKey), folder / "Documents" / name}});
  const auto told = [&] {
    std::size_t n = 0;
    for (const auto& message : logs.messages()) n += message.find("A recording was not saved to the library") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(support::runMainUntil([&] { return told() == 2; })) << "each one";
  shell->handleControl({app::ControlCommand::Kind::quit, {}}, [](app::ShellReply) {});
  EXPECT_TRUE(support::runMainUntil([&] { return terminated; }));
}

TEST(ShellRename, RenamesASpeakerThroughTheLearnersRoad) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-shell-"};
  fs::create_directories(folder / "run");
  fs::permissions(folder / "run", fs::perms::owner_all, fs::perm_options::replace);
  auto database = std::make_shared<db::DatabaseManager>(folder / "library.db");
  const auto id = database->saveRecording("Standup", std::chrono::system_clock::now(), 60.0, folder / "standup.m4a", 1000,
                                          std::string("zoom.us"), std::nullopt, std::nullopt, false);
  std::vector<db::TranscriptSegment> lines(3);
  for (int i = 0; i < 3; ++i) {
    lines[i].startTime = i;
    lines[i].endTime = i + 1;
    lines[i].text = "line";
    lines[i].speaker = i == 1 ? "You" : "Speaker 1";
  }
  database->saveTranscript(id, "line line line", std::nullopt, 1.0, lines);
  const auto untranscribed = database->saveRecording("Retro", std::chrono::system_clock::now(), 60.0, folder / "retro.m4a",
                                                     1000, std::string("zoom.us"), std::nullopt, std::nullopt, false);

  asio::io_context io;
  app::ApplicationShell::Options options;
  options.documents = folder / "Documents";
  options.socketPath = folder / "run" / "control.sock";
  options.temporaryFolder = folder / "tmp";  // never the folder other tests' transcriptions use
  options.meetingDetection = false;
  options.mcp = false;
  options.intents = false;
  options.checkPermissions = false;
  options.openDatabase = [database] { return database; };
  auto shell = app::ApplicationShell::create(io.get_executor(), std::move(options));
  shell->applicationDidFinishLaunching();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!shell->launchTaskFinished() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  ASSERT_TRUE(shell->launchTaskFinished());

  auto ask = [&](std::int64_t recordingId, std::string oldName) {
    app::ControlCommand command{app::ControlCommand::Kind::renameSpeaker, {}};
    command.recordingId = recordingId;
    command.oldName = std::move(oldName);
    command.newName = "Ann Lee";
    std::optional<app::ShellReply> reply;
    shell->handleControl(command, [&](app::ShellReply r) { reply = r; });
    while (!reply && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(10ms);
    }
    return reply.value_or(app::ShellReply::refused("no answer"));
  };
  auto renamed = ask(id, "Speaker 1");
  EXPECT_TRUE(renamed.accepted) << renamed.text;
  EXPECT_EQ(renamed.text, "renamed 2 lines");
  auto transcript = database->getSegments(database->getTranscript(id)->id);
  ASSERT_EQ(transcript.size(), 3u);
  EXPECT_EQ(transcript[0].speaker, "Ann Lee");
  EXPECT_EQ(transcript[0].nameSource, "user");
  EXPECT_EQ(transcript[1].speaker, "You");
  EXPECT_EQ(ask(id, "Speaker 1").text, "no line of that recording is spoken by that name");
  EXPECT_EQ(ask(untranscribed, "Speaker 1").text, "that recording has no transcript");
  EXPECT_EQ(ask(id + 100, "Speaker 1").text, "No recording " + std::to_string(id + 100) + ".");
  EXPECT_EQ(ask(id, "You").text, "renamed 1 line");
}

// The AI service as the shell sees it: counts the installs asked of it and reports a download.
class InstallingAIService final : public app::BackgroundService {
 public:
  std::string name() const override { return "AI service"; }
  bool isAvailable() const override { return true; }
  std::string statusField() const override { return "AI-model=downloading-42%"; }
  asio::awaitable<app::ShellReply> installModel() override {
    ++installs;
    co_return app::ShellReply::ok("installing");
  }
  int installs = 0;
};

TEST(ShellAIModel, InstallIsAskedOfTheAIServiceOnceAndItsStateIsInTheStatus) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-shell-"};
  asio::io_context io;
  app::ApplicationShell::Options options;
  options.documents = folder / "Documents";
  options.socketPath = folder / "run" / "control.sock";
  options.temporaryFolder = folder / "tmp";
  auto ai = std::make_shared<InstallingAIService>();
  options.aiService = ai;
  auto shell = app::ApplicationShell::create(io.get_executor(), std::move(options));

  std::optional<app::ShellReply> reply;
  shell->handleControl(*app::ControlCommand::parse("ai install"), [&](app::ShellReply r) { reply = r; });
  for (int i = 0; i < 1000 && !reply; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->accepted);
  EXPECT_EQ(reply->text, "installing");
  EXPECT_EQ(ai->installs, 1);
  const auto status = shell->statusText();
  EXPECT_NE(status.find(" AI-service=on AI-model=downloading-42%"), std::string::npos) << status;
}

// Window video is off until the user switches it on; the status says which.
TEST(ShellStatus, SaysWhetherAMeetingsWindowIsFilmed) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-shell-"};
  asio::io_context io;
  platform::UserDefaults defaults(folder / "settings.json");
  app::ApplicationShell::Options options;
  options.documents = folder / "Documents";
  options.socketPath = folder / "run" / "control.sock";
  options.temporaryFolder = folder / "tmp";
  options.defaults = &defaults;
  auto shell = app::ApplicationShell::create(io.get_executor(), std::move(options));
  EXPECT_NE(shell->statusText().find(" window-video=off"), std::string::npos) << shell->statusText();
  defaults.setBoolean("recordVideoEnabled", true);
  EXPECT_NE(shell->statusText().find(" window-video=on"), std::string::npos) << shell->statusText();
}

// Without an AI service in this build the request is refused and nothing else is asked.
TEST(ShellAIModel, WithoutTheAIServiceTheInstallIsRefused) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-shell-"};
  asio::io_context io;
  app::ApplicationShell::Options options;
  options.documents = folder / "Documents";
  options.socketPath = folder / "run" / "control.sock";
  options.temporaryFolder = folder / "tmp";
  auto shell = app::ApplicationShell::create(io.get_executor(), std::move(options));
  std::optional<app::ShellReply> reply;
  shell->handleControl({app::ControlCommand::Kind::installAIModel, {}}, [&](app::ShellReply r) { reply = r; });
  for (int i = 0; i < 1000 && !reply; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->accepted);
  EXPECT_EQ(reply->text, "the AI service is not part of this build");
  EXPECT_NE(shell->statusText().find("AI-service=not-built"), std::string::npos) << shell->statusText();
  EXPECT_EQ(shell->statusText().find("AI-model"), std::string::npos) << shell->statusText();
}

}  // namespace

namespace {

TEST(Permissions, StatusesFollowTheCaptureGrants) {
  struct Case {
    int microphone;
    bool screen;
    app::PermissionStatus expected;
    bool all;
  } cases[] = {{3, true, app::PermissionStatus::authorized, true},
               {3, false, app::PermissionStatus::authorized, false},
               {2, true, app::PermissionStatus::denied, false},
               {1, true, app::PermissionStatus::denied, false},
               {0, true, app::PermissionStatus::notDetermined, false},
               {7, true, app::PermissionStatus::unknown, false}};
  for (const auto& c : cases) {
    sonvelt::CapturePermissions grants;
    grants.microphoneStatus = [&] { return c.microphone; };
    grants.screenCaptureGranted = [&] { return c.screen; };
    app::PermissionManager manager(grants);
    EXPECT_EQ(manager.microphoneStatus(), app::PermissionStatus::unknown);  // nothing asked yet
    manager.checkAll();
    EXPECT_EQ(manager.microphoneStatus(), c.expected) << c.microphone;
    EXPECT_EQ(manager.allRequiredGranted(), c.all) << c.microphone;
  }
  EXPECT_EQ(app::permissionStatus("notDetermined"), app::PermissionStatus::notDetermined);
  EXPECT_EQ(app::permissionStatus("Authorized"), std::nullopt);
}

}  // namespace

namespace {

// The shell on the application's main loop, where the shared voice-profile learner runs too.
class ShellVoiceProfiles : public ::testing::Test {
 protected:
  ShellVoiceProfiles() : folder_(fs::temp_directory_path(), "murmory-shell-voice-") {
    fs::create_directories(folder_ / "run");
    fs::permissions(folder_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "settings.json");
    database_ = std::make_shared<db::DatabaseManager>(folder_ / "library.db");
    ai::VoiceProfileRelabeler::setShared(nullptr);
  }
  ~ShellVoiceProfiles() override {
    if (!shell_) return;
    shell_->termination().applicationShouldTerminate();
    support::runMainUntil([&] { return terminated_ && shell_->voiceProfileBackfillFinished(); });
    ai::VoiceProfileRelabeler::setShared(nullptr);
  }

  app::ApplicationShell::Options options() {
    app::ApplicationShell::Options o;
    o.documents = folder_ / "Documents";
    o.socketPath = folder_ / "run" / "control.sock";
    o.temporaryFolder = folder_ / "tmp";
    o.meetingDetection = false;
    o.mcp = false;
    o.intents = false;
    o.checkPermissions = false;
    o.defaults = defaults_.get();
    auto database = database_;
    o.openDatabase = [database] { return database; };
    o.powerState = power_;
    o.tracker = &tracker_;
    o.voiceModelsReady = [] { return true; };
    o.terminate = [this] { terminated_ = true; };
    return o;
  }
  void launch(app::ApplicationShell::Options o) {
    shell_ = app::ApplicationShell::create(platform::mainContext().get_executor(), std::move(o));
    shell_->applicationDidFinishLaunching();
    ASSERT_TRUE(support::runMainUntil([&] { return shell_->launchTaskFinished(); }, 20s));
  }
  bool quiet() {
    bool answer = false;
    support::runOnMain([&]() -> asio::awaitable<void> {
      auto check = shell_->isQuietForBackgroundWork();
      answer = co_await std::move(check);
    });
    return answer;
  }

  support::TempFolder folder_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<db::DatabaseManager> database_;
  std::shared_ptr<platform::FakePowerState> power_ = std::make_shared<platform::FakePowerState>();
  ui::ProcessingTracker tracker_;
  bool terminated_ = false;
  std::shared_ptr<app::ApplicationShell> shell_;
};

// The backfill waits its delay once the relabeler is registered, then runs; only a
// finished backfill is followed by a relabel run. With the switch off nothing is learned. (Off
// first: a finished backfill is remembered and not run again.)
TEST_F(ShellVoiceProfiles, BackfillRunsAfterItsDelayAndTheRelabelFollowsOnlyWhenItFinished) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    defaults_->setBoolean(std::string(ai::VoiceProfileAccess::enabledKey), enabled);
    support::LogCapture logs;
    auto o = options();
    o.voiceProfileBackfillDelay = 300ms;
    const auto launched = std::chrono::steady_clock::now();  // no later than the wait began
    launch(std::move(o));
    const std::string line = enabled ? "Voice profile backfill: finished true, 0 self, 0 rosters, 0 voiceprints"
                                     : "Voice profile backfill: finished false, 0 self, 0 rosters, 0 voiceprints";
    // Registered by the end of the launch task, before any wait.
    auto relabeler = ai::VoiceProfileRelabeler::shared();
    ASSERT_NE(relabeler, nullptr);
    EXPECT_FALSE(logs.contains("App", line));
    ASSERT_TRUE(support::runMainUntil([&] { return logs.contains("App", line); }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - launched, 300ms);
    ASSERT_TRUE(support::runMainUntil([&] { return shell_->voiceProfileBackfillFinished(); }, 20s));
    EXPECT_EQ(relabeler->status().lastRun.has_value(), enabled);
    EXPECT_TRUE(database_->voiceProfiles().empty());

    shell_->termination().applicationShouldTerminate();
    ASSERT_TRUE(support::runMainUntil([&] { return terminated_; }, 20s));
    shell_.reset();
    terminated_ = false;
    // It runs on the shell's executor and refers to the shell's notification center.
    EXPECT_EQ(ai::VoiceProfileRelabeler::shared(), nullptr) << "the shared relabeler outlived its shell";
  }
}

TEST_F(ShellVoiceProfiles, WithoutALibraryNothingIsCreated) {
  auto o = options();
  o.openDatabase = []() -> std::shared_ptr<db::DatabaseManager> { throw std::runtime_error("disk on fire"); };
  o.voiceProfileBackfillDelay = 0ms;
  launch(std::move(o));
  EXPECT_EQ(ai::VoiceProfileRelabeler::shared(), nullptr);
  EXPECT_TRUE(shell_->voiceProfileBackfillFinished());
}

TEST_F(ShellVoiceProfiles, QuittingDuringTheDelayEndsTheWaitAtOnce) {
  support::LogCapture logs;
  launch(options());  // the application's own two minutes
  EXPECT_FALSE(shell_->voiceProfileBackfillFinished());
  shell_->termination().applicationShouldTerminate();
  ASSERT_TRUE(support::runMainUntil([&] { return terminated_ && shell_->voiceProfileBackfillFinished(); }, 20s));
  EXPECT_EQ(logs.countStartingWith("App", "Voice profile backfill:"), 0u);
}

TEST_F(ShellVoiceProfiles, QuietOnlyWithoutRecordingQueuedWorkOrPowerSaving) {
  const auto id = database_->saveRecording("Standup", std::chrono::system_clock::now(), 60.0, folder_ / "standup.m4a",
                                           1000, std::string("zoom.us"), std::nullopt, std::nullopt, false);
  std::atomic<bool> release{false};
  db::VideoMuxActivity muxes;
  platform::NotificationCenter center(platform::mainContext().get_executor());
  app::ProcessingConfiguration configuration;
  configuration.persistenceCoalescing = 1ms;
  configuration.persistenceFile = folder_ / "data" / "ProcessingQueue.json";
  auto queue = app::ProcessingQueue::create({platform::mainContext().get_executor(), &center, &muxes, configuration});
  app::PostRecordingProcessing::Dependencies d;
  d.executor = platform::mainContext().get_executor();
  d.queue = queue;
  d.transcribe = [&](const ai::TranscriptionEngine::TranscriptionRequest&, std::stop_token stop) {
    while (!release.load() && !stop.stop_requested()) std::this_thread::sleep_for(2ms);
    return ai::TranscriptionEngine::TranscriptionResult{};
  };
  d.defaults = defaults_.get();
  d.center = &center;
  d.tracker = &tracker_;
  auto o = options();
  o.processing = app::PostRecordingProcessing::create(std::move(d));
  defaults_->setBoolean("autoTranscribe", false);
  launch(std::move(o));
  EXPECT_TRUE(quiet());

  power_->lowPower = true;
  EXPECT_FALSE(quiet());
  power_->lowPower = false;
  power_->thermal = platform::ThermalState::serious;
  EXPECT_FALSE(quiet());
  power_->thermal = platform::ThermalState::fair;
  EXPECT_TRUE(quiet());

  ui::RecordingState::shared().isRecording.set(true);
  EXPECT_FALSE(quiet());
  ui::RecordingState::shared().isRecording.set(false);

  const fs::path audio = database_->getRecording(id).fileURL;
  support::runOnMain([&]() -> asio::awaitable<void> {
    auto queueing = queue->queueTranscription(id, audio, false, {});
    co_await std::move(queueing);
  });
  EXPECT_FALSE(quiet());  // the transcription runs until released
  release = true;
  ASSERT_TRUE(support::runMainUntil([&] {
    bool idle = false;
    support::runOnMain([&]() -> asio::awaitable<void> {
      auto asking = queue->getStatus();
      const auto status = co_await std::move(asking);
      idle = status.isIdle();
    });
    return idle;
  }, 20s));
  EXPECT_TRUE(quiet());
}

}  // namespace
