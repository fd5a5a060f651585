#include <gtest/gtest.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>

#include "Database/ActionItemStore.h"
#include "Database/CalendarEventLinkStore.h"
#include "Database/MeetingRosterStore.h"
#include "Database/TopicStore.h"
#include "ConnectTestSupport.h"

namespace murmory::ai::testing {
namespace {

class ListRecordingsTest : public LibraryTest {};

TEST_F(ListRecordingsTest, PagesNewestFirstWithLimitsBroughtIntoRange) {
  auto empty = service->listRecordings(std::nullopt, std::nullopt, std::nullopt, 20, 0);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.total, 0);
  EXPECT_FALSE(empty.nextOffset);

  for (int i = 0; i < 3; ++i) addRecording("Meeting " + std::to_string(i), 1'700'000'000 + i * 100);
  struct Case {
    std::int64_t limit;
    std::int64_t offset;
    std::size_t items;
    std::optional<std::int64_t> next;
  } cases[] = {{0, 0, 1, 1}, {-5, 1, 1, 2}, {250, 0, 3, std::nullopt}, {2, 3, 0, std::nullopt},
               {2, 99, 0, std::nullopt}};
  for (const auto& c : cases) {
    auto page = service->listRecordings(std::nullopt, std::nullopt, std::nullopt, c.limit, c.offset);
    EXPECT_EQ(page.items.size(), c.items) << c.limit << " " << c.offset;
    EXPECT_EQ(page.total, 3);
    EXPECT_EQ(page.nextOffset, c.next);
  }
  auto all = service->listRecordings(std::string(" \n "), std::nullopt, std::nullopt, 20, 0);
  ASSERT_EQ(all.items.size(), 3u);
  EXPECT_EQ(all.items[0].title, "Meeting 2");
  EXPECT_EQ(all.items[0].date, "2023-11-14T22:16:40Z");
  EXPECT_EQ(all.items[0].deepLink, "murmory://recording/" + std::to_string(all.items[0].id) + "?t=0");
}

TEST_F(ListRecordingsTest, DateWindowIsInclusiveAndArgumentsAreCheckedInOrder) {
  addRecording("Early", 1'700'000'000);
  addRecording("Late", 1'700'000'500);
  auto at = dateAt(1'700'000'500);
  auto page = service->listRecordings(std::nullopt, at, at, 20, 0);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].title, "Late");
  expectConnectError([&] { service->listRecordings(std::nullopt, dateAt(2), dateAt(1), 20, -1); },
                     "Invalid argument: offset must be 0 or more");
  expectConnectError([&] { service->listRecordings(std::nullopt, dateAt(2), dateAt(1), 20, 0); },
                     "Invalid argument: since must be before until");
}

TEST_F(ListRecordingsTest, QueryRanksMatchesAndDropsTheRest) {
  auto older = addRecording("Budget review", 1'700'000'000);
  auto newer = addRecording("Budget planning", 1'700'000'100);
  addRecording("Standup", 1'700'000'200);
  auto page = service->listRecordings(std::string("budget"), std::nullopt, std::nullopt, 20, 0);
  ASSERT_EQ(page.total, 2);
  // Equal scores: the newer first.
  EXPECT_EQ(page.items[0].id, newer);
  EXPECT_EQ(page.items[1].id, older);
  EXPECT_EQ(service->listRecordings(std::string("zebra"), std::nullopt, std::nullopt, 20, 0).total, 0);
}

TEST_F(ListRecordingsTest, ParticipantsComeFromTheRosterElseTheCalendar) {
  auto id = addRecording("Sync");
  Manager::RecordingCalendarEvent event;
  event.calendarItemID = "c1";
  event.title = "Sync";
  event.attendeesJSON = R"([{"email":"ann@x.org","kind":"person"},{"kind":"person"}])";
  ASSERT_TRUE(database->saveRecordingCalendarEvent(id, event, false));
  auto page = service->listRecordings(std::nullopt, std::nullopt, std::nullopt, 20, 0);
  EXPECT_EQ(page.items.at(0).participants, std::vector<std::string>{"ann@x.org"});
  EXPECT_FALSE(page.items[0].hasVideo);

  fs::create_directories(videoPath("Sync").parent_path());
  std::ofstream(videoPath("Sync")) << "video";
  EXPECT_TRUE(service->listRecordings(std::nullopt, std::nullopt, std::nullopt, 20, 0).items.at(0).hasVideo);
}

class RecordingDetailTest : public LibraryTest {};

TEST_F(RecordingDetailTest, EmptyRecordingAndLinksOfItsParts) {
  auto id = addRecording("Plain");
  auto detail = service->recording(id);
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->summaryMarkdown);
  EXPECT_FALSE(detail->calendarEvent);
  EXPECT_TRUE(detail->topics.empty());
  EXPECT_EQ(detail->slideCount, 0);
  EXPECT_EQ(detail->screenCount, 0);
  EXPECT_FALSE(service->recording(99999));
  expectConnectError([&] { service->transcript(99999, std::nullopt, std::nullopt, 0, 10); },
                     "Recording 99999 wasn't found in Murmory. Call list_recordings to get valid ids.");

  ASSERT_TRUE(database->replaceTopics(id, {{"Intro", 754.6, 800}}));
  Manager::MeetingRosterRecord roster;
  roster.participants = {{"Me", "host", true}, {"Ann", "guest", false}, {"Bo", "participant", false}};
  ASSERT_TRUE(database->saveMeetingRoster(id, roster, false));
  detail = service->recording(id);
  ASSERT_EQ(detail->topics.size(), 1u);
  EXPECT_EQ(detail->topics[0].deepLink, "murmory://recording/" + std::to_string(id) + "?t=754");
  ASSERT_EQ(detail->participants.size(), 3u);
  EXPECT_TRUE(detail->participants[0].isSelf);
  EXPECT_EQ(detail->recording.participants, (std::vector<std::string>{"Me", "Ann", "Bo"}));
}

class TranscriptPageTest : public LibraryTest {};

TEST_F(TranscriptPageTest, PagesAndWindows) {
  auto id = addRecording("Long");
  std::vector<std::pair<double, double>> spans;
  for (int i = 0; i < 1200; ++i) spans.push_back({i * 1.0, i + 1.0});
  addTranscript(id, spans);
  struct Case {
    std::optional<double> start, end;
    std::int64_t offset, limit;
    std::size_t lines;
    std::int64_t total;
    std::optional<std::int64_t> next;
    std::string link;
  } cases[] = {
      {std::nullopt, std::nullopt, 0, 1000, 500, 1200, 500, "t=0"},
      {std::nullopt, std::nullopt, 1000, 1000, 200, 1200, std::nullopt, "t=1000"},
      {std::nullopt, std::nullopt, 1200, 10, 0, 1200, std::nullopt, "t=0"},
      // The database pages with int: a larger cursor is past the end, not an error.
      {std::nullopt, std::nullopt, std::int64_t(INT_MAX) + 1, 10, 0, 1200, std::nullopt, "t=0"},
      {60, 60, 0, 10, 2, 2, std::nullopt, "t=59"},
      {1300.7, std::nullopt, 0, 10, 0, 0, std::nullopt, "t=1300"},
      {std::nullopt, 0.5, 1, 10, 0, 1, std::nullopt, "t=0"},
  };
  for (const auto& c : cases) {
    auto page = service->transcript(id, c.start, c.end, c.offset, c.limit);
    EXPECT_EQ(page.segments.size(), c.lines) << c.offset;
    EXPECT_EQ(page.totalSegments, c.total) << c.offset;
    EXPECT_EQ(page.nextOffset, c.next) << c.offset;
    EXPECT_TRUE(page.deepLink.ends_with(c.link)) << page.deepLink;
  }
}

TEST_F(TranscriptPageTest, ArgumentErrorsInOrderAndNoTranscript) {
  auto id = addRecording("Quiet");
  struct Case {
    std::optional<double> start, end;
    std::int64_t offset;
    const char* message;
  } cases[] = {
      {-1, -1, -1, "Invalid argument: offset must be 0 or more"},
      {-1, -5, 0, "Invalid argument: start must be 0 or more seconds"},
      {NAN, std::nullopt, 0, "Invalid argument: start must be 0 or more seconds"},
      {std::nullopt, INFINITY, 0, "Invalid argument: end must be 0 or more seconds"},
      {30, 10, 0, "Invalid argument: start must be before end"},
  };
  for (const auto& c : cases) expectConnectError([&] { service->transcript(99999, c.start, c.end, c.offset, 10); }, c.message);
  auto page = service->transcript(id, 5, 9, 0, 10);
  EXPECT_EQ(page.totalSegments, 0);
  EXPECT_TRUE(page.deepLink.ends_with("t=0"));
}

class FakeSemanticSearch : public ConnectSemanticSearching {
 public:
  std::vector<ConnectSemanticMatch> matches;
  bool fails = false;
  std::optional<std::int64_t> askedRecording;
  std::vector<ConnectSemanticMatch> search(const std::string&, std::optional<std::int64_t> recordingId, int) override {
    askedRecording = recordingId;
    if (fails) throw std::runtime_error("index not open");
    return matches;
  }
};

class TranscriptSearchTest : public LibraryTest {};

TEST_F(TranscriptSearchTest, KeywordAndSemanticModes) {
  auto id = addRecording("Roadmap");
  addTranscript(id, {{75.9, 80}, {81, 90}}, "pricing roadmap");
  expectConnectError([&] { service->searchTranscripts(" \n ", std::nullopt, 20, ConnectSearchMode::keyword); },
                     "Invalid argument: query is empty");
  expectConnectError([&] { service->searchTranscripts("pricing", 424242, 20, ConnectSearchMode::keyword); },
                     "Recording 424242 wasn't found in Murmory. Call list_recordings to get valid ids.");

  auto keyword = service->searchTranscripts("  pricing ", std::nullopt, 0, ConnectSearchMode::keyword);
  ASSERT_EQ(keyword.size(), 1u);  // limit 0 searches for one hit
  EXPECT_EQ(keyword[0].mode, ConnectSearchMode::keyword);
  EXPECT_FALSE(keyword[0].score);
  EXPECT_TRUE(keyword[0].deepLink.ends_with("?t=75"));

  // Semantic without a provider, or with one that fails, answers with keywords.
  EXPECT_EQ(service->searchTranscripts("pricing", std::nullopt, 20, ConnectSearchMode::semantic).size(), 2u);
  auto provider = std::make_shared<FakeSemanticSearch>();
  provider->fails = true;
  service->setSemanticSearch(provider);
  auto fallback = service->searchTranscripts("pricing", id, 20, ConnectSearchMode::semantic);
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(fallback[0].mode, ConnectSearchMode::keyword);
  EXPECT_EQ(provider->askedRecording, id);

  provider->fails = false;
  EXPECT_TRUE(service->searchTranscripts("pricing", std::nullopt, 20, ConnectSearchMode::semantic).empty());
  for (int i = 0; i < 80; ++i) provider->matches.push_back({i % 2 ? id : 999999, double(i), i + 1.0, std::nullopt, "t", 0.75});
  auto semantic = service->searchTranscripts("pricing", std::nullopt, 20, ConnectSearchMode::semantic);
  // The first 20 matches, less the ten of a recording that no longer exists.
  ASSERT_EQ(semantic.size(), 10u);
  EXPECT_EQ(semantic[0].startSeconds, 1.0);
  EXPECT_EQ(semantic[0].score, 0.75);
  EXPECT_EQ(semantic[0].mode, ConnectSearchMode::semantic);
}

// AI apps search by the application's own rules: a word inside Chinese or Thai text is found, a
// query mixing it with another word finds the lines holding either, and a line holding more of the
// query's words comes before a shorter one holding fewer.
TEST_F(TranscriptSearchTest, KeywordsFindWordsInsideTextWithoutSpacesAndLinesHoldingMoreWordsFirst) {
  const auto chinese = addRecording("Review");
  addTranscript(chinese, {{5, 8}}, "\u6211\u4EEC\u4ECA\u5929\u8BA8\u8BBA\u9884\u7B97\u5BA1\u67E5\u4F1A\u8BAE");
  const auto thai = addRecording("Thai");
  addTranscript(thai, {{3, 6}}, "\u0E40\u0E23\u0E32\u0E08\u0E30\u0E1B\u0E23\u0E30\u0E0A\u0E38\u0E21\u0E07\u0E1A\u0E1B\u0E23\u0E30\u0E21\u0E32\u0E13");
  const auto one = addRecording("One word");
  addTranscript(one, {{1, 2}}, "zanzibar");
  const auto both = addRecording("Both words");
  addTranscript(both, {{1, 2}}, "so the zanzibar budget review for the whole of the coming quarter");
  const auto recordingsOf = [&](const std::string& query) {
    std::vector<std::int64_t> ids;
    for (const auto& hit : service->searchTranscripts(query, std::nullopt, 20, ConnectSearchMode::keyword)) {
      ids.push_back(hit.recordingId);
    }
    return ids;
  };
  const auto found = service->searchTranscripts("\u9884\u7B97", std::nullopt, 20, ConnectSearchMode::keyword);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].recordingId, chinese);
  EXPECT_EQ(found[0].text.rfind("\u6211\u4EEC\u4ECA\u5929\u8BA8\u8BBA\u9884\u7B97\u5BA1\u67E5\u4F1A\u8BAE", 0), 0u)
      << found[0].text;  // the line as it stands, without its marks
  EXPECT_EQ(recordingsOf("\u0E07\u0E1A\u0E1B\u0E23\u0E30\u0E21\u0E32\u0E13"), std::vector<std::int64_t>{thai});
  auto mixed = recordingsOf("\u9884\u7B97 zanzibar");
  std::sort(mixed.begin(), mixed.end());
  EXPECT_EQ(mixed, (std::vector<std::int64_t>{chinese, one, both}));
  const auto ranked = recordingsOf("zanzibar budget");
  ASSERT_FALSE(ranked.empty());
  EXPECT_EQ(ranked[0], both);
}

class ActionItemsQueryTest : public LibraryTest {};

TEST_F(ActionItemsQueryTest, StatusFilterInAnyCase) {
  auto id = addRecording("Planning");
  database->reconcileActionItems(id, "h", 1, [](const std::vector<Manager::ActionItemRow>&) {
    Manager::ActionItemRow open;
    open.text = "Send deck";
    open.status = "open";
    Manager::ActionItemRow done = open;
    done.text = "Book room";
    done.status = "done";
    return std::vector<Manager::ActionItemRow>{open, done};
  });
  EXPECT_EQ(service->actionItems(std::string("OPEN")).size(), 1u);
  EXPECT_EQ(service->actionItems(std::nullopt).size(), 2u);
  for (const char* bad : {"all", "", "later"}) {
    expectConnectError([&] { service->actionItems(std::string(bad)); },
                       "Invalid argument: status must be open, done or dismissed");
  }
  auto items = service->actionItems(std::string("Done"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].status, "done");
  EXPECT_TRUE(items[0].deepLink.ends_with("?t=0"));
}

}  // namespace
}  // namespace murmory::ai::testing
