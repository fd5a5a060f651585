// The settings a user may change: the table against the keys the application reads, what it
// refuses, the command with and without a running application, and what a change does in the
// running one.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "App/AIPreferenceObserver.h"
#include "App/ApplicationShell.h"
#include "App/ControlSocket.h"
#include "App/SettingsCommand.h"
#include "App/SettingsControl.h"
#include "App/SettingsTable.h"
#include "Intelligence/Connect/ConnectSettings.h"
#include "Intelligence/LiveRecap/LiveRecapSettingsStore.h"
#include "Intelligence/RAG/AIServiceTypes.h"
#include "Intelligence/RAG/AISettingsStore.h"
#include "Intelligence/Transcription/TranscriptionProvider.h"
#include "Sonvelt/VideoExpiryOption.h"
#include "UI/MeetingAppSettings.h"
#include "UI/WindowPickerSettings.h"
#include "support/Eventually.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
using namespace murmory;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using support::fileText;

// What a command printed on one of its streams.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* get() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) all.append(buffer, n);
    return all;
  }

 private:
  std::FILE* file_;
};

class SettingsFixture : public ::testing::Test {
 protected:
  support::TempFolder folder_{fs::temp_directory_path(), "murmory-settings-"};
  fs::path file_ = folder_ / "settings.json";
  std::unique_ptr<platform::UserDefaults> defaults_ = std::make_unique<platform::UserDefaults>(file_);

  // Runs `murmory settings <words>` with `ask` standing for the running application.
  int run(const std::vector<std::string>& words, std::string* out = nullptr, std::string* err = nullptr,
          std::function<std::optional<std::string>(const std::string&)> ask = {}) {
    Captured o, e;
    if (!ask) ask = [](const std::string&) { return std::optional<std::string>(); };
    int status = app::runSettingsCommand(words, o.get(), e.get(), *defaults_, ask);
    if (out) *out = o.text();
    if (err) *err = e.text();
    return status;
  }
};

struct DefaultCase {
  const char* key;
  Json expected;
};

TEST_F(SettingsFixture, EveryKeyTheApplicationReadsIsInTheTableWithTheDefaultItsReadersUse) {
  const std::string systemProvider(ai::TranscriptionProviders::rawValue(ai::TranscriptionProviders::defaultProvider()));
  const std::vector<DefaultCase> cases = {
      {"autoRecordEnabled", true},
      {"enabledMeetingApps", "zoom,teams,meet,slack,discord"},
      {"autoRecordOnWake", true},
      {"recordVideoEnabled", false},
      {"windowSelectionMode", "smart"},
      {"windowPicker.timeoutSeconds", 15},
      {"videoExpiryDays", 0},
      {"autoTranscribe", true},
      {"autoGenerateSummary", true},
      {"autoGenerateActionItems", false},
      {"autoIndexTranscripts", true},
      {"aiEnabled", true},
      {"voiceProfiles.enabled", true},
      {"summaryTemplates.defaultId", "builtin.default"},
      {"summaryTemplates.autoMatch", false},
      {"transcriptionProvider", systemProvider},
      {"whisperModel", "small.en"},
      {"geminiModel", "gemini-3.5-transcribe"},
      {"modelHubEndpoint", ""},
      {"frameSearchModelHost", ""},
      {"frameSearchModelCatalog", ""},
      {"ai.provider", std::string(ai::providerRawValue(ai::AIConfig::defaults().provider))},
      {"ai.model", ai::AIConfig::defaults().selectedModelId},
      {"ai.geminiModel", ai::AIConfig::defaults().geminiAIModel},
      {"ai.autoUnloadMinutes", ai::AIConfig::defaults().autoUnloadMinutes},
      {"userIdentity.name", ""},
      {"GeminiSOCKSProxy", ""},
      {"liveRecap.enabled", false},
      {"liveRecap.windowMinutes", 2},
      {"liveRecap.refreshSeconds", 60.0},
      {"calendarReminders.enabled", true},
      {"calendarReminders.minutesBefore", 1},
      {"connect.mcpEnabled", false},
      {"hasCompletedPermissionSetup", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto* row = app::SettingsTable::find(c.key);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(app::SettingsTable::current(*row, *defaults_), c.expected);
    EXPECT_FALSE(app::SettingsTable::isStored(*row, *defaults_));
  }
  for (const auto& row : app::SettingsTable::all()) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(app::SettingsTable::find(row.key), &row) << "a key appears twice";
    EXPECT_FALSE(row.summary.empty());
    // A default the row itself would refuse is a broken row (texts may start empty).
    if (row.kind != app::SettingDefinition::Kind::text) {
      EXPECT_TRUE(app::SettingsTable::allows(row, row.defaultValue, *defaults_));
    }
  }
  // Secrets are not settings.
  for (const char* secret : {"geminiKey", "openAIKey", "geminiAPIKey", "deepgramAPIKey", "Murmory.SessionToken"})
    EXPECT_EQ(app::SettingsTable::find(secret), nullptr) << secret;
}

