// Video search in the application: the status field folded from the service's events, the service's
// events as the application's, the live adapter over the real service and the shell composing it
// before startup recovery.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "App/ApplicationShell.h"
#include "App/Processing/FrameSearchBackground.h"
#include "App/Processing/LiveFrameSearchService.h"
#include "App/SearchCommand.h"
#include "Database/RecordingRecords.h"
#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"
#include "Intelligence/FrameSearch/FrameSearchModelInstaller.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/Sha256.h"
#include "Platform/Concurrency.h"
#include "Platform/FakePowerState.h"
#include "UI/ProcessingTracker.h"
#include "support/CallLog.h"
#include "support/Eventually.h"
#include "support/MadeVideos.h"
#include "support/MainLoop.h"
#include "support/MemoryStreams.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace murmory::app {
namespace {

using Kind = FrameSearchEvent::Kind;

FrameSearchEvent event(Kind kind, std::int64_t id = 0) {
  FrameSearchEvent e;
  e.kind = kind;
  e.recordingId = id;
  return e;
}

TEST(FrameIndexField, ShowsTheRunningJobThenAPauseThenTheSwitchWithTheQueue) {
  ui::FrameSearchStatus status;
  EXPECT_EQ(frameIndexField(status, true), "");
  status.apply(event(Kind::queueChanged));
  EXPECT_EQ(frameIndexField(status, true), "");
  status.apply(event(Kind::serviceStarted));
  EXPECT_EQ(frameIndexField(status, true), "frame-index=idle");
  EXPECT_EQ(frameIndexField(status, false), "frame-index=off");
  status.apply(event(Kind::jobStarted, 7));
  EXPECT_EQ(frameIndexField(status, true), "frame-index=indexing-7-0%");
  status.apply(FrameSearchEvent::jobProgress(7, 0.379));
  status.apply(FrameSearchEvent::jobProgress(8, 0.9));  // not the running job's
  status.apply(FrameSearchEvent::queueChanged(3));
  EXPECT_EQ(frameIndexField(status, false), "frame-index=indexing-7-37%,waiting-3");
  status.apply(FrameSearchEvent::pauseChanged(FrameIndexPauseReason::lowPowerMode));
  EXPECT_EQ(frameIndexField(status, true), "frame-index=indexing-7-37%,waiting-3");
  status.apply(event(Kind::jobEnded, 8));
  EXPECT_EQ(frameIndexField(status, true), "frame-index=indexing-7-37%,waiting-3");
  status.apply(event(Kind::jobEnded, 7));
  EXPECT_EQ(frameIndexField(status, true), "frame-index=paused-lowPowerMode,waiting-3");
  status.apply(FrameSearchEvent::pauseChanged(std::nullopt));
  status.apply(FrameSearchEvent::queueChanged(0));
  EXPECT_EQ(frameIndexField(status, true), "frame-index=idle");
  EXPECT_EQ(frameIndexField(status, false), "frame-index=off");
}

TEST(LiveFrameSearchService, StartsFollowsTheSettingAndStops) {
  support::TempFolder folder;
  platform::UserDefaults defaults(folder.path() / "settings.json");
  auto database = std::make_shared<db::DatabaseManager>(folder.path() / "library.db");
  auto live = LiveFrameSearchService::live(database, folder.path() / "Recordings", defaults);
  live->setPauseCondition(FrameIndexPauseReason::recording, true);  // before start too
  live->start();
  EXPECT_TRUE(live->service()->isRunning());
  auto first = live->events()->tryReceive();
  ASSERT_TRUE(support::eventually([&] {
    if (!first) first = live->events()->tryReceive();
    return first.has_value();
  }));
  EXPECT_EQ(first->kind, Kind::pauseChanged);
  EXPECT_TRUE(live->service()->isAutoIndexing());
  defaults.setBoolean(ai::FrameSearchSettings::enabledKey, false);
  EXPECT_TRUE(support::eventually([&] { return !live->service()->isAutoIndexing(); }));
  defaults.setInteger(ai::FrameSearchSettings::enabledKey, 1);
  EXPECT_TRUE(support::eventually([&] { return live->service()->isAutoIndexing(); }));
  live->prepareForTermination();
  EXPECT_FALSE(live->service()->isRunning());
  // No longer followed once stopped.
  defaults.setBoolean(ai::FrameSearchSettings::enabledKey, false);
  EXPECT_TRUE(live->service()->isAutoIndexing());
  live.reset();
}

// The bridge makes its calls from the worker pool, the pool the service works on.
TEST(LiveFrameSearchService, CallsFromTheWorkerPoolReturn) {
  support::TempFolder folder;
  platform::UserDefaults defaults(folder.path() / "settings.json");
  auto database = std::make_shared<db::DatabaseManager>(folder.path() / "library.db");
  const auto recordings = folder.path() / "Recordings";
  fs::create_directories(recordings);
  const auto id = database->saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000)), 60,
                                          recordings / "Review.mov", 5, std::nullopt, std::nullopt, std::nullopt, false);
  auto live = LiveFrameSearchService::live(database, recordings, defaults);
  live->start();
  std::promise<void> returned;
  auto done = returned.get_future();
  asio::post(platform::workerPool(), [&] {
    live->recordingSaved(id);
    live->setPauseCondition(FrameIndexPauseReason::recording, true);
    live->recordingDeleted(id);
    returned.set_value();
  });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  live->prepareForTermination();
}

