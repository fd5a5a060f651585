// What the launch asks of the user without a window: the crashed-run notice and its report, the
// AI model's Install, setup and its checks, what's new, prompts held back during a recording, and
// the warning of a second copy from elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "App/Commands/DuplicateLaunch.h"
#include "App/LaunchPrompts.h"
#include "App/ProblemReport.h"
#include "App/SetupCommand.h"
#include "Intelligence/RAG/AIService.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/Paths.h"
#include "UI/MeetingAppSettings.h"
#include "UI/RecordingAwarePrompter.h"
#include "UI/SetupGate.h"
#include "support/Eventually.h"
#include "support/FakeNotificationServer.h"
#include "support/FileMode.h"
#include "support/Installed.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/Process.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
using namespace murmory;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using support::fileText;

using support::modeOf;

TEST(ProblemReport, IsTheUsersAloneAndMasksWhoTheyAreAndTheirTokens) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-report-"};
  const std::string home = platform::paths::home().string();
  app::ProblemReport report;
  report.version = "1.2.3";
  report.status = "state=ready recording=idle";
  report.settings = {"recordVideoEnabled = true"};
  report.logLines = {"[App] Saved " + home + "/Documents/Murmory/Recordings/x.m4a",
                     "[Cloud] Sign-in for ann.lee@example.com with Bearer abc.def-123",
                     "[Cloud] murmory://cloud/sign-in?email=ann%40example.com&code=123456"};
  const fs::path file = report.write(folder / "Reports");
  EXPECT_EQ(file.parent_path(), folder / "Reports");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(folder / "Reports"), 0700u);
  const std::string text = fileText(file);
  EXPECT_NE(text.find("Version: 1.2.3"), std::string::npos);
  EXPECT_NE(text.find("Status: state=ready recording=idle"), std::string::npos);
  EXPECT_NE(text.find("recordVideoEnabled = true"), std::string::npos);
  EXPECT_NE(text.find("~/Documents/Murmory"), std::string::npos) << text;
  EXPECT_EQ(text.find(home + "/"), std::string::npos);
  EXPECT_EQ(text.find("ann.lee@example.com"), std::string::npos);
  EXPECT_EQ(text.find("abc.def-123"), std::string::npos);
  EXPECT_EQ(text.find("123456"), std::string::npos) << text;
  // A second report in the same second does not replace the first.
  EXPECT_NE(report.write(folder / "Reports"), file);
  // Names of the user's own are never in a report's settings.
  for (const auto& line : app::ProblemReport::settingLines()) {
    if (line.rfind("userIdentity.", 0) == 0) {
      EXPECT_TRUE(line.ends_with("(set)") || line.ends_with("(not set)")) << line;
    }
  }
}

// Reports made at once (two `murmory report` in one second) each get a file of their own: each once
// took the first name it found free, and the later one replaced the other.
TEST(ProblemReport, ReportsMadeAtOnceEachGetTheirOwnFile) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-reports-"};
  constexpr int writers = 16;
  std::atomic<int> ready{0};
  std::vector<fs::path> written(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      app::ProblemReport report;
      report.version = std::to_string(i);
      ++ready;
      while (ready < writers) std::this_thread::yield();
      written[i] = report.write(folder / "Reports");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<fs::path>(written.begin(), written.end()).size(), std::size_t{writers});
  for (int i = 0; i < writers; ++i)
    EXPECT_NE(fileText(written[i]).find("Version: " + std::to_string(i) + "\n"), std::string::npos) << written[i];
}

TEST(CrashDiagnostics, AMarkerLeftByTheLastRunIsReportedOnceAndAnOrderlyQuitRemovesIt) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-marker-"};
  const fs::path marker = folder / "Murmory" / ".running";
  int reports = 0;
  auto launch = [&] {
    app::CrashDiagnosticsCollector collector(marker);
    collector.onNewReports = [&] { ++reports; };
    collector.start();
    return collector;
  };
  auto first = launch();  // a first launch finds nothing
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(fs::exists(marker));
  auto afterCrash = launch();  // the first never quit in order
  EXPECT_EQ(reports, 1);
  afterCrash.markCleanExit();
  EXPECT_FALSE(fs::exists(marker));
  launch();
  EXPECT_EQ(reports, 1);
}

class LaunchPromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
    ASSERT_TRUE(bus_.ready());
    notifications_ = platform::makeSessionBusNotifications(io_.get_executor(), bus_.address());
    app::LaunchPrompts::Dependencies d;
    d.notifications = notifications_;
    d.center = &center_;
    d.defaults = &defaults_;
    d.installAIModel = [this] { ++installs_; };
    d.writeReport = [this]() -> std::optional<fs::path> { return reportPath_; };
    prompts_ = app::LaunchPrompts::create(std::move(d));
  }
  void TearDown() override { notifications_.reset(); }
  bool runUntil(const std::function<bool()>& condition) { return support::runUntil(io_, condition); }
  // Prompts over settings of the test's own, told through the same notifications.
  std::shared_ptr<app::LaunchPrompts> promptsOver(platform::UserDefaults& defaults) {
    app::LaunchPrompts::Dependencies d;
    d.notifications = notifications_;
    d.center = &center_;
    d.defaults = &defaults;
    return app::LaunchPrompts::create(std::move(d));
  }
  std::optional<support::FakeNotificationServer::Shown> shown(const std::string& summary) {
    std::optional<support::FakeNotificationServer::Shown> found;
    runUntil([&] { return (found = bus_.server().latest(summary)).has_value(); });
    return found;
  }

  support::NotificationBus bus_;
  support::TempFolder folder_{fs::temp_directory_path(), "murmory-prompts-"};
  platform::UserDefaults defaults_{folder_ / "settings.json"};
  asio::io_context io_;
  platform::NotificationCenter center_{io_.get_executor()};
  std::shared_ptr<platform::DesktopNotifications> notifications_;
  std::shared_ptr<app::LaunchPrompts> prompts_;
  int installs_ = 0;
  std::optional<fs::path> reportPath_ = fs::path("/tmp/Murmory-report.txt");
};

TEST_F(LaunchPromptsTest, ACrashedRunOffersAReportWhoseButtonWritesItAndNamesTheFile) {
  prompts_->crashReportsArrived();
  auto notice = shown("Murmory quit unexpectedly");
  ASSERT_TRUE(notice);
  ASSERT_EQ(notice->actions.size(), 1u);
  EXPECT_EQ(notice->actions[0].second, "Write Report");
  bus_.server().pressAction(notice->id, "report");
  auto written = shown("Report written");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->body, "/tmp/Murmory-report.txt");
}

TEST_F(LaunchPromptsTest, TheAIModelIsOfferedOncePerModelAndInstallStartsTheInstall) {
  prompts_->startAIFallbackPrompt();
  const auto model = ai::ModelRegistry::defaultModel();
  for (int i = 0; i < 2; ++i) center_.post(ai::AIService::fallbackModelDownloadRequiredNotification(), {{"modelId", model.id}});
  auto notice = shown("Download the AI model?");
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->body.find(model.displayName), std::string::npos) << notice->body;
  EXPECT_NE(notice->body.find("murmory ai install"), std::string::npos);
  bus_.server().pressAction(notice->id, "install");
  ASSERT_TRUE(runUntil([&] { return installs_ == 1; }));
  io_.restart();
  io_.run_for(50ms);
  EXPECT_EQ(bus_.server().shown().size(), 1u);  // offered once
}

// A settings file whose switch could not be read: the launch says what was kept and lost, and the
// notice's buttons give the answer automatic recording waits for.
TEST_F(LaunchPromptsTest, DamagedSettingsAreToldAndTheNoticeAnswersWhetherToRecordByThemselves) {
  const fs::path file = folder_ / "damaged" / "settings.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{\n  \"autoRecordEnabled\": fals,\n  \"recordVideoEnabled\": true\n}\n";
  platform::UserDefaults damaged(file);
  EXPECT_FALSE(ui::AutoRecordPreference::isEnabled(damaged));
  auto prompts = promptsOver(damaged);
  prompts->settingsProblems();
  auto notice = shown("Murmory's settings were damaged: automatic recording is off");
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->body.find("autoRecordEnabled could not be read"), std::string::npos) << notice->body;
  ASSERT_EQ(notice->actions.size(), 2u);
  bus_.server().pressAction(notice->id, "manual");
  ASSERT_TRUE(runUntil([&] { return !damaged.unansweredDamage(); }));
  EXPECT_FALSE(ui::AutoRecordPreference::isEnabled(damaged));
  EXPECT_FALSE(damaged.boolean("autoRecordEnabled", true));
  EXPECT_TRUE(damaged.boolean("recordVideoEnabled"));
  // Sound settings say nothing.
  prompts_->settingsProblems();
  io_.restart();
  io_.run_for(50ms);
  EXPECT_EQ(bus_.server().shown().size(), 1u);
}