struct RefusedCase {
  const char* key;
  const char* text;
  const char* allowed;  // part of the refusal naming what is allowed
};

TEST_F(SettingsFixture, AValueOutsideWhatARowAllowsIsRefusedNamingTheAllowedOnesAndNothingIsWritten) {
  defaults_->setBoolean("recordVideoEnabled", true);
  const std::string before = fileText(file_);
  const std::vector<RefusedCase> cases = {
      {"connect.mcpEnabled", "maybe", "true or false"},
      {"windowPicker.timeoutSeconds", "0", "1 to 600"},
      {"windowPicker.timeoutSeconds", "15s", "1 to 600"},
      {"windowPicker.timeoutSeconds", "99999999999999999999", "1 to 600"},
      {"videoExpiryDays", "14", "0, 7, 30 or 90"},
      {"liveRecap.refreshSeconds", "nan", "10 to 600"},
      {"liveRecap.refreshSeconds", "5", "10 to 600"},
      {"windowSelectionMode", "Smart", "smart, alwaysAsk or auto"},
      {"transcriptionProvider", "whisper", "whisperkit"},
      {"whisperModel", "huge", "small.en"},
      {"enabledMeetingApps", "zoom,skype2", "a comma-separated list of"},
      {"GeminiSOCKSProxy", "proxy.example", "host:port"},
      {"userIdentity.name", "Ann\nLee", "text"},
      {"userIdentity.name", "", "text"},
      {"ai.provider", "openai-compatible", "gemini"},
      {"ai.openAIBaseURL", "http://api.example.com/v1", "an https address"},
      {"modelHubEndpoint", "ftp://mirror.example.org", "an https address"},
      {"frameSearchModelHost", "http://mirror.example.org", "an https address"},
      {"frameSearchModelCatalog", R"({"version":"v","baseURLs":["http://mirror.example.org/"],"files":[]})", "a JSON catalog"},
      {"calendarReminders.minutesBefore", "-1", "0 to 30"},
      // Bytes that are no UTF-8 text once made the command abort.
      {"userIdentity.name", "\xff\xfe", "not UTF-8 text"},
      {"userIdentity.role", "Lead \xff", "not UTF-8 text"},
      {"userIdentity.nicknames", "\xc3", "not UTF-8 text"},
      {"ai.openAIModel", "\xff\xfe", "not UTF-8 text"},
      {"windowSelectionMode", "\xff", "not UTF-8 text"},
      {"userIdentity.name", "Ann \xc2\x9b" "31m", "control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    std::string out, err;
    EXPECT_EQ(run({"set", c.key, c.text}, &out, &err), 1);
    EXPECT_NE(err.find(c.allowed), std::string::npos) << err;
    EXPECT_NE(err.find(c.key), std::string::npos) << err;
    EXPECT_EQ(fileText(file_), before);
  }
  std::string err;
  EXPECT_EQ(run({"set", "noSuchSetting", "1"}, nullptr, &err), 1);
  EXPECT_NE(err.find("Unknown setting noSuchSetting"), std::string::npos);
  EXPECT_EQ(run({"set", "aiEnabled"}, nullptr, &err), 1);
  EXPECT_NE(err.find("usage"), std::string::npos);
  EXPECT_EQ(fileText(file_), before);
}

TEST_F(SettingsFixture, AcceptedValuesAreStoredAsTheirReadersReadThem) {
  struct Case {
    const char* key;
    const char* text;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"connect.mcpEnabled", "on", [&] { EXPECT_TRUE(ai::ConnectSettings::isEnabled(*defaults_)); }},
      {"enabledMeetingApps", " zoom, meet ", [&] { EXPECT_EQ(defaults_->text("enabledMeetingApps"), "zoom,meet"); }},
      {"videoExpiryDays", "30",
       [&] { EXPECT_EQ(sonvelt::VideoExpiryPreferences::currentOption(*defaults_), sonvelt::VideoExpiryOption::thirtyDays); }},
      {"windowPicker.timeoutSeconds", "40", [&] { EXPECT_EQ(ui::WindowPickerSettings::timeout(*defaults_), 40s); }},
      {"liveRecap.refreshSeconds", "30", [&] { EXPECT_EQ(ai::LiveRecapSettingsStore::load(*defaults_).refreshSeconds, 30.0); }},
      {"liveRecap.enabled", "true", [&] { EXPECT_TRUE(ai::LiveRecapSettingsStore::load(*defaults_).enabled); }},
      {"transcriptionProvider", "deepgram", [&] { EXPECT_EQ(defaults_->text("transcriptionProvider"), "deepgram"); }},
      {"GeminiSOCKSProxy", "[::1]:1080", [&] { EXPECT_EQ(defaults_->text("GeminiSOCKSProxy"), "[::1]:1080"); }},
      {"modelHubEndpoint", "http://127.0.0.1:8080", [&] { EXPECT_EQ(defaults_->text("modelHubEndpoint"), "http://127.0.0.1:8080"); }},
      {"ai.provider", "gemini",
       [&] {
         auto record = ai::AIConfig::fromJson(*defaults_->value(ai::AISettingsStore::configKey));
         ASSERT_TRUE(record);
         EXPECT_EQ(record->provider, ai::Provider::gemini);
       }},
      {"ai.openAIBaseURL", "http://127.0.0.1:8080/v1",
       [&] {
         auto record = ai::AIConfig::fromJson(*defaults_->value(ai::AISettingsStore::configKey));
         ASSERT_TRUE(record);
         EXPECT_EQ(record->openAIBaseURL, "http://127.0.0.1:8080/v1");
         EXPECT_EQ(record->provider, ai::Provider::gemini);  // the record keeps its other members
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string out;
    ASSERT_EQ(run({"set", c.key, c.text}, &out), 0);
    EXPECT_NE(out.find("Murmory is not running"), std::string::npos) << out;
    c.check();
    // What was stored is read back as stored.
    const auto* row = app::SettingsTable::find(c.key);
    EXPECT_TRUE(app::SettingsTable::isStored(*row, *defaults_));
  }
  // And every change reached the file, where the application reads it when it starts.
  platform::UserDefaults reread(file_);
  EXPECT_EQ(reread.text("enabledMeetingApps"), "zoom,meet");
  EXPECT_TRUE(ai::ConnectSettings::isEnabled(reread));

  ASSERT_EQ(run({"reset", "connect.mcpEnabled"}), 0);
  EXPECT_FALSE(defaults_->contains("connect.mcpEnabled"));
  std::string out;
  ASSERT_EQ(run({"get", "connect.mcpEnabled"}, &out), 0);
  EXPECT_EQ(out, "false\n");
}

TEST_F(SettingsFixture, AStoredValueOfAnotherTypeOrOutsideTheRowReadsAsTheDefault) {
  defaults_->setText("autoTranscribe", "perhaps");
  defaults_->setInteger("windowPicker.timeoutSeconds", 9000);
  defaults_->setText("windowSelectionMode", "sometimes");
  defaults_->setValue(ai::AISettingsStore::configKey, Json{{"provider", "nobody"}});
  for (const char* key : {"autoTranscribe", "windowPicker.timeoutSeconds", "windowSelectionMode", "ai.provider"}) {
    const auto* row = app::SettingsTable::find(key);
    EXPECT_EQ(app::SettingsTable::current(*row, *defaults_), row->defaultValue) << key;
    EXPECT_TRUE(app::SettingsTable::isStored(*row, *defaults_) || row->storage == app::SettingDefinition::Storage::aiConfig);
  }
  // A damaged AI record is started afresh around the one member set.
  ASSERT_EQ(run({"set", "ai.provider", "openai"}), 0);
  auto record = ai::AIConfig::fromJson(*defaults_->value(ai::AISettingsStore::configKey));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->provider, ai::Provider::openAICompatible);
}

// A value of another type written by hand reads as `settings set` reads its text (`0` once read
// as the default true where the user meant false), in the table and for the value's own readers
// alike; one that does not read is told, with its key, what the file holds (shortened) and what
// is used instead. A refused value of any length is quoted short.
TEST_F(SettingsFixture, AValueOfAnotherTypeWrittenByHandReadsAsItsTextOrIsTold) {
  defaults_->setInteger("autoRecordEnabled", 0);
  defaults_->setText("windowPicker.timeoutSeconds", "40");
  defaults_->setInteger("recordVideoEnabled", 7);
  const std::string huge(60'000, 'x');
  defaults_->setText("windowSelectionMode", huge);
  EXPECT_EQ(app::SettingsTable::current(*app::SettingsTable::find("autoRecordEnabled"), *defaults_), false);
  EXPECT_FALSE(ui::AutoRecordPreference::isEnabled(*defaults_));
  EXPECT_EQ(app::SettingsTable::current(*app::SettingsTable::find("windowPicker.timeoutSeconds"), *defaults_), 40);
  EXPECT_EQ(ui::WindowPickerSettings::timeout(*defaults_), 40s);
  const auto problems = app::SettingsTable::problems(*defaults_);
  ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], "recordVideoEnabled: the settings file holds 7, which is not true or false; the default false is used.");
  EXPECT_EQ(problems[1], "windowSelectionMode: the settings file holds \"" + std::string(59, 'x') +
                             "... (60002 bytes), which is not smart, alwaysAsk or auto; the default smart is used.");
  std::string err;
  EXPECT_EQ(run({"set", "windowSelectionMode", huge}, nullptr, &err), 1);
  EXPECT_LT(err.size(), 600u) << err.size();
  EXPECT_NE(err.find("(60000 bytes) is not allowed for windowSelectionMode"), std::string::npos) << err.substr(0, 300);
}

TEST_F(SettingsFixture, WithTheApplicationRunningTheCheckedValueGoesToItAndTheCommandWritesNothing) {
  const std::string before = fileText(file_);
  std::vector<std::string> asked;
  auto ask = [&](const std::string& line) -> std::optional<std::string> {
    asked.push_back(line);
    return asked.size() == 1 ? "ok connect.mcpEnabled = true" : "refused the settings file could not be written";
  };
  std::string out, err;
  EXPECT_EQ(run({"set", "connect.mcpEnabled", "yes"}, &out, &err, ask), 0);
  EXPECT_EQ(out, "connect.mcpEnabled = true\n");
  EXPECT_EQ(run({"reset", "enabledMeetingApps"}, &out, &err, ask), 1);
  EXPECT_EQ(err, "the settings file could not be written\n");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "settings set connect.mcpEnabled true");
  EXPECT_EQ(asked[1], "settings reset enabledMeetingApps");
  EXPECT_EQ(fileText(file_), before);
  // The application's side reads the same lines.
  auto set = app::ControlCommand::parse(asked[0]);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->kind, app::ControlCommand::Kind::settingsSet);
  EXPECT_EQ(set->argument, "connect.mcpEnabled");
  EXPECT_EQ(set->value, "true");
  auto reset = app::ControlCommand::parse(asked[1]);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->kind, app::ControlCommand::Kind::settingsReset);
  for (const char* bad : {"settings set connect.mcpEnabled", "settings set  true", "settings set k {", "settings reset a b"})
    EXPECT_FALSE(app::ControlCommand::parse(bad)) << bad;
}

