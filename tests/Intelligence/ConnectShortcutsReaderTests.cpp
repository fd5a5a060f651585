#include <gtest/gtest.h>

#include <cmath>

#include "Database/ActionItemStore.h"
#include "ConnectTestSupport.h"
#include "Intelligence/Connect/ConnectShortcutsReader.h"
#include "Intelligence/Connect/ConnectSpotlight.h"

namespace murmory::ai::testing {
namespace {

class ShortcutsReaderTest : public LibraryTest {
 protected:
  ConnectShortcutsReader reader() {
    // The reader shares the service; the fixture keeps ownership.
    return ConnectShortcutsReader(std::shared_ptr<ConnectQueryService>(service.get(), [](ConnectQueryService*) {}));
  }
};

TEST_F(ShortcutsReaderTest, ListsAndTexts) {
  EXPECT_THROW(reader().latestRecording(), ConnectShortcutsError);
  auto weekly = addRecording("Weekly sync", 1'700'000'000);
  auto quiet = addRecording("Quiet", 1'700'000'100);
  EXPECT_EQ(reader().findRecordings(std::nullopt, 0).size(), 1u);
  EXPECT_EQ(reader().findRecordings(std::nullopt, 500).size(), 2u);
  EXPECT_EQ(reader().latestRecording().id, quiet);
  EXPECT_EQ(reader().allRecordings().size(), 2u);
  auto listings = reader().recordingListings({weekly, 999999, quiet});
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0].id, weekly);
  EXPECT_EQ(listings[0].platform, "zoom.us");

  database->saveSummary(quiet, " \n ", std::nullopt);
  EXPECT_EQ(reader().summaryText(quiet), "\u201CQuiet\u201D has no summary yet.");
  EXPECT_EQ(reader().transcriptText(quiet), "\u201CQuiet\u201D has no transcript yet.");
  try {
    reader().summaryText(999999);
    ADD_FAILURE();
  } catch (const ConnectShortcutsError& error) {
    EXPECT_STREQ(error.what(), "That recording isn't in Murmory anymore.");
  }
  EXPECT_THROW(reader().transcriptText(999999), ConnectShortcutsError);

  std::vector<std::pair<double, double>> spans;
  for (int i = 0; i < 501; ++i) spans.push_back({i * 1.0, i + 1.0});
  addTranscript(weekly, spans);
  auto text = reader().transcriptText(weekly);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
  EXPECT_EQ(text.substr(0, 26), "[00:00] Speaker 1: line 0\n");
}

TEST_F(ShortcutsReaderTest, ActionItemLines) {
  auto id = addRecording("Weekly sync");
  database->reconcileActionItems(id, "h", 1, [](const std::vector<Manager::ActionItemRow>&) {
    Manager::ActionItemRow done;
    done.text = " Send the deck ";
    done.owner = "Finance";
    done.due = "Friday";
    done.status = "done";
    Manager::ActionItemRow open;
    open.text = "Book room";
    open.owner = "  ";
    open.status = "Open";
    return std::vector<Manager::ActionItemRow>{done, open};
  });
  EXPECT_EQ(reader().actionItems(std::nullopt, ConnectActionItemFilter::all),
            (std::vector<std::string>{"[done] Send the deck \u00B7 Finance \u00B7 due Friday (Weekly sync)",
                                      "Book room (Weekly sync)"}));
  EXPECT_EQ(reader().actionItems(id, ConnectActionItemFilter::open), std::vector<std::string>{"Book room"});
  EXPECT_THROW(reader().actionItems(999999, ConnectActionItemFilter::all), ConnectShortcutsError);
}

TEST(ConnectTranscriptTextTest, ClockAndLines) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "00:00"},       {75.9, "01:15"},   {3599.99, "59:59"}, {3600, "1:00:00"},
               {36125, "10:02:05"}, {-5, "00:00"},    {59.999, "00:59"},  {86399, "23:59:59"},
               {NAN, "00:00"},     {INFINITY, "00:00"}};
  for (const auto& c : cases) EXPECT_EQ(ConnectTranscriptText::clock(c.seconds), c.text) << c.seconds;
  EXPECT_FALSE(ConnectTranscriptText::clock(1e30).empty());
  EXPECT_EQ(ConnectTranscriptText::line({75, 80, "Speaker 2", "Hello there"}), "[01:15] Speaker 2: Hello there");
  EXPECT_EQ(ConnectTranscriptText::line({3, 4, "  ", "Hello"}), "[00:03] Hello");
  EXPECT_EQ(ConnectTranscriptText::line({0, 1, " Ann ", " hi "}), "[00:00] Ann: hi");
  EXPECT_EQ(connectActionItemFilter("Open"), std::nullopt);
}