// The embedders get the installed model only once its files hashed to their digests; a complete
// install whose bytes are wrong is "damaged" and gives no model.
TEST(LiveFrameSearchService, TheModelFolderIsUsedOnlyWhenItsFilesMatchTheirDigests) {
  support::TempFolder folder;
  platform::UserDefaults defaults(folder.path() / "settings.json");
  auto database = std::make_shared<db::DatabaseManager>(folder.path() / "library.db");
  const auto data = folder.path() / "data";
  ai::FrameSearchModelInstaller::Dependencies dependencies;
  dependencies.catalog.version = "tiny-v1";
  dependencies.catalog.baseURLs = {"https://models.example/"};
  dependencies.catalog.files = {{"a.gguf", 4, platform::Sha256::hex("abcd")}};
  dependencies.catalog.dimension = 16;
  dependencies.catalog.repository = "test/tiny";
  dependencies.catalog.revision = "0123";
  dependencies.dataFolder = data;
  dependencies.root = data / "Murmory" / "Models" / "frame-search";
  auto installer = ai::FrameSearchModelInstaller::create(platform::workerPool().get_executor(), dependencies);
  const auto installed = installer->installedFolder();
  fs::create_directories(installed);
  auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
  write(installed / "a.gguf", "abcx");  // the right size, the wrong bytes
  write(installed / ".installed.json", ai::FrameSearchModelInstaller::InstalledMarker{"tiny-v1", 4, {"a.gguf"}}.encode());
  platform::writeModelManifest(installed, {"test/tiny", "0123", "0123", {{"a.gguf", 4, platform::Sha256::hex("abcd"), std::nullopt}}});
  ASSERT_EQ(installer->installedDirectory(), installed);

  auto live = LiveFrameSearchService::live(database, folder.path() / "Recordings", defaults, installer);
  live->start();
  EXPECT_TRUE(support::eventually([&] { return live->isModelDamaged(); }));
  EXPECT_EQ(live->service()->embedders()->currentModelID(), std::nullopt);
  // Mended, the same folder is used.
  write(installed / "a.gguf", "abcd");
  EXPECT_EQ(live->service()->embedders()->currentModelID(), "eg2-mlx:tiny-v1:t70");
  EXPECT_FALSE(live->isModelDamaged());
  live->prepareForTermination();
  ai::FrameSearchEnvironment::setService(std::make_shared<ai::UnavailableFrameSearchService>());
}