TEST_F(SettingsFixture, TheListShowsEverySettingWithValueDefaultAndAllowedValues) {
  defaults_->setBoolean("recordVideoEnabled", true);
  std::string out;
  ASSERT_EQ(run({}, &out), 0);
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, app::SettingsTable::all().size());
  EXPECT_NE(out.find("recordVideoEnabled = true (default false; boolean: true or false)"), std::string::npos) << out;
  EXPECT_NE(out.find("windowSelectionMode = smart (default smart; choice: smart, alwaysAsk or auto)"), std::string::npos);
}

// The running application's side.
class SettingsControlTest : public SettingsFixture {
 protected:
  app::ShellReply change(const std::string& key, std::optional<Json> value) {
    auto future = asio::co_spawn(io_, control_.change(key, std::move(value)), asio::use_future);
    io_.run();
    io_.restart();
    return future.get();
  }
  asio::io_context io_;
  int transcriptionApplied_ = 0;
  app::SettingsControl control_{app::SettingsControl::Dependencies{
      defaults_.get(),
      [this]() -> asio::awaitable<void> {
        ++transcriptionApplied_;
        co_return;
      },
      {},
      {}}};
};

TEST_F(SettingsControlTest, StoresCheckedValuesAndPushesOnlyTranscriptionSettingsToTheEngine) {
  auto reply = change("transcriptionProvider", Json("deepgram"));
  EXPECT_TRUE(reply.accepted);
  EXPECT_EQ(reply.text, "transcriptionProvider = deepgram");
  EXPECT_EQ(transcriptionApplied_, 1);
  EXPECT_TRUE(change("autoTranscribe", Json(false)).accepted);
  EXPECT_EQ(transcriptionApplied_, 1);
  EXPECT_TRUE(change("transcriptionProvider", std::nullopt).accepted);
  EXPECT_FALSE(defaults_->contains("transcriptionProvider"));
  EXPECT_EQ(transcriptionApplied_, 2);

  // The socket's line is outside input: checked again, and nothing is written when refused.
  const std::string before = fileText(file_);
  reply = change("windowSelectionMode", Json("sometimes"));
  EXPECT_FALSE(reply.accepted);
  EXPECT_NE(reply.text.find("smart, alwaysAsk or auto"), std::string::npos) << reply.text;
  EXPECT_FALSE(change("autoTranscribe", Json("no")).accepted);
  EXPECT_FALSE(change("nothing", Json(1)).accepted);
  EXPECT_EQ(fileText(file_), before);
  EXPECT_EQ(transcriptionApplied_, 2);
}