// A switch that reads as none and a mistyped switch wait for the user's answer too, and the notice
// says so with its buttons (it once said nothing, or that the default true was used); a file that
// can't be read is told with no buttons, since no answer could be written to it.
TEST_F(LaunchPromptsTest, ASwitchThatCannotBeToldWaitsAndTheNoticeSaysWhy) {
  struct Case {
    const char* name;
    std::string settings;  // none: a folder stands at the file's place
    std::string summary;
    std::string said;
    std::size_t buttons;
  };
  const Case cases[] = {
      {"a word of another case", R"({"autoRecordEnabled": "False"})",
       "Murmory's settings need your answer: automatic recording is off", "automatic recording waits for your answer", 2},
      {"a key mistyped", R"({"autoRecordEnable": false})", "Murmory's settings need your answer: automatic recording is off",
       "autoRecordEnable is not a setting; did you mean autoRecordEnabled?", 2},
      {"a file that can't be read", "", "Murmory can't read its settings: automatic recording is off",
       "The settings file can't be read (", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder_ / ("case" + std::to_string(n++)) / "settings.json";
    fs::create_directories(c.settings.empty() ? file : file.parent_path());
    if (!c.settings.empty()) std::ofstream(file) << c.settings;
    platform::UserDefaults defaults(file);
    EXPECT_FALSE(ui::AutoRecordPreference::isEnabled(defaults));
    auto prompts = promptsOver(defaults);
    prompts->settingsProblems();
    // Two cases share a summary: this one's is the one that says its words.
    std::optional<support::FakeNotificationServer::Shown> notice;
    EXPECT_TRUE(runUntil([&] {
      notice = bus_.server().latest(c.summary);
      return notice && notice->body.find(c.said) != std::string::npos;
    })) << (notice ? notice->body : std::string("no notice"));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->actions.size(), c.buttons);
  }
}

TEST_F(LaunchPromptsTest, SetupAndMissingPermissionsPointAtTheSetupVerbAndWhatsNewFollowsTheVersion) {
  prompts_->promptSetup();
  auto setup = shown("Set up Murmory");
  ASSERT_TRUE(setup);
  EXPECT_NE(setup->body.find("murmory setup"), std::string::npos);
  prompts_->promptPermissions();
  auto permissions = shown("Murmory can't record yet");
  ASSERT_TRUE(permissions);
  EXPECT_NE(permissions->body.find("murmory setup"), std::string::npos);

  prompts_->whatsNew("1.0");
  EXPECT_EQ(defaults_.text(app::LaunchPrompts::whatsNewKey), "1.0");
  prompts_->whatsNew("1.1");
  EXPECT_EQ(defaults_.text(app::LaunchPrompts::whatsNewKey), "1.1");
}

TEST(LaunchPromptsWithoutServer, PromptsInOurOwnWordsAreReadableInTheLogAndOnesNamingAFileAreNot) {
  support::LogCapture logs;
  asio::io_context io;
  platform::NotificationCenter center{io.get_executor()};
  app::LaunchPrompts::Dependencies d;
  d.notifications = platform::makeLoggedNotifications();
  d.center = &center;
  auto prompts = app::LaunchPrompts::create(std::move(d));
  prompts->startAIFallbackPrompt();
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { prompts->crashReportsArrived(); }, "Notice: Murmory quit unexpectedly: Write a report"},
      {[&] {
         center.post(ai::AIService::fallbackModelDownloadRequiredNotification(),
                     {{"modelId", ai::ModelRegistry::defaultModel().id}});
       },
       "Notice: Download the AI model?: Summaries, action items and titles need " +
           ai::ModelRegistry::defaultModel().displayName},
      {[&] { prompts->promptSetup(); }, "Notice: Set up Murmory: Run `murmory setup`"},
      {[&] { prompts->promptPermissions(); }, "Notice: Murmory can't record yet: The microphone"},
      // Our words, the library's path (the user's) private.
      {[&] { prompts->libraryUnavailable({"/home/jane/Layoffs/library.sqlite", true, "malformed"}); },
       "Notice: Murmory can't open its library: The recordings library <private> is damaged (malformed)"},
      {[&] { prompts->libraryUnavailable({"/home/jane/Layoffs/library.sqlite", false, "attempt to write a readonly database", true}); },
       "Notice: Murmory can't save to its library: The recordings library <private> is not taking saves (attempt to "
       "write a readonly database): each recording stays in the recordings folder"},
  };
  for (const auto& [post, line] : cases) {
    SCOPED_TRACE(line);
    logs.clear();
    post();
    io.restart();
    io.run();
    EXPECT_EQ(logs.countStartingWith("Notifications", line), 1u);
  }
  EXPECT_FALSE(logs.mentions("Layoffs"));
}

TEST(SetupGate, SetupIsOfferedUntilItWasRunOrTheLibraryHoldsARecording) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-gate-"};
  platform::UserDefaults defaults(folder / "settings.json");
  using ui::SetupLaunch;
  EXPECT_EQ(ui::SetupGate::launchDecision(defaults, false, false), SetupLaunch::runSetup);
  EXPECT_EQ(ui::SetupGate::launchDecision(defaults, true, false), SetupLaunch::skipSetup);
  defaults.setBoolean(ui::SetupGate::completedKey, true);
  EXPECT_EQ(ui::SetupGate::launchDecision(defaults, false, false), SetupLaunch::skipSetup);
  EXPECT_EQ(ui::SetupGate::launchDecision(defaults, true, true), SetupLaunch::runSetup);
}