// A service that records what it is told and sends what the test gives it.
class RecordingFrameSearch final : public FrameSearchService, public murmory::testing::CallLog {
 public:
  std::shared_ptr<platform::EventChannel<FrameSearchEvent>> channel = std::make_shared<platform::EventChannel<FrameSearchEvent>>();
  std::shared_ptr<platform::EventChannel<FrameSearchEvent>> events() override { return channel; }
  void start() override {
    add("start");
    channel->send(FrameSearchEvent::modelStateChanged(ai::FrameSearchModelState::installed(5)));
    channel->send(event(Kind::serviceStarted));
  }
  bool isModelDamaged() const override { return damaged; }
  std::atomic<bool> damaged{false};
  void recordingSaved(std::int64_t id) override { add("saved " + std::to_string(id)); }
  void recordingDeleted(std::int64_t id) override { add("deleted " + std::to_string(id)); }
  void videoDeleted(std::int64_t id) override { add("videoDeleted " + std::to_string(id)); }
  void setPauseCondition(FrameIndexPauseReason reason, bool active) override {
    add(std::string(ai::rawValue(reason)) + (active ? " on" : " off"));
  }
  void prepareForTermination() override { add("stop"); }
};

class ShellFrameSearch : public ::testing::Test {
 protected:
  ShellFrameSearch() : folder_(fs::temp_directory_path(), "murmory-shell-frames-") {
    fs::create_directories(folder_ / "run");
    fs::permissions(folder_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "settings.json");
    database_ = std::make_shared<db::DatabaseManager>(folder_ / "library.db");
  }
  ~ShellFrameSearch() override {
    if (!shell_) return;
    shell_->termination().applicationShouldTerminate();
    support::runMainUntil([&] { return terminated_; });
  }

  ApplicationShell::Options options() {
    ApplicationShell::Options o;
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
    o.powerState = std::make_shared<platform::FakePowerState>();
    o.tracker = &tracker_;
    o.voiceModelsReady = [] { return false; };
    o.terminate = [this] { terminated_ = true; };
    o.composeFrameSearch = [this](std::shared_ptr<db::DatabaseManager> database, const fs::path& recordings) {
      composedWith_ = {database, recordings};
      return service_;
    };
    return o;
  }

  std::string status() {
    std::string text;
    support::runOnMain([&]() -> asio::awaitable<void> {
      text = shell_->statusText();
      co_return;
    });
    return text;
  }

  support::TempFolder folder_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<db::DatabaseManager> database_;
  ui::ProcessingTracker tracker_;
  bool terminated_ = false;
  std::shared_ptr<RecordingFrameSearch> service_ = std::make_shared<RecordingFrameSearch>();
  std::pair<std::shared_ptr<db::DatabaseManager>, fs::path> composedWith_;
  std::shared_ptr<ApplicationShell> shell_;
};

