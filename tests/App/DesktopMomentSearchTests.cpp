// The library's moments in the desktop's search: ids, the wait for a search, and the shell's calls
// on a private session bus over a real library and a real video.
#include "App/Intents/DesktopMomentSearch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "App/Intents/RecordingSearchProvider.h"
#include "Database/DatabaseTestSupport.h"
#include "Database/FrameIndexRecords.h"
#include "Intelligence/FrameSearch/FrameThumbnailLoader.h"
#include "support/Eventually.h"
#include "support/Installed.h"
#include "support/MadeVideos.h"
#include "support/Process.h"
#include "support/SessionBus.h"

namespace murmory::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Manager = db::DatabaseManager;

TEST(DesktopMomentIdTest, IdsAreWrittenAndReadStrictly) {
  EXPECT_EQ(DesktopMomentSearch::idText(12, 65.9), "moment:12:65");
  EXPECT_EQ(DesktopMomentSearch::idText(12, -3), "moment:12:0");
  EXPECT_EQ(DesktopMomentSearch::idText(12, NAN), "moment:12:0");

  using Id = DesktopMomentSearch::MomentId;
  const struct {
    std::string id;
    std::optional<Id> parsed;
  } cases[] = {
      {"moment:12:65", Id{12, 65}},
      {"moment:1:0", Id{1, 0}},
      {"moment:9223372036854775807:9223372036854775807", Id{INT64_MAX, INT64_MAX}},
      {"moment:9223372036854775808:1", std::nullopt},  // past 64 bits
      {"moment:1:9223372036854775808", std::nullopt},
      {"moment:0:5", std::nullopt},  // no recording has id 0
      {"moment:012:5", std::nullopt},
      {"moment:12:05", std::nullopt},
      {"moment:-12:5", std::nullopt},
      {"moment:+12:5", std::nullopt},
      {"moment:12:-5", std::nullopt},
      {"moment:12:5.5", std::nullopt},
      {"moment:12:5e1", std::nullopt},
      {"moment: 12:5", std::nullopt},
      {"moment:12:5 ", std::nullopt},
      {"moment:12:5\n", std::nullopt},
      {"moment:12:", std::nullopt},
      {"moment::5", std::nullopt},
      {"moment:12", std::nullopt},
      {"moment:12:5:1", std::nullopt},
      {"Moment:12:5", std::nullopt},
      {"moment:\xd9\xa1\xd9\xa2:5", std::nullopt},  // Arabic-Indic digits
      {"12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopMomentSearch::parseId(c.id), c.parsed) << c.id;
}

// A transcript retriever that answers only as often as the test lets it, counting its searches.
class HeldRetriever final : public ai::MomentRetriever {
 public:
  ai::MomentSource source() const override { return ai::MomentSource::transcript; }
  std::vector<ai::RetrievedMoment> retrieve(const ai::UnifiedSearchQuery&, const Cancelled&) const override {
    ++searches;
    {
      std::unique_lock lock(mutex_);
      allowed_.wait(lock, [this] { return answers_ > 0; });
      --answers_;
    }
    ai::RetrievedMoment moment;
    moment.recordingId = recordingId;
    moment.key = "1";
    moment.time = ai::RetrievedMoment::Audio{42, 50};
    moment.markedSnippet = "late words";
    return {moment};
  }
  void letAnswer(int count = 1) {
    {
      std::lock_guard lock(mutex_);
      answers_ += count;
    }
    allowed_.notify_all();
  }
  std::int64_t recordingId = 0;
  mutable std::atomic<int> searches{0};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable allowed_;
  mutable int answers_ = 0;
};

class DesktopMomentSearchTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    database_ = std::shared_ptr<Manager>(std::shared_ptr<void>(), &db());
  }
  void TearDown() override {
    pool_.join();
    DatabaseTest::TearDown();
  }
  std::shared_ptr<ai::UnifiedSearchEngine> engine(std::vector<std::shared_ptr<const ai::MomentRetriever>> retrievers = {}) {
    if (retrievers.empty())
      return std::make_shared<ai::UnifiedSearchEngine>(database_, ai::UnifiedSearchConfiguration::standard,
                                                       ai::FrameIndexingConfiguration::standard, center_);
    return std::make_shared<ai::UnifiedSearchEngine>(database_, ai::UnifiedSearchConfiguration::standard,
                                                     ai::FrameIndexingConfiguration::standard, std::move(retrievers),
                                                     center_);
  }
  std::shared_ptr<DesktopMomentSearch> moments(std::shared_ptr<ai::UnifiedSearchEngine> engine,
                                               std::chrono::milliseconds wait = 300ms) {
    auto loader = std::make_shared<ai::FrameThumbnailLoader>(std::make_shared<ai::LiveVideoFileInspector>(), 192, 64,
                                                             recordings());
    return std::make_shared<DesktopMomentSearch>(DesktopMomentSearch::Dependencies{
        std::move(engine), database_, loader, pool_.get_executor(), wait, [this] { return shown_.load(); }});
  }

  std::shared_ptr<Manager> database_;
  std::atomic<bool> shown_{true};  // the AI Apps switch
  asio::io_context unused_;
  platform::NotificationCenter center_{unused_.get_executor()};
  asio::thread_pool pool_{2};
};