TEST_F(SettingsControlTest, AFileThatCannotBeWrittenIsSaidAndLeftAsItWas) {
  defaults_->setBoolean("recordVideoEnabled", true);
  const std::string before = fileText(file_);
  // No file of this process may grow past a few bytes for a moment (permissions would not stop root).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto reply = change("recordVideoEnabled", Json(false));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(reply.accepted);
  EXPECT_NE(reply.text.find("could not be written"), std::string::npos) << reply.text;
  EXPECT_EQ(fileText(file_), before);
}

TEST(AIPreference, TheAIServiceHearsOfEachChangeOfTheSwitchOnce) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-aipref-"};
  platform::UserDefaults defaults(folder / "settings.json");
  asio::io_context io;
  int changes = 0;
  app::AIPreferenceObserver observer(defaults, io.get_executor(), [&] { ++changes; });
  auto settle = [&] {
    io.restart();
    io.run_for(20ms);
  };
  EXPECT_TRUE(observer.lastKnownAIEnabled());
  defaults.setBoolean("aiEnabled", false);
  settle();
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(observer.lastKnownAIEnabled());
  defaults.setBoolean("autoTranscribe", false);  // another setting
  defaults.setBoolean("aiEnabled", false);       // the same value again
  settle();
  EXPECT_EQ(changes, 1);
  defaults.remove("aiEnabled");  // absent counts as on
  settle();
  EXPECT_EQ(changes, 2);
  defaults.setText("aiEnabled", "sometimes");  // no yes or no: still on
  settle();
  EXPECT_EQ(changes, 2);
}

