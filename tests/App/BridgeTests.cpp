// The slides and frame search bridges against fakes of the services they drive.
#include <atomic>

#include "App/Processing/FrameSearchAppBridge.h"
#include "App/Processing/ProcessingQueue.h"
#include "App/Processing/SlidesAppBridge.h"
#include "Database/RecordingFileNames.h"
#include "ProcessingTestSupport.h"
#include "UI/ProcessingNotifications.h"
#include "support/CallLog.h"

namespace murmory::app::testing {
namespace {

namespace names = ui::notifications;

class FakeSlides : public ui::SlidesExtractionService, public murmory::testing::CallLog {
 public:
  void start() override { add("start"); }
  void extract(std::int64_t id, bool force) override { add("extract " + std::to_string(id) + (force ? " force" : "")); }
  void forget(std::int64_t id) override { add("forget " + std::to_string(id)); }
  void waitForSlideExtraction(std::int64_t, std::stop_token) override {}
};

using Kind = ai::VideoFileState::Kind;

class FixedInspector : public ai::VideoFileInspecting {
 public:
  Kind value = Kind::local;
  ai::VideoFileState state(const fs::path&) const override { return {value, {}, 0}; }
  void startDownload(const fs::path&) const override {}
};

class SlidesBridgeTest : public ProcessingFixture {};

TEST_F(SlidesBridgeTest, DeletionsReachTheServiceOnceEachInOrder) {
  auto slides = std::make_shared<FakeSlides>();
  SlidesAppBridge bridge(slides, center_);
  bridge.start(context_.get_executor());
  bridge.start(context_.get_executor());
  center_.post(std::string(names::recordingDidDelete), {{"recordingId", std::int64_t{4}}});
  center_.post(std::string(names::recordingDidDelete), {{"recordingId", std::string("4")}});
  center_.post(std::string(names::recordingDidDelete), {{"recordingId", std::int64_t{9}}});
  runUntil([&] { return slides->all().size() == 3; });
  auto calls = slides->all();
  std::vector<std::string> forgets;
  for (const auto& c : calls) {
    if (c.rfind("forget", 0) == 0) forgets.push_back(c);
  }
  EXPECT_EQ(forgets, (std::vector<std::string>{"forget 4", "forget 9"}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 1);
}

TEST_F(SlidesBridgeTest, OnlyAMeetingsFinishedLocalVideoIsExtracted) {
  LogCapture logs;
  auto slides = std::make_shared<FakeSlides>();
  auto inspector = std::make_shared<FixedInspector>();
  auto meeting = database_->saveRecording("Zoom_2025-01-15T10-30-00Z", std::chrono::system_clock::now(), 60,
                                          temp_ / "Recordings" / "m.m4a", 1, std::nullopt, std::string("zoom"),
                                          std::nullopt, false);
  auto plain = addRecording();
  struct Case {
    std::int64_t id;
    Kind state;
    bool autoIndex;
    bool extracted;
  };
  std::vector<Case> cases{{meeting, Kind::local, true, true},
                          {meeting, Kind::muxPending, true, false},
                          {meeting, Kind::missing, true, false},
                          {meeting, Kind::local, false, false},
                          {plain, Kind::local, true, false},
                          {12345, Kind::local, true, false}};
  for (const auto& c : cases) {
    slides->clear();
    inspector->value = c.state;
    defaults_->setBoolean("autoIndexTranscripts", c.autoIndex);
    await(SlidesAppBridge::extractAfterTranscription(c.id, temp_ / "Recordings" / "m.m4a", database_, inspector, slides,
                                                     *defaults_));
    EXPECT_EQ(slides->all().size(), c.extracted ? 1u : 0u) << c.id << " " << static_cast<int>(c.state);
  }
  EXPECT_EQ(logs.countStartingWith("Slides", "Slides: recording " + std::to_string(meeting) + " has no finished local video"), 2u);
}

class FakeFrameSearch : public FrameSearchService, public murmory::testing::CallLog {
 public:
  std::shared_ptr<platform::EventChannel<FrameSearchEvent>> channel = std::make_shared<platform::EventChannel<FrameSearchEvent>>();
  std::atomic<bool> slowStop{false};
  std::atomic<bool> stopReleased{false};
  std::shared_ptr<platform::EventChannel<FrameSearchEvent>> events() override { return channel; }
  void start() override { add("start"); }
  void recordingSaved(std::int64_t id) override { add("saved " + std::to_string(id)); }
  void recordingDeleted(std::int64_t id) override { add("deleted " + std::to_string(id)); }
  void videoDeleted(std::int64_t id) override { add("videoDeleted " + std::to_string(id)); }
  void setPauseCondition(FrameIndexPauseReason reason, bool active) override {
    add(std::string(reason == FrameIndexPauseReason::recording ? "recording " : "other ") + (active ? "on" : "off"));
  }
  void prepareForTermination() override {
    while (slowStop && !stopReleased) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> matching(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : all()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
};

class FrameSearchBridgeTest : public ProcessingFixture {
 protected:
  FrameSearchBridgeTest() { tracker_.follow(center_); }
  std::unique_ptr<FrameSearchAppBridge> makeBridge(ProcessingConfiguration configuration = {}) {
    configuration.persistenceFile = temp_ / "queue.json";
    queue_ = ProcessingQueue::create({context_.get_executor(), &center_, &muxes_, configuration});
    return std::make_unique<FrameSearchAppBridge>(FrameSearchAppBridge::Dependencies{
        context_.get_executor(),
        [this](std::shared_ptr<db::DatabaseManager>) {
          ++built_;
          return service_;
        },
        [this](const FrameSearchEvent& e) { applied_.push_back(static_cast<int>(e.kind)); },
        [this] { ++downloadStarts_; },
        queue_, &center_, &tracker_, &recording_, configuration});
  }
  void TearDown() override {
    service_->channel->close();
    ProcessingFixture::TearDown();
  }
  std::shared_ptr<FakeFrameSearch> service_ = std::make_shared<FakeFrameSearch>();
  std::shared_ptr<ProcessingQueue> queue_;
  ui::ProcessingTracker tracker_;
  ui::RecordingState recording_;
  int built_ = 0;
  int downloadStarts_ = 0;
  std::vector<int> applied_;
};

TEST_F(FrameSearchBridgeTest, LibraryChangesReachTheServiceInOrderAndStartIsOnce) {
  auto bridge = makeBridge();
  auto first = [&]() -> asio::awaitable<void> { co_await bridge->start(database_); };
  auto f1 = asio::co_spawn(context_, first(), asio::use_future);
  auto f2 = asio::co_spawn(context_, first(), asio::use_future);
  runUntil([&] { return f1.wait_for(0s) == std::future_status::ready && f2.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(built_, 1);
  EXPECT_EQ(downloadStarts_, 1);
  auto post = [&](std::string_view name, platform::UserInfo info) { center_.post(std::string(name), std::move(info)); };
  post(names::recordingDidSave, {{"recordingId", std::int64_t{1}}});
  post(names::recordingVideoDidFinalize, {{"recordingId", std::int64_t{1}}, {"outcome", std::string("failed")}});
  post(names::recordingVideoDidFinalize, {{"recordingId", std::int64_t{1}}, {"outcome", std::string("muxed")}});
  post(names::recordingVideoDidDelete, {{"recordingId", std::int64_t{2}}});
  post(names::recordingDidDelete, {});
  post(names::recordingDidDelete, {{"recordingId", std::int64_t{3}}});
  auto libraryCalls = [&] {
    std::vector<std::string> library;
    for (const auto& c : service_->all()) {
      if (c.rfind("recording ", 0) != 0 && c.rfind("other ", 0) != 0) library.push_back(c);
    }
    return library;
  };
  // A last change behind the others: once it arrives, nothing the others asked for is still on its way.
  post(names::recordingDidSave, {{"recordingId", std::int64_t{99}}});
  runUntil([&] { return libraryCalls().size() >= 6 && libraryCalls().back() == "saved 99"; });
  EXPECT_EQ(libraryCalls(),
            (std::vector<std::string>{"start", "saved 1", "saved 1", "videoDeleted 2", "deleted 3", "saved 99"}));
}

TEST_F(FrameSearchBridgeTest, JobEventsBecomeIndexingNoticesAfterTheStatus) {
  auto bridge = makeBridge();
  auto& started = record(std::string(names::processingDidStart));
  auto& completed = record(std::string(names::processingDidComplete));
  await(bridge->start(database_));
  for (auto kind : {FrameSearchEvent::Kind::jobStarted, FrameSearchEvent::Kind::jobProgress,
                    FrameSearchEvent::Kind::jobEnded}) {
    FrameSearchEvent event;
    event.kind = kind;
    event.recordingId = 5;
    service_->channel->send(event);
  }
  runUntil([&] { return completed.size() == 1; });
  EXPECT_EQ(applied_.size(), 3u);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].text("type"), std::optional<std::string>("indexing"));
  EXPECT_EQ(started[0].integer("recordingId"), std::optional<std::int64_t>(5));
}

TEST_F(FrameSearchBridgeTest, RecordingAndOtherProcessingPauseIndexing) {
  auto bridge = makeBridge();
  await(bridge->start(database_));
  runUntil([&] { return !service_->matching("recording").empty() && !service_->matching("other").empty(); });
  // Each change is handled before the next; the repeated value asks nothing, which the list shows.
  for (const auto& [value, calls] : {std::pair{true, 2u}, std::pair{true, 2u}, std::pair{false, 3u}}) {
    recording_.isRecording.set(value);
    runUntil([&, calls = calls] { return service_->matching("recording").size() >= calls; });
  }
  EXPECT_EQ(service_->matching("recording"), (std::vector<std::string>{"recording off", "recording on", "recording off"}));

  auto before = service_->matching("other").size();
  // The bridge's own indexing notice is not other processing (the tracker's change still asks
  // once, and indexing does not hold itself back).
  ui::postProcessingStarted(center_, 8, ui::ProcessingType::indexing, false);
  runUntil([&] { return service_->matching("other").size() > before; });
  EXPECT_EQ(service_->matching("other").back(), "other off");
  ui::postProcessingStarted(center_, 8, ui::ProcessingType::summary, false);
  runUntil([&] { return service_->matching("other").back() == "other on"; });
  EXPECT_GT(service_->matching("other").size(), before);
  ui::postProcessingCompleted(center_, 8, ui::ProcessingType::summary, std::nullopt);
  runUntil([&] { return service_->matching("other").back() == "other off"; });
}

TEST_F(FrameSearchBridgeTest, TerminationIsBoundedAndQuietWithoutAService) {
  LogCapture logs;
  ProcessingConfiguration configuration;
  configuration.frameSearchStopLimit = 100ms;
  auto bridge = makeBridge(configuration);
  await(bridge->prepareForTermination());
  EXPECT_TRUE(logs.messages("FrameSearch").empty());
  await(bridge->start(database_));
  await(bridge->prepareForTermination());
  EXPECT_FALSE(logs.contains("FrameSearch", "Video search didn't stop within 0 s; quitting anyway"));
  service_->slowStop = true;
  auto before = std::chrono::steady_clock::now();
  await(bridge->prepareForTermination());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  service_->stopReleased = true;
  EXPECT_TRUE(logs.contains("FrameSearch", "Video search didn't stop within 0 s; quitting anyway"));
}

}  // namespace
}  // namespace murmory::app::testing