TEST_F(ShellFrameSearch, TheServiceStartsBeforeRecoverySoTheRecordingsItImportsAreIndexed) {
  const fs::path recordings = folder_ / "Documents" / "Murmory" / "Recordings";
  fs::create_directories(recordings);
  ASSERT_TRUE(support::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", (recordings / "Standup_2026-12-17T10-00-00Z.mov").string()}));
  shell_ = ApplicationShell::create(platform::mainContext().get_executor(), options());
  shell_->applicationDidFinishLaunching();
  EXPECT_NE(status().find(" frame-search=on"), std::string::npos);
  ASSERT_TRUE(support::runMainUntil([&] { return shell_->launchTaskFinished(); }, 20s));
  EXPECT_EQ(composedWith_.first, database_);
  EXPECT_EQ(composedWith_.second, shell_->outputDirectory());
  const auto ids = database_->existingRecordingIds();
  ASSERT_EQ(ids.size(), 1u);
  const std::string saved = "saved " + std::to_string(*ids.begin());
  ASSERT_TRUE(support::runMainUntil([&] { return service_->has(saved); }, 10s)) << ::testing::PrintToString(service_->all());
  // Pause conditions may come first; the import's notice only once the service runs.
  const auto calls = service_->all();
  const auto started = std::find(calls.begin(), calls.end(), "start");
  EXPECT_LT(started, std::find(calls.begin(), calls.end(), saved)) << ::testing::PrintToString(calls);
  ASSERT_TRUE(support::runMainUntil(
      [&] { return status().find(" frame-search=on search-model=installed frame-index=idle") != std::string::npos; }, 10s))
      << status();
  service_->damaged = true;
  EXPECT_NE(status().find(" search-model=damaged "), std::string::npos) << status();
  defaults_->setBoolean(ai::FrameSearchSettings::enabledKey, false);
  EXPECT_NE(status().find(" frame-index=off"), std::string::npos);
  // Quitting gives the service its stop.
  shell_->termination().applicationShouldTerminate();
  ASSERT_TRUE(support::runMainUntil([&] { return terminated_; }, 20s));
  EXPECT_TRUE(service_->has("stop"));
}

// The verbs reach the process's service through the control socket's handler.
class IndexingServing final : public ai::UnavailableFrameSearchService {
 public:
  asio::awaitable<ai::FrameIndexStatus> indexStatus(std::int64_t) override {
    co_return ai::FrameIndexStatus::ready({});
  }
  asio::awaitable<void> indexNow(std::int64_t id, bool) override {
    asked = id;
    co_return;
  }
  std::atomic<std::int64_t> asked{0};
};

TEST_F(ShellFrameSearch, TheVerbsReachTheVideoSearchService) {
  auto o = options();
  auto serving = std::make_shared<IndexingServing>();
  o.frameSearchService = [serving] { return serving; };
  shell_ = ApplicationShell::create(platform::mainContext().get_executor(), std::move(o));
  shell_->applicationDidFinishLaunching();
  ASSERT_TRUE(support::runMainUntil([&] { return shell_->launchTaskFinished(); }, 20s));
  const auto id = database_->saveRecording("Review", std::chrono::system_clock::now(), 60.0, folder_ / "review.m4a", 1000,
                                           std::nullopt, std::nullopt, std::nullopt, false);
  const std::string line = "index frames " + std::to_string(id);
  std::optional<ShellReply> reply;
  shell_->handleControl(*ControlCommand::parse(line), [&](ShellReply r) { reply = r; });
  ASSERT_TRUE(support::runMainUntil([&] { return reply.has_value(); }, 10s));
  EXPECT_TRUE(reply->accepted);
  EXPECT_EQ(reply->text, "frame-index-" + std::to_string(id) + "=ready-text-only-model-not-installed");
  EXPECT_EQ(serving->asked, id);
  // A recording the library doesn't hold is named back, and the service is not asked.
  reply.reset();
  shell_->handleControl(*ControlCommand::parse("index frames " + std::to_string(id + 30)), [&](ShellReply r) { reply = r; });
  ASSERT_TRUE(support::runMainUntil([&] { return reply.has_value(); }, 10s));
  EXPECT_FALSE(reply->accepted);
  EXPECT_EQ(reply->text, "No recording " + std::to_string(id + 30) + ".");
  EXPECT_EQ(serving->asked, id);
  reply.reset();
  shell_->handleControl(*ControlCommand::parse("search-model status"), [&](ShellReply r) { reply = r; });
  ASSERT_TRUE(support::runMainUntil([&] { return reply.has_value(); }, 10s));
  EXPECT_EQ(reply->text.rfind("search-model=unavailable size=", 0), 0u) << reply->text;
}

// `murmory search` asks the running application, whose video search adds the frames that look
// like the words once the visual model is installed.
class LookingServing final : public ai::UnavailableFrameSearchService {
 public:
  std::atomic<bool> installed{true};
  asio::awaitable<ai::FrameSearchModelState> modelState() override {
    co_return installed ? ai::FrameSearchModelState::installed(865'000'000)
                        : ai::FrameSearchModelState::notInstalled(865'000'000);
  }
  asio::awaitable<ai::FrameSearchResponse> search(std::string query, std::int64_t recordingId, int) override {
    ai::FrameSearchResponse response{query, {}, false, ai::FrameSearchMode::textAndVisual};
    ai::FrameSearchResult frame;
    frame.recordingId = recordingId;
    frame.timeMs = 41'500;
    frame.endTimeMs = 44'000;
    frame.reason = {ai::FrameMatchReason::Kind::onScreenTextAndVisual, ai::FrameTextSnippet::parse("Q3 \xEE\x80\x80" "budget\xEE\x80\x81 chart")};
    frame.score = 0.9;
    response.results.push_back(frame);
    co_return response;
  }
};

TEST_F(ShellFrameSearch, SearchAsksTheApplicationWhoseVideoSearchAddsFramesByTheirLook) {
  const auto id = database_->saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000)), 60,
                                           folder_ / "review.m4a", 5, std::nullopt, std::nullopt, std::nullopt, false);
  db::TranscriptSegment said;
  said.startTime = 12;
  said.endTime = 15;
  said.text = "the quarterly budget review";
  said.speaker = "Ann";
  database_->saveTranscript(id, said.text, std::nullopt, 1.0, {said});
  auto o = options();
  auto serving = std::make_shared<LookingServing>();
  o.frameSearchService = [serving] { return serving; };
  const auto socket = o.socketPath;
  shell_ = ApplicationShell::create(platform::mainContext().get_executor(), std::move(o));
  shell_->applicationDidFinishLaunching();
  ASSERT_TRUE(support::runMainUntil([&] { return shell_->launchTaskFinished(); }, 20s));

  std::atomic<int> asked{0};
  const ControlRequest throughSocket = [&](const std::string& line) {
    ++asked;
    return sendControlRequest(socket, line, 20s);
  };
  // The command blocks on the socket while the main loop answers it.
  auto search = [&](std::vector<std::string> words, const ControlRequest& ask) {
    support::MemoryStreams streams;
    std::atomic<bool> done{false};
    int status = -1;
    std::thread command([&] {
      status = runSearchCommand(words, streams.out(), streams.err(), database_, ask);
      done = true;
    });
    support::runMainUntil([&] { return done.load(); }, 30s);
    command.join();
    EXPECT_EQ(status, 0) << streams.errText();
    return streams.outText();
  };
  const std::string link = "murmory://recording/" + std::to_string(id);
  const std::string saidLine = "t=12 transcript recording " + std::to_string(id) +
                               " (Ann): the quarterly [budget] review  " + link + "?t=12\n";
  const std::string frameLine = "t=41 frame recording " + std::to_string(id) + ": Q3 [budget] chart  " + link + "?t=41\n";

  const auto withLook = search({"budget"}, throughSocket);
  EXPECT_EQ(asked, 1);
  EXPECT_NE(withLook.find(saidLine), std::string::npos) << withLook;
  EXPECT_NE(withLook.find(frameLine), std::string::npos) << withLook;
  EXPECT_EQ(withLook.size(), saidLine.size() + frameLine.size()) << withLook;
  const auto json = nlohmann::json::parse(search({"--json", "budget"}, throughSocket));
  ASSERT_EQ(json["moments"].size(), 2u) << json.dump();
  std::set<std::string> sources;
  for (const auto& moment : json["moments"]) sources.insert(moment["source"].get<std::string>());
  EXPECT_EQ(sources, (std::set<std::string>{"frame", "transcript"}));

  // Without the model, the words alone: what the command finds by itself, for any bytes it is given.
  serving->installed = false;
  const ControlRequest noApplication = [](const std::string&) { return std::nullopt; };
  for (const std::vector<std::string>& words : {std::vector<std::string>{"budget"}, {"--json", "budget"},
                                                {"budget\xFF\n\"}", "review"}, {"\xE2\x80\xAE"}}) {
    const auto own = search(words, noApplication);
    EXPECT_EQ(search(words, throughSocket), own) << words[0];
  }
  EXPECT_EQ(search({"budget"}, throughSocket), saidLine);
  // An application that refuses (still starting, say) leaves the search to the command.
  const ControlRequest refusing = [](const std::string&) { return std::string("refused Murmory is still starting"); };
  EXPECT_EQ(search({"budget"}, refusing), saidLine);
}

TEST_F(ShellFrameSearch, WithoutAServiceFrameSearchIsNotBuilt) {
  auto o = options();
  o.composeFrameSearch = nullptr;
  shell_ = ApplicationShell::create(platform::mainContext().get_executor(), std::move(o));
  shell_->applicationDidFinishLaunching();
  ASSERT_TRUE(support::runMainUntil([&] { return shell_->launchTaskFinished(); }, 20s));
  EXPECT_NE(status().find(" frame-search=not-built"), std::string::npos);
  EXPECT_EQ(status().find("frame-index="), std::string::npos);
}

}  // namespace
}  // namespace murmory::app