// The shell with its MCP server: the AI Apps switch starts and stops it at once.
TEST(SettingsInTheShell, TheAIAppsSwitchStartsAndStopsTheMCPServerAtOnce) {
  support::TempFolder folder{fs::temp_directory_path(), "murmory-shellset-"};
  fs::create_directories(folder / "run");
  fs::create_directories(folder / "mcp");
  fs::permissions(folder / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(folder / "mcp", fs::perms::owner_all, fs::perm_options::replace);
  support::ScopedEnv socketDir(std::string(ai::ConnectSettings::socketDirEnvironmentKey), (folder / "mcp").string());
  platform::UserDefaults defaults(folder / "settings.json");
  asio::io_context io;
  app::ApplicationShell::Options options;
  options.documents = folder / "Documents";
  options.socketPath = folder / "run" / "control.sock";
  options.temporaryFolder = folder / "tmp";
  options.meetingDetection = false;
  options.intents = false;
  options.checkPermissions = false;
  options.defaults = &defaults;
  const fs::path databaseFile = folder / "library.db";
  options.openDatabase = [databaseFile] { return std::make_shared<db::DatabaseManager>(databaseFile); };
  bool terminated = false;
  options.terminate = [&] { terminated = true; };
  auto shell = app::ApplicationShell::create(io.get_executor(), std::move(options));
  shell->applicationDidFinishLaunching();
  auto runUntil = [&](auto done) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(10ms);
    }
    return done();
  };
  ASSERT_TRUE(runUntil([&] { return shell->launchTaskFinished(); }));
  EXPECT_NE(shell->statusText().find("mcp=off"), std::string::npos);
  const fs::path socket = folder / "mcp" / ai::ConnectSettings::socketFileName;
  EXPECT_FALSE(fs::exists(socket));

  std::optional<app::ShellReply> reply;
  shell->handleControl(*app::ControlCommand::parse("settings set connect.mcpEnabled true"),
                       [&](app::ShellReply r) { reply = r; });
  ASSERT_TRUE(runUntil([&] { return reply.has_value() && shell->statusText().find("mcp=listening") != std::string::npos; }))
      << shell->statusText();
  EXPECT_TRUE(reply->accepted);
  EXPECT_EQ(reply->text, "connect.mcpEnabled = true");
  EXPECT_TRUE(fs::exists(socket));

  reply.reset();
  shell->handleControl(*app::ControlCommand::parse("settings reset connect.mcpEnabled"), [&](app::ShellReply r) { reply = r; });
  ASSERT_TRUE(runUntil([&] { return reply.has_value() && shell->statusText().find("mcp=off") != std::string::npos; }))
      << shell->statusText();
  EXPECT_EQ(reply->text, "connect.mcpEnabled = false");
  EXPECT_TRUE(support::eventually([&] { return !fs::exists(socket); }));

  shell->handleControl({app::ControlCommand::Kind::quit, {}}, [](app::ShellReply) {});
  EXPECT_TRUE(runUntil([&] { return terminated; }));
}

}  // namespace