class FakeIndex : public ConnectSpotlightIndexing {
 public:
  std::vector<std::string> calls;
  std::vector<ConnectSpotlightItem> items;
  bool removeFails = false;
  void removeAllRecordings() override {
    calls.push_back("remove");
    if (removeFails) throw std::runtime_error("index gone");
  }
  void index(const std::vector<ConnectSpotlightItem>& given) override {
    calls.push_back("index");
    items = given;
  }
};

TEST(ConnectSpotlightSyncTest, RebuildsTheIndexWholeOrEmptiesIt) {
  int listed = 0;
  auto three = [&] {
    ++listed;
    ConnectRecordingSummary a, b, c;
    a.id = 1;
    a.date = "2025-03-14T09:30:00Z";
    a.appName = "Zoom";
    b.id = 2;
    b.date = "2025-03-14T09:30:00.250+02:00";
    b.platform = "teams";
    c.id = 3;
    return std::vector<ConnectRecordingSummary>{a, b, c};
  };
  FakeIndex off;
  EXPECT_FALSE(ConnectSpotlightSync::sync(off, false, three));
  EXPECT_EQ(off.calls, std::vector<std::string>{"remove"});
  EXPECT_EQ(listed, 0);

  FakeIndex on;
  EXPECT_TRUE(ConnectSpotlightSync::sync(on, true, three));
  EXPECT_EQ(on.calls, (std::vector<std::string>{"remove", "index"}));
  ASSERT_EQ(on.items.size(), 3u);
  EXPECT_EQ(on.items[0].platform, "Zoom");
  EXPECT_EQ(on.items[0].date, std::chrono::system_clock::time_point(std::chrono::seconds(1741944600)));
  EXPECT_EQ(on.items[1].date, std::chrono::system_clock::time_point(std::chrono::seconds(1741944600 - 7200)) +
                                  std::chrono::milliseconds(250));
  EXPECT_EQ(on.items[1].platform, "teams");
  EXPECT_EQ(on.items[2].date, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(on.items[2].platform);

  FakeIndex empty;
  EXPECT_TRUE(ConnectSpotlightSync::sync(empty, true, [] { return std::vector<ConnectRecordingSummary>{}; }));
  EXPECT_EQ(empty.calls, std::vector<std::string>{"remove"});

  FakeIndex failing;
  failing.removeFails = true;
  listed = 0;
  EXPECT_THROW(ConnectSpotlightSync::sync(failing, true, three), std::runtime_error);
  EXPECT_EQ(failing.calls, std::vector<std::string>{"remove"});
  EXPECT_THROW(ConnectSpotlightSync::sync(failing, false, three), std::runtime_error);
  EXPECT_EQ(listed, 1);

  // The library is listed before the index is touched: a listing that fails leaves it as it was.
  FakeIndex kept;
  EXPECT_THROW(ConnectSpotlightSync::sync(kept, true,
                                          []() -> std::vector<ConnectRecordingSummary> { throw std::runtime_error("busy"); }),
               std::runtime_error);
  EXPECT_TRUE(kept.calls.empty());
}

}  // namespace
}  // namespace murmory::ai::testing