TEST_F(DesktopMomentSearchTest, AnAnswerLaterThanTheWaitServesTheNextCallAndAIAppsOffShowsNothing) {
  auto held = std::make_shared<HeldRetriever>();
  held->recordingId = addRecording("Planning");
  // Searches still held at the end answer, so that the pool's threads end.
  struct Release {
    HeldRetriever& retriever;
    ~Release() { retriever.letAnswer(1000); }
  } release{*held};
  auto search = moments(engine({held}));
  const std::vector<std::string> expected{"moment:" + std::to_string(held->recordingId) + ":42"};
  const auto answered = [&](const std::string& words) {
    std::vector<std::string> ids;
    const bool came = ::murmory::testing::eventually([&] { return !(ids = search->momentIds({words})).empty(); });
    return came ? ids : std::vector<std::string>{};
  };

  // Its search is held, so the call returned after its wait, not at the search's end.
  EXPECT_TRUE(search->momentIds({"late"}).empty());
  held->letAnswer();
  EXPECT_EQ(answered("late"), expected);
  EXPECT_EQ(held->searches.load(), 1);  // the answer kept, not a second search
  // Other words start their own search; blank words none.
  EXPECT_TRUE(search->momentIds({"later"}).empty());
  EXPECT_TRUE(::murmory::testing::eventually([&] { return held->searches.load() == 2; }));
  EXPECT_TRUE(search->momentIds({" ", "\t"}).empty());
  // With AI Apps off the library stays out of the desktop's search: no search, no description.
  shown_ = false;
  EXPECT_TRUE(search->momentIds({"late"}).empty());
  EXPECT_FALSE(search->meta(expected[0]));
  shown_ = true;
  EXPECT_TRUE(search->meta(expected[0]));
  // The search for "later" was still the one kept: neither call in between started another.
  held->letAnswer();
  EXPECT_EQ(answered("later"), expected);
  EXPECT_EQ(held->searches.load(), 2);
}

// The shell's calls, as busctl makes them, over a library whose "Deck" recording said and showed
// the words: its video runs at 30000/1001 frames a second, frames showing their number.
class DesktopSearchMomentsOnTheBusTest : public DesktopMomentSearchTest {
 protected:
  void SetUp() override {
    DesktopMomentSearchTest::SetUp();
    MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0 && ::access("/usr/bin/busctl", X_OK) == 0,
                              "dbus-daemon or busctl");
    address_ = "unix:path=" + (recordings().parent_path() / "bus").string();
    murmory::testing::ProcessOptions options;
    options.output = recordings().parent_path() / "daemon.log";
    pid_ = murmory::testing::spawnListeningSessionBus(address_, options);
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    murmory::testing::stopProcess(pid_);
    DesktopMomentSearchTest::TearDown();
  }
  nlohmann::json busctl(const std::string& arguments) {
    const std::string output = murmory::testing::busctlCall(
        address_,
        std::string(RecordingSearchProvider::busName) + " " + RecordingSearchProvider::objectPath + " " +
            RecordingSearchProvider::interfaceName + " " + arguments,
        "--json=short");
    if (output.empty()) return nullptr;
    auto parsed = nlohmann::json::parse(output, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << output;
    return parsed;
  }

  std::string address_;
  pid_t pid_ = -1;
};

