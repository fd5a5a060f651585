// Window videos kept only as long as the user chose, on a library folder of the test's own with a
// clock and a day of the test's: which videos go, which stay and why, and when the passes run.
#include "UI/VideoExpiryCoordinator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include <asio/experimental/as_tuple.hpp>

#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "Database/PendingVideoMux.h"
#include "Database/VideoMuxActivity.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "UI/ProcessingNotifications.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace murmory::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Date = platform::Date;

constexpr std::chrono::hours kDay{24};

class VideoExpiryCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(recordings_);
    observer_ = center_.addObserver(std::string(notifications::recordingVideoDidDelete), [this](const platform::Notification& n) {
      if (auto id = n.integer(std::string(notifications::recordingIdKey))) announced_.push_back(*id);
    });
  }
  void TearDown() override {
    if (!coordinator_) return;
    coordinator_->stop();
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  struct Recorded {
    std::int64_t id;
    fs::path audio, video;
  };
  // A recording `age` before now, with its audio and a finished window video in `folder`.
  Recorded record(const std::string& title, std::chrono::system_clock::duration age, fs::path folder = {}) {
    if (folder.empty()) folder = recordings_;
    fs::create_directories(folder);
    const fs::path audio = folder / (title + ".m4a");
    std::ofstream(audio) << "audio";
    const fs::path video = db::PendingVideoMux::videoURL(audio);
    std::ofstream(video) << "video";
    const auto id = database_->saveRecording(title, now_ - age, 60, audio, 5, std::string("us.zoom.xos"), std::nullopt,
                                             std::nullopt, false);
    return {id, audio, video};
  }

  void compose() {
    VideoExpiryCoordinator::Dependencies d;
    d.executor = io_.get_executor();
    d.database = database_;
    d.defaults = &defaults_;
    d.center = &center_;
    d.recordingsFolder = recordings_;
    d.isRecording = &isRecording_;
    d.isRecordingActive = [this](const fs::path& file) { return active_.count(file) > 0; };
    d.isVideoBeingRead = [this](std::int64_t id) -> asio::awaitable<bool> { co_return read_.count(id) > 0; };
    d.now = [this] { return now_; };
    d.wait = [this](std::chrono::seconds period) -> asio::awaitable<void> {
      waits_.push_back(period);
      auto day = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
      day_ = day;
      co_await day->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    };
    coordinator_ = VideoExpiryCoordinator::create(std::move(d));
  }
  // Lets the day the coordinator waits for pass.
  void passADay() {
    now_ += kDay;
    if (auto day = day_.lock()) day->cancel();
  }
  // True once the coordinator waits for its next day after `passes` passes; the notices a pass
  // posted before it began to wait are delivered by then.
  bool waitingForTheNextDay(std::size_t passes) {
    if (!murmory::testing::runUntil(io_, [&] { return waits_.size() == passes && !day_.expired(); })) return false;
    io_.restart();
    io_.poll();
    return true;
  }

  murmory::testing::TempFolder folder_;
  const fs::path recordings_ = folder_ / "Recordings";
  std::shared_ptr<db::DatabaseManager> database_ = std::make_shared<db::DatabaseManager>(folder_ / "larkwell.db");
  platform::UserDefaults defaults_{folder_ / "settings.json"};
  asio::io_context io_;
  platform::NotificationCenter center_{io_.get_executor()};
  platform::ObserverToken observer_;
  Published<bool> isRecording_{false};
  std::set<fs::path> active_;
  std::set<std::int64_t> read_;
  Date now_ = platform::dateFromSecondsSince1970(1'800'000'000);
  std::vector<std::chrono::seconds> waits_;
  std::weak_ptr<asio::steady_timer> day_;
  std::vector<std::int64_t> announced_;
  std::shared_ptr<VideoExpiryCoordinator> coordinator_;
};

TEST_F(VideoExpiryCoordinatorTest, OnlyTheVideosOlderThanTheChoiceThatNothingUsesGoAndTheirRecordingsStay) {
  defaults_.setInteger("videoExpiryDays", 30);
  const auto old = record("Old", 40 * kDay);
  const auto exactly = record("Exactly", 30 * kDay);
  const auto recent = record("Recent", 30 * kDay - 1s);
  const auto captured = record("Captured", 90 * kDay);
  const auto muxing = record("Muxing", 90 * kDay);
  const auto indexed = record("Indexed", 90 * kDay);
  const auto elsewhere = record("Elsewhere", 90 * kDay, folder_ / "Elsewhere");
  const auto linked = record("Linked", 90 * kDay);
  fs::remove(linked.video);
  const fs::path target = folder_ / "kept.mov";
  std::ofstream(target) << "not ours to delete";
  fs::create_symlink(target, linked.video);
  active_ = {captured.video};
  read_ = {indexed.id};
  db::VideoMuxActivity::shared().begin(muxing.id, muxing.video);
  compose();

  std::vector<std::int64_t> deleted;
  auto pass = [&]() -> asio::awaitable<void> { deleted = co_await coordinator_->expireVideos(); };
  asio::co_spawn(io_, pass(), asio::detached);
  ASSERT_TRUE(murmory::testing::runUntil(io_, [&] { return announced_.size() == 2; }));
  db::VideoMuxActivity::shared().end(muxing.id);

  EXPECT_EQ(std::set<std::int64_t>(deleted.begin(), deleted.end()), (std::set<std::int64_t>{old.id, exactly.id}));
  EXPECT_EQ(std::set<std::int64_t>(announced_.begin(), announced_.end()), (std::set<std::int64_t>{old.id, exactly.id}));
  const struct {
    const char* name;
    const Recorded& recording;
    bool videoKept;
  } cases[] = {{"older", old, false},          {"exactly as old", exactly, false}, {"a second younger", recent, true},
               {"still captured", captured, true}, {"being muxed", muxing, true},  {"being indexed", indexed, true},
               {"outside the folder", elsewhere, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(c.recording.video), c.videoKept) << c.name;
    EXPECT_TRUE(fs::exists(c.recording.audio)) << c.name;
    EXPECT_NO_THROW(database_->getRecording(c.recording.id)) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(linked.video));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(database_->getAllRecordings().size(), 8u);
}

TEST_F(VideoExpiryCoordinatorTest, NeverKeepsEveryVideo) {
  const auto old = record("Old", 3650 * kDay);
  for (int stored : {0, 14, -1}) {
    defaults_.setInteger("videoExpiryDays", stored);
    compose();
    std::optional<std::vector<std::int64_t>> deleted;
    auto pass = [&]() -> asio::awaitable<void> { deleted = co_await coordinator_->expireVideos(); };
    asio::co_spawn(io_, pass(), asio::detached);
    ASSERT_TRUE(murmory::testing::runUntil(io_, [&] { return deleted.has_value(); }));
    EXPECT_TRUE(deleted->empty()) << stored;
    EXPECT_TRUE(fs::exists(old.video)) << stored;
  }
  EXPECT_TRUE(announced_.empty());
}

// A pass at start, then one a day; one that falls due while a recording runs waits for its end.
TEST_F(VideoExpiryCoordinatorTest, APassRunsAtStartThenDailyAndNeverWhileARecordingRuns) {
  defaults_.setInteger("videoExpiryDays", 7);
  const auto first = record("First", 8 * kDay);
  const auto second = record("Second", 6 * kDay + 12h);
  const auto third = record("Third", 5 * kDay + 12h);
  compose();
  coordinator_->start();
  ASSERT_TRUE(waitingForTheNextDay(1));
  EXPECT_EQ(waits_[0], VideoExpiryCoordinator::passInterval);
  EXPECT_EQ(announced_, (std::vector<std::int64_t>{first.id}));
  EXPECT_TRUE(fs::exists(second.video));

  passADay();
  ASSERT_TRUE(waitingForTheNextDay(2));
  EXPECT_EQ(announced_, (std::vector<std::int64_t>{first.id, second.id}));

  murmory::testing::LogCapture logs;
  isRecording_.set(true);
  passADay();
  ASSERT_TRUE(murmory::testing::runUntil(io_, [&] { return logs.mentions("it waits for the recording to end"); }));
  EXPECT_TRUE(fs::exists(third.video));
  isRecording_.set(false);
  ASSERT_TRUE(waitingForTheNextDay(3));
  EXPECT_EQ(announced_, (std::vector<std::int64_t>{first.id, second.id, third.id}));
  EXPECT_FALSE(fs::exists(third.video));
  EXPECT_TRUE(fs::exists(third.audio));
}

}  // namespace
}  // namespace murmory::ui