TEST(SetupChecks, EachItemSaysItsStateAndWhatFixesIt) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-setup-"};
  platform::UserDefaults defaults(folder / "settings.json");
  app::SetupProbes probes;
  bool all = false;
  probes.microphone = [&] { return all; };
  probes.systemAudio = [&] { return all; };
  probes.windowCapture = [&] { return all; };
  probes.missingSpeechModels = [&] { return all ? std::vector<std::string>{} : std::vector<std::string>{"speaker separation"}; };
  probes.aiModelInstalled = [&](const std::string&) { return all; };

  auto checks = app::setupChecks(probes, defaults);
  ASSERT_EQ(checks.size(), 6u);
  const std::vector<std::string> items = {"microphone", "system audio", "window capture", "speech models", "AI model", "AI Apps"};
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(checks[i].item, items[i]);
  EXPECT_FALSE(checks[0].ready);
  EXPECT_FALSE(checks[1].ready);
  EXPECT_TRUE(checks[2].ready);  // window video is off by default: no display needed
  EXPECT_FALSE(checks[3].ready);
  EXPECT_NE(checks[3].state.find("speaker separation"), std::string::npos);
  EXPECT_EQ(checks[4].fix, "murmory ai install (with Murmory running)");
  EXPECT_TRUE(checks[5].ready);  // a choice
  EXPECT_EQ(checks[5].fix, "to let AI apps in: murmory settings set connect.mcpEnabled true");
  defaults.setBoolean("recordVideoEnabled", true);
  EXPECT_FALSE(app::setupChecks(probes, defaults)[2].ready);
  defaults.setBoolean("aiEnabled", false);
  EXPECT_TRUE(app::setupChecks(probes, defaults)[4].ready);

  std::FILE* out = std::tmpfile();
  EXPECT_EQ(app::runSetupCommand(out, defaults, probes), 1);
  all = true;
  defaults.setBoolean("connect.mcpEnabled", true);
  EXPECT_EQ(app::runSetupCommand(out, defaults, probes), 0);
  std::fclose(out);
  EXPECT_TRUE(defaults.boolean(ui::SetupGate::completedKey));
}

TEST(RecordingAwarePrompter, APromptWaitsForTheRecordingToEnd) {
  asio::io_context io;
  ui::Published<bool> recording{false};
  auto prompter = std::make_shared<ui::RecordingAwarePrompter>(io.get_executor(), recording);
  int shown = 0;
  prompter->whenNotRecording("setup", [&] { ++shown; });
  EXPECT_EQ(shown, 1);
  recording.set(true);
  prompter->whenNotRecording("setup", [&] { shown += 10; });
  prompter->whenNotRecording("setup", [&] { shown += 100; });  // replaces the one before
  io.run_for(20ms);
  EXPECT_EQ(shown, 1);
  recording.set(false);
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(shown, 101);
  EXPECT_EQ(prompter->pendingCount(), 0u);
}

TEST(DuplicateLaunch, ACopyRunningFromElsewhereIsNamedBeforeTheHandOver) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-dup-"};
  std::ofstream(folder / "a") << "x";
  fs::create_symlink(folder / "a", folder / "link");
  EXPECT_FALSE(app::DuplicateLaunchDecision::warning(folder / "a", folder / "a"));
  EXPECT_FALSE(app::DuplicateLaunchDecision::warning(folder / "a", folder / "link"));  // the same file
  EXPECT_FALSE(app::DuplicateLaunchDecision::warning(folder / "a", std::nullopt));
  auto warning = app::DuplicateLaunchDecision::warning(folder / "a", fs::path("/opt/murmory/bin/murmory"));
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("/opt/murmory/bin/murmory"), std::string::npos);
  EXPECT_EQ(app::executableOf(::getpid()), fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(app::executableOf(0));
}

// A running copy whose program was rebuilt or upgraded in place is the same install: the hand-over
// to it names no other copy.
TEST(DuplicateLaunch, ACopyWhoseProgramWasReplacedInPlaceIsNoOtherCopy) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-dup-"};
  const fs::path program = folder / "murmory-app";
  fs::copy_file("/bin/sleep", program);
  const pid_t running = support::spawnProcess({program.string(), "60"});
  ASSERT_GT(running, 0);
  ASSERT_TRUE(support::eventually([&] { return app::executableOf(running) == program; }));
  fs::remove(program);
  fs::copy_file("/bin/sleep", program);
  EXPECT_EQ(app::executableOf(running), program);
  EXPECT_FALSE(app::DuplicateLaunchDecision::warning(program, app::executableOf(running)));
  support::stopProcess(running);
}

}  // namespace
