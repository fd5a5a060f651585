// The running application's video-search verbs: `search-model` and `index frames` as operations of
// the process's service, the automatic switch as its setting, the model's word in the status, and
// the download coordinator turning the UI's request into one download.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/ControlSocket.h"
#include "App/FrameSearchControl.h"
#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"
#include "Intelligence/FrameSearch/FrameSearchService.h"
#include "Platform/Concurrency.h"
#include "UI/FrameSearchModelDownloadCoordinator.h"
#include "support/CallLog.h"
#include "support/Eventually.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
namespace support = murmory::testing;

namespace murmory::app {
namespace {

using State = ai::FrameSearchModelState;

// A service that records the operations asked of it; `running` false answers as a service that
// has not started.
class RecordingServing final : public ai::UnavailableFrameSearchService, public support::CallLog {
 public:
  std::atomic<bool> running{true};
  State state = State::notInstalled(865'000'000);
  bool removeFails = false;
  std::atomic<bool> holdDownload{false};

  asio::awaitable<ai::FrameIndexStatus> indexStatus(std::int64_t id) override {
    if (!running) co_return co_await UnavailableFrameSearchService::indexStatus(id);
    co_return ai::FrameIndexStatus::queued(std::nullopt);
  }
  asio::awaitable<void> indexNow(std::int64_t id, bool allow) override { co_return add("indexNow " + std::to_string(id) + (allow ? " icloud" : "")); }
  asio::awaitable<void> cancelIndexing(std::int64_t id) override { co_return add("cancel " + std::to_string(id)); }
  asio::awaitable<void> reindex(std::int64_t id) override { co_return add("reindex " + std::to_string(id)); }
  asio::awaitable<void> indexAllLocalRecordings() override { co_return add("all"); }
  asio::awaitable<void> reindexAll() override { co_return add("rebuildAll"); }
  asio::awaitable<State> modelState() override {
    if (!running) co_return co_await UnavailableFrameSearchService::modelState();
    co_return state;
  }
  asio::awaitable<void> downloadModel(bool metered) override {
    add(std::string("download") + (metered ? " metered" : ""));
    while (holdDownload) co_await platform::sleepFor(1ms);
  }
  asio::awaitable<void> cancelModelDownload() override {
    add("cancelDownload");
    state = State::paused(10, 865'000'000, ai::FrameModelDownloadPause::cancelled);
    co_return;
  }
  asio::awaitable<void> removeModel() override {
    add("remove");
    if (removeFails) throw std::runtime_error("the disk refused");
    state = State::notInstalled(865'000'000);
    co_return;
  }

};

class FrameSearchVerbs : public ::testing::Test {
 protected:
  FrameSearchVerbs() : defaults_(folder_.path() / "settings.json") {
    FrameSearchControl::Dependencies d;
    d.startingWait = 2s;
    d.service = [service = service_] { return std::static_pointer_cast<ai::FrameSearchServing>(service); };
    d.center = &center_;
    d.defaults = &defaults_;
    d.isModelDamaged = [this] { return damaged_.load(); };
    d.modelSize = "865 MB";
    d.holdsRecording = [](std::int64_t id) -> asio::awaitable<bool> { co_return id != 404; };
    control_ = std::make_unique<FrameSearchControl>(std::move(d));
  }

  ShellReply ask(const std::string& line) {
    auto command = ControlCommand::parse(line);
    EXPECT_TRUE(command) << line;
    ShellReply reply = ShellReply::refused("not parsed");
    if (!command) return reply;
    support::runOnMain([&]() -> asio::awaitable<void> { reply = co_await control_->handle(*command); });
    return reply;
  }