TEST_F(DesktopSearchMomentsOnTheBusTest, ListsDescribesAndOpensTheLibrarysMoments) {
  const auto deck = addRecording("Deck");
  db().setRecordingAudioLeadTime(deck, 2.0, false);
  ASSERT_TRUE(murmory::testing::makeNumberedBlocksVideo(recordings() / "Deck_video.mov", 2, "30000/1001", 30));
  db().saveTranscript(deck, "text", std::nullopt, 1, {segment(10, "the quarterly budget review", "Ann")});
  // Frame 31 starts at 1034.33 ms; the index keeps 1034.
  db().beginFrameIndex(deck, 1, 1000, 1.0, 600000, false);
  db().commitIndexedFrame({deck, 1034, 1034, 2000, 0.2}, "quarterly budget chart", std::nullopt, 1034, 1, 1);
  db().finishFrameIndex(deck, 600000, std::nullopt);

  auto index = std::make_shared<CoreSpotlightRecordingIndex>(recordings().parent_path() / "items.json");
  ai::ConnectSpotlightItem item;
  item.id = deck;
  item.title = "Quarterly budget";
  item.platform = "zoom";
  index->index({item});
  std::mutex mutex;
  std::vector<std::string> opened;
  RecordingSearchProvider provider(
      index,
      [&](std::string link) {
        std::lock_guard lock(mutex);
        opened.push_back(std::move(link));
      },
      address_, moments(engine(), 10s));  // a busy machine may take longer than the shell would wait
  ASSERT_TRUE(provider.waitUntilReady());

  const std::string said = "moment:" + std::to_string(deck) + ":10";
  const std::string shown = "moment:" + std::to_string(deck) + ":3";
  auto found = busctl("GetInitialResultSet as 2 quarterly budget");
  ASSERT_TRUE(found.is_object()) << found;
  auto ids = found["data"][0].get<std::vector<std::string>>();
  ASSERT_EQ(ids.size(), 3u) << found;
  EXPECT_EQ(ids[0], std::to_string(deck));  // the recording first, then its moments
  EXPECT_TRUE((ids[1] == said && ids[2] == shown) || (ids[1] == shown && ids[2] == said)) << found;
  auto narrowed = busctl("GetSubsearchResultSet asas 1 " + std::to_string(deck) + " 1 chart");
  EXPECT_EQ(narrowed["data"][0].get<std::vector<std::string>>(), std::vector<std::string>{shown}) << narrowed;

  auto metas = busctl("GetResultMetas as 2 " + shown + " " + said);
  ASSERT_TRUE(metas.is_object()) << metas;
  std::map<std::string, nlohmann::json> byId;
  for (const auto& meta : metas["data"][0]) byId[meta["id"]["data"].get<std::string>()] = meta;
  ASSERT_EQ(byId.size(), 2u) << metas;
  EXPECT_EQ(byId[said]["name"]["data"], "Deck");
  EXPECT_EQ(byId[said]["description"]["data"], "00:10 \u00B7 transcript \u00B7 the quarterly budget review");
  EXPECT_FALSE(byId[said].contains("icon-data"));
  EXPECT_EQ(byId[shown]["description"]["data"], "00:03 \u00B7 frame \u00B7 quarterly budget chart");
  ASSERT_TRUE(byId[shown].contains("icon-data")) << byId[shown];
  const auto& icon = byId[shown]["icon-data"]["data"];
  const int width = icon[0].get<int>(), height = icon[1].get<int>();
  EXPECT_EQ(width, 192);
  EXPECT_EQ(icon[2].get<int>(), width * 3);
  EXPECT_EQ(icon[3].get<bool>(), false);
  EXPECT_EQ(icon[4].get<int>(), 8);
  EXPECT_EQ(icon[5].get<int>(), 3);
  auto bytes = icon[6].get<std::vector<std::uint8_t>>();
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(width * height * 3));
  cv::Mat picture(height, width, CV_8UC3, bytes.data());
  EXPECT_EQ(murmory::testing::numberShown(picture), 31);

  EXPECT_TRUE(busctl("ActivateResult sasu " + shown + " 1 chart 0").is_null());
  EXPECT_TRUE(busctl("ActivateResult sasu moment:0" + std::to_string(deck) + ":3 1 chart 0").is_null());
  EXPECT_TRUE(busctl("ActivateResult sasu moment:" + std::to_string(deck) + ":3x 1 chart 0").is_null());
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened, std::vector<std::string>{"murmory://recording/" + std::to_string(deck) + "?t=3"});
}

}  // namespace
}  // namespace murmory::app