  support::TempFolder folder_;
  platform::UserDefaults defaults_;
  platform::NotificationCenter center_{platform::mainContext().get_executor()};
  std::shared_ptr<RecordingServing> service_ = std::make_shared<RecordingServing>();
  std::atomic<bool> damaged_{false};
  std::unique_ptr<FrameSearchControl> control_;
};

TEST(FrameSearchVerbLines, NameTheirVerbAndRecording) {
  struct Case {
    const char* line;
    ControlCommand::Kind kind;
    const char* argument;
    std::int64_t recordingId;
  } known[] = {
      {"search-model status", ControlCommand::Kind::frameSearchModel, "status", 0},
      {"search-model install", ControlCommand::Kind::frameSearchModel, "install", 0},
      {"search-model install --metered", ControlCommand::Kind::frameSearchModel, "install --metered", 0},
      {"search-model cancel", ControlCommand::Kind::frameSearchModel, "cancel", 0},
      {"search-model remove", ControlCommand::Kind::frameSearchModel, "remove", 0},
      {"index frames 12", ControlCommand::Kind::indexFrames, "index", 12},
      {"index frames cancel 12", ControlCommand::Kind::indexFrames, "cancel", 12},
      {"index frames rebuild 9007199254740993", ControlCommand::Kind::indexFrames, "rebuild", 9007199254740993},
      {"index frames all", ControlCommand::Kind::indexFrames, "all", 0},
      {"index frames rebuild-all", ControlCommand::Kind::indexFrames, "rebuild-all", 0},
      {"index frames auto on", ControlCommand::Kind::indexFrames, "auto on", 0},
      {"index frames auto off", ControlCommand::Kind::indexFrames, "auto off", 0},
  };
  for (const auto& c : known) {
    auto command = ControlCommand::parse(c.line);
    ASSERT_TRUE(command) << c.line;
    EXPECT_EQ(command->kind, c.kind) << c.line;
    EXPECT_EQ(command->argument, c.argument) << c.line;
    EXPECT_EQ(command->recordingId, c.recordingId) << c.line;
  }
  for (const char* bad : {"search-model", "search-model install --cellular", "search-model status now", "index frames",
                          "index frames 0", "index frames -3", "index frames +3", "index frames 3x", "index frames cancel",
                          "index frames rebuild 4 5", "index frames auto", "index frames auto maybe",
                          "index frames 99999999999999999999", "index frames all now"}) {
    EXPECT_FALSE(ControlCommand::parse(bad)) << bad;
  }
  EXPECT_EQ(ControlCommand::requestLine({"index", "frames", "auto", "off"}), "index frames auto off");
}

TEST_F(FrameSearchVerbs, ModelVerbsReachTheServiceAndAnswerWithItsState) {
  auto reply = ask("search-model status");
  EXPECT_TRUE(reply.accepted);
  EXPECT_EQ(reply.text, "search-model=not-installed size=865 MB");

  std::vector<platform::Notification> requests;
  auto observer = center_.addObserver(std::string(ai::frameSearchModelDownloadRequested),
                                      [&](const platform::Notification& n) { requests.push_back(n); });
  EXPECT_TRUE(ask("search-model install --metered").accepted);
  EXPECT_TRUE(ask("search-model install").accepted);
  ASSERT_TRUE(support::runMainUntil([&] { return requests.size() == 2; }, 10s));
  EXPECT_EQ(requests[0].boolean(ui::FrameSearchModelDownloadCoordinator::allowsExpensiveNetworkKey), true);
  EXPECT_EQ(requests[1].boolean(ui::FrameSearchModelDownloadCoordinator::allowsExpensiveNetworkKey), false);

  EXPECT_EQ(ask("search-model cancel").text, "search-model=paused-cancelled-0% size=865 MB");
  service_->state = State::installed(865'000'000);
  damaged_ = true;
  EXPECT_EQ(ask("search-model status").text, "search-model=damaged size=865 MB");
  damaged_ = false;
  EXPECT_EQ(ask("search-model remove").text, "search-model=not-installed size=865 MB");
  service_->removeFails = true;
  reply = ask("search-model remove");
  EXPECT_FALSE(reply.accepted);
  EXPECT_EQ(reply.text, "the visual search model couldn't be removed: the disk refused");
  EXPECT_EQ(service_->all(), (std::vector<std::string>{"cancelDownload", "remove", "remove"}));

  // A model that cannot be downloaded (no catalog) is said, not requested.
  requests.clear();
  service_->state = State::unavailable();
  reply = ask("search-model install");
  EXPECT_FALSE(reply.accepted);
  EXPECT_FALSE(support::runMainUntil([&] { return !requests.empty(); }, 100ms));
}

// Right after a launch the service has not started and the model's state reads as unavailable:
// an install then waits for the service instead of answering that the model can't be downloaded,
// and says the service still starts when it does not start in time.
TEST_F(FrameSearchVerbs, AnInstallAskedBeforeTheServiceStartedWaitsForIt) {
  std::vector<platform::Notification> requests;
  auto observer = center_.addObserver(std::string(ai::frameSearchModelDownloadRequested),
                                      [&](const platform::Notification& n) { requests.push_back(n); });
  service_->running = false;
  std::thread starting([this] {
    std::this_thread::sleep_for(300ms);
    service_->running = true;
  });
  const auto reply = ask("search-model install");
  starting.join();
  EXPECT_TRUE(reply.accepted) << reply.text;
  EXPECT_TRUE(support::runMainUntil([&] { return requests.size() == 1; }, 10s));

  service_->running = false;
  const auto late = ask("search-model install");
  EXPECT_FALSE(late.accepted);
  EXPECT_EQ(late.text, "video search is still starting; try again in a moment");
  EXPECT_FALSE(support::runMainUntil([&] { return requests.size() > 1; }, 100ms));
}

TEST_F(FrameSearchVerbs, IndexVerbsAreTheServicesRequestsAndAutoIsTheSetting) {
  EXPECT_EQ(ask("index frames 12").text, "frame-index-12=queued");
  // The service still shows the work it was asked to stop: the answer says it stops, not what
  // reads like a start.
  EXPECT_EQ(ask("index frames cancel 12").text, "frame-index-12=stopping");
  EXPECT_EQ(ask("index frames rebuild 12").text, "frame-index-12=queued");
  EXPECT_TRUE(ask("index frames all").accepted);
  EXPECT_TRUE(ask("index frames rebuild-all").accepted);
  EXPECT_EQ(service_->all(), (std::vector<std::string>{"indexNow 12", "cancel 12", "reindex 12", "all", "rebuildAll"}));

  EXPECT_EQ(ask("index frames auto off").text, "automatic video indexing off");
  EXPECT_FALSE(ai::FrameSearchSettings::isEnabled(defaults_));
  EXPECT_TRUE(ask("index frames auto on").accepted);
  EXPECT_TRUE(ai::FrameSearchSettings::isEnabled(defaults_));

  // A recording the library doesn't hold is named, and nothing is asked of the service for it.
  for (const char* line : {"index frames 404", "index frames cancel 404", "index frames rebuild 404"}) {
    auto reply = ask(line);
    EXPECT_FALSE(reply.accepted) << line;
    EXPECT_EQ(reply.text, "No recording 404.") << line;
  }
  EXPECT_EQ(service_->all().size(), 5u);

  // Before the service runs nothing is asked of it, and the user hears why.
  service_->running = false;
  for (const char* line : {"index frames 12", "index frames all", "index frames rebuild-all"}) {
    auto reply = ask(line);
    EXPECT_FALSE(reply.accepted) << line;
    EXPECT_EQ(reply.text, "video search is still starting") << line;
  }
  EXPECT_EQ(service_->all().size(), 5u);
}

TEST(FrameSearchModelWord, DamagedOnlyForAnInstalledModel) {
  EXPECT_EQ(FrameSearchControl::modelWord(State::installed(5), true), "damaged");
  EXPECT_EQ(FrameSearchControl::modelWord(State::installed(5), false), "installed");
  EXPECT_EQ(FrameSearchControl::modelWord(State::downloading(1, 4), true), "downloading-25%");
  EXPECT_EQ(FrameSearchControl::modelWord(State::paused(2, 4, ai::FrameModelDownloadPause::interrupted), false),
            "paused-interrupted-50%");
}

TEST(FrameSearchModelDownloadCoordinator, OneRequestedDownloadAtATime) {
  platform::NotificationCenter center(platform::workerPool().get_executor());
  auto service = std::make_shared<RecordingServing>();
  service->holdDownload = true;
  ui::FrameSearchModelDownloadCoordinator coordinator(center, platform::workerPool().get_executor(),
                                                      [service] { return service; });
  const std::string name(ai::frameSearchModelDownloadRequested);
  center.post(name);  // not listening yet
  coordinator.start();
  coordinator.start();
  center.post(name, {{ui::FrameSearchModelDownloadCoordinator::allowsExpensiveNetworkKey, true}});
  ASSERT_TRUE(support::eventually([&] { return service->all().size() == 1; }));
  center.post(name);  // while one runs: dropped
  EXPECT_TRUE(coordinator.isDownloading());
  service->holdDownload = false;
  ASSERT_TRUE(support::eventually([&] { return !coordinator.isDownloading(); }));
  center.post(name);
  ASSERT_TRUE(support::eventually([&] { return service->all().size() == 2; }));
  EXPECT_EQ(service->all(), (std::vector<std::string>{"download metered", "download"}));
  ASSERT_TRUE(support::eventually([&] { return !coordinator.isDownloading(); }));
  coordinator.stop();
  center.post(name);
  EXPECT_FALSE(support::eventually([&] { return service->all().size() > 2; }, 100ms));
}

}  // namespace
}  // namespace murmory::app
